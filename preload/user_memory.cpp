#include "user_memory.hpp"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define TARVISH_COPY_BY_SYSCALL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVISH_COPY_BY_SYSCALL 1
#endif
#endif

namespace preload {
namespace {

#ifndef TARVISH_COPY_BY_SYSCALL
// Initial-exec: the handler may not trigger a lazy TLS allocation. The
// layers are preloaded, never dlopen()ed, so static TLS is there for them.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf *recovery = nullptr;

struct sigaction previousSegv, previousBus;

void forward(int sig, siginfo_t *info, void *context)
{
    const struct sigaction &prev = sig == SIGSEGV ? previousSegv : previousBus;
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // The fault was the program's own: die of it as it would have without us.
    signal(sig, SIG_DFL);
}

void onFault(int sig, siginfo_t *info, void *context)
{
    if (sigjmp_buf *r = recovery) {
        recovery = nullptr;
        siglongjmp(*r, 1);
    }
    forward(sig, info, context);
}

void installOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = onFault;
        // NODEFER: leaving the handler by siglongjmp must not leave the signal blocked.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &previousSegv);
        sigaction(SIGBUS, &sa, &previousBus);
    });
}

#else
// ThreadSanitizer cannot hand a fault back to a handler: the kernel checks
// the range instead, slower but the same answer.
bool guardedCopy(void *to, const void *from, std::size_t n)
{
    struct iovec local{to, n};
    struct iovec remote{const_cast<void *>(from), n};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}
#endif

#ifndef TARVISH_COPY_BY_SYSCALL
bool guardedCopy(void *to, const void *from, std::size_t n)
{
    if (n == 0)
        return true;
    installOnce();
    sigjmp_buf here;
    // No signal mask to save: the handler runs with it unchanged.
    if (sigsetjmp(here, 0) != 0)
        return false;
    recovery = &here;
    // Fences keep the copy between arming and disarming as the handler sees it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    recovery = nullptr;
    return true;
}
#endif

} // namespace

bool copyFromUser(void *to, std::uintptr_t from, std::size_t n)
{
    if (from == 0 && n > 0)
        return false;
    return guardedCopy(to, reinterpret_cast<const void *>(from), n);
}

bool copyToUser(std::uintptr_t to, const void *from, std::size_t n)
{
    if (to == 0 && n > 0)
        return false;
    return guardedCopy(reinterpret_cast<void *>(to), from, n);
}

} // namespace preload
