// The heap counted around a call: the process's allocation entry points,
// each noting its calls on the thread that armed the count.
#include "no_heap.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "tarvish.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVISH_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Tested in an #if of its own, because a preprocessor that lacks __has_feature could not parse the
// call even behind a defined() in the same condition.
#define TARVISH_SANITIZED_HEAP 1
#endif
#endif

namespace heap {

namespace {

// The three variables are per thread, so allocations made by other threads never enter the count
// and no lock is needed. Their constant initialisers leave nothing to run at start-up, which lets
// malloc touch them before main().
thread_local bool armed = false;
thread_local unsigned count = 0;
// Points at the string literals passed to note(), so keeping the name needs no copy and no memory.
thread_local const char *firstEntry = nullptr;

// Runs inside the allocation functions themselves, so it must not allocate or print. While the
// thread is not armed it changes nothing.
void note(const char *entry)
{
    if (!armed)
        return;
    ++count;
    // Only the first name is kept. A malloc followed by a free gives a count of 2 and the name
    // "malloc".
    if (!firstEntry)
        firstEntry = entry;
}

} // namespace

// Each arming starts from zero rather than adding to the last count; the flag is raised last, once
// the old figures are gone.
void arm()
{
    count = 0;
    firstEntry = nullptr;
    armed = true;
}

// Leaves the count and the first name in place for reading afterwards. The failure message is
// built after this call, so its own allocations are not counted.
void disarm()
{
    armed = false;
}

unsigned calls()
{
    return count;
}

// Null as long as nothing has been counted since the last arm().
const char *first()
{
    return firstEntry;
}

void Fixture::warmInterposer()
{
    // The open that the next call attempts fails, so that call ends without a channel; call this
    // before arming.
    driver.failOpens(1, ENOENT);
    eponStack_CtlSetPid(0);
}

} // namespace heap

#ifdef TARVISH_SANITIZED_HEAP
// The sanitizer owns the allocator; its hooks see every allocation and release.
// Declared here: GCC ships the runtime's entry point without its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, std::size_t),
                                                         void (*)(const volatile void *));

namespace {

// The hook is not told which function was used, so malloc and operator new appear under the same
// name in this build.
void onAllocation(const volatile void *, std::size_t)
{
    heap::note("an allocation (sanitizer hook)");
}

void onRelease(const volatile void *p)
{
    // Releasing null frees nothing and is left out, as in free() and release() of the other build.
    if (p)
        heap::note("a release (sanitizer hook)");
}

// A namespace-scope initialiser, so the hooks are in place before main() runs. The variable exists
// only to make the call happen.
[[maybe_unused]] const int hooked = __sanitizer_install_malloc_and_free_hooks(onAllocation, onRelease);

} // namespace
#else
// glibc's own allocator under its exported names, behind the interposed ones.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *__libc_memalign(std::size_t, std::size_t);
void *__libc_valloc(std::size_t);
void *__libc_pvalloc(std::size_t);

// Defined in the program, this takes the place of the C library's malloc for the process. It must
// forward to the __libc_ name: calling malloc here would come straight back to this function.
void *malloc(std::size_t n)
{
    heap::note("malloc");
    return __libc_malloc(n);
}

void *calloc(std::size_t n, std::size_t size)
{
    heap::note("calloc");
    return __libc_calloc(n, size);
}

// Counts once per call, whether the block grows in place, moves, or p is null and it acts as
// malloc.
void *realloc(void *p, std::size_t n)
{
    heap::note("realloc");
    return __libc_realloc(p, n);
}

void free(void *p)
{
    // free(nullptr) does nothing by definition and would otherwise count as heap use.
    if (p)
        heap::note("free");
    __libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t n)
{
    heap::note("memalign");
    return __libc_memalign(alignment, n);
}

// Shares memalign's back end but notes its own name, and calls __libc_memalign directly so that
// one request is not counted twice.
void *aligned_alloc(std::size_t alignment, std::size_t n)
{
    heap::note("aligned_alloc");
    return __libc_memalign(alignment, n);
}

int posix_memalign(void **p, std::size_t alignment, std::size_t n)
{
    heap::note("posix_memalign");
    void *q = __libc_memalign(alignment, n);
    // This function reports failure through its return value, not errno, and leaves *p as it was.
    if (!q)
        return ENOMEM;
    *p = q;
    return 0;
}

void *valloc(std::size_t n)
{
    heap::note("valloc");
    return __libc_valloc(n);
}

void *pvalloc(std::size_t n)
{
    heap::note("pvalloc");
    return __libc_pvalloc(n);
}
} // extern "C"

namespace {

// An alignment of 0 means the default one and selects malloc. A size of 0 becomes 1, since
// operator new must hand out a usable, distinct pointer even then. The __libc_ calls bypass the
// counted functions, so one new counts as one call.
void *allocate(const char *entry, std::size_t n, std::size_t alignment = 0)
{
    heap::note(entry);
    return alignment ? __libc_memalign(alignment, n ? n : 1) : __libc_malloc(n ? n : 1);
}

// The ordinary forms of new may not return null, so a failed allocation becomes std::bad_alloc;
// the nothrow forms use allocate() and pass the null on.
void *allocateOrThrow(const char *entry, std::size_t n, std::size_t alignment = 0)
{
    if (void *p = allocate(entry, n, alignment))
        return p;
    throw std::bad_alloc();
}

// One function serves the plain, array, sized and aligned deletes, because __libc_free accepts
// blocks from malloc and memalign alike.
void release(const char *entry, void *p)
{
    if (p)
        heap::note(entry);
    __libc_free(p);
}

} // namespace

void *operator new(std::size_t n) { return allocateOrThrow("operator new", n); }
void *operator new[](std::size_t n) { return allocateOrThrow("operator new[]", n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate("operator new", n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate("operator new[]", n); }
// Over-aligned types come through here. The alignment is never 0 in such a call, so allocate()
// takes its memalign branch.
void *operator new(std::size_t n, std::align_val_t a)
{
    return allocateOrThrow("operator new", n, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t n, std::align_val_t a)
{
    return allocateOrThrow("operator new[]", n, static_cast<std::size_t>(a));
}
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return allocate("operator new", n, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return allocate("operator new[]", n, static_cast<std::size_t>(a));
}
void operator delete(void *p) noexcept { release("operator delete", p); }
void operator delete[](void *p) noexcept { release("operator delete[]", p); }
// The size is ignored: glibc finds it from the block itself.
void operator delete(void *p, std::size_t) noexcept { release("operator delete", p); }
void operator delete[](void *p, std::size_t) noexcept { release("operator delete[]", p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release("operator delete", p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release("operator delete[]", p); }
void operator delete(void *p, std::align_val_t) noexcept { release("operator delete", p); }
void operator delete[](void *p, std::align_val_t) noexcept { release("operator delete[]", p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { release("operator delete", p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { release("operator delete[]", p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { release("operator delete", p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    release("operator delete[]", p);
}
#endif

namespace {

// Standard output's buffer, made before anything is printed: glibc would
// otherwise allocate one at the first line the library prints.
char stdoutBuffer[1 << 16];

} // namespace

int main(int argc, char **argv)
{
    // Has to come before any output on stdout, that of GoogleTest included, as the buffer must be
    // set before the stream is used. The array is static because the stream keeps using it until
    // the process ends.
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
