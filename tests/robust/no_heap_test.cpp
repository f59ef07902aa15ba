// No exported operation allocates: every allocation entry point of the
// process counts its calls on the calling thread while an operation runs,
// on every path: accepted, refused by the driver, failed ioctl, refused
// arguments, absent device, first open.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "../fake/counting.hpp"
#include "device.hpp"
#include "tarvish.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVISH_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVISH_SANITIZED_HEAP 1
#endif
#endif

namespace heap {

// Counted only between arm() and disarm(), on the thread that armed.
thread_local bool armed = false;
thread_local unsigned calls = 0;
thread_local const char *first = nullptr;

void note(const char *entry)
{
    if (!armed)
        return;
    ++calls;
    if (!first)
        first = entry;
}

void arm()
{
    calls = 0;
    first = nullptr;
    armed = true;
}

void disarm()
{
    armed = false;
}

} // namespace heap

#ifdef TARVISH_SANITIZED_HEAP
// The sanitizer owns the allocator; its hooks see every allocation and release.
// Declared here: GCC ships the runtime's entry point without its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, std::size_t),
                                                         void (*)(const volatile void *));

namespace {

void onAllocation(const volatile void *, std::size_t)
{
    heap::note("an allocation (sanitizer hook)");
}

void onRelease(const volatile void *p)
{
    if (p)
        heap::note("a release (sanitizer hook)");
}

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

void *realloc(void *p, std::size_t n)
{
    heap::note("realloc");
    return __libc_realloc(p, n);
}

void free(void *p)
{
    if (p)
        heap::note("free");
    __libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t n)
{
    heap::note("memalign");
    return __libc_memalign(alignment, n);
}

void *aligned_alloc(std::size_t alignment, std::size_t n)
{
    heap::note("aligned_alloc");
    return __libc_memalign(alignment, n);
}

int posix_memalign(void **p, std::size_t alignment, std::size_t n)
{
    heap::note("posix_memalign");
    void *q = __libc_memalign(alignment, n);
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

void *allocate(const char *entry, std::size_t n, std::size_t alignment = 0)
{
    heap::note(entry);
    return alignment ? __libc_memalign(alignment, n ? n : 1) : __libc_malloc(n ? n : 1);
}

void *allocateOrThrow(const char *entry, std::size_t n, std::size_t alignment = 0)
{
    if (void *p = allocate(entry, n, alignment))
        return p;
    throw std::bad_alloc();
}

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

// Answers without allocating: the result byte and ioctl outcome set by the
// test, and a few answer bytes so that the copy-back paths run.
class QuietDriver : public fake::Counting {
public:
    int ioctl(int, unsigned long, void *request, preload::IoctlBelow) override
    {
        auto *record = static_cast<std::uint8_t *>(request);
        record[0] = result;
        record[3] = 3;  // a count of three burst capacities, a non-zero period, an LLID byte
        record[5] = 1;
        if (ret != 0)
            errno = error;
        return ret;
    }

    int ret = 0;
    int error = 0;
    std::uint8_t result = 0;
};

// Caller memory for every operation.
std::uint8_t bytes[TARVISH_PERS_BLOCK_SIZE];
std::uint16_t words16[8];
std::uint32_t words32[2 * TARVISH_BATCH_MAX];
std::uint32_t more32[TARVISH_BATCH_MAX];
std::uint16_t ids16[TARVISH_BATCH_MAX];
std::uint8_t count8 = 2;
std::uint8_t enable8 = 1;

struct Operation {
    const char *name;
    int (*call)();
};

// Every exported operation, with full batches where a batch travels.
const Operation operations[] = {
    {"EponStatckCtlInit", [] { return EponStatckCtlInit(); }},
    {"eponStack_CtlSetPid", [] { return eponStack_CtlSetPid(1); }},
    {"eponStack_CtlCfgPers", [] { return eponStack_CtlCfgPers(EPON_OP_GET, bytes); }},
    {"eponStack_CtlSetPersField", [] { return eponStack_CtlSetPersField(11, bytes); }},
    {"eponStack_CtlLoadPers", [] { return eponStack_CtlLoadPers(1); }},
    {"eponStack_CtlCfgDebug", [] { return eponStack_CtlCfgDebug(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgReport", [] { return eponStack_CtlCfgReport(EPON_OP_GET, bytes); }},
    {"eponStack_CfgLinkNum", [] { return eponStack_CfgLinkNum(EPON_OP_SET, bytes); }},
    {"eponStack_CtlCfgFec", [] { return eponStack_CtlCfgFec(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgProtectSwitch", [] { return eponStack_CtlCfgProtectSwitch(EPON_OP_GET, words16); }},
    {"eponStack_CtlCfgHoldover", [] { return eponStack_CtlCfgHoldover(EPON_OP_GET, words16, bytes); }},
    {"eponStack_CtlCfgLosCheckTime", [] { return eponStack_CtlCfgLosCheckTime(EPON_OP_GET, bytes + 1); }},
    {"eponStack_CfgL2PonState", [] { return eponStack_CfgL2PonState(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgRegister", [] { return eponStack_CtlCfgRegister(EPON_OP_GET, 0, 4, words32); }},
    {"eponStack_CtlGetLLID", [] { return eponStack_CtlGetLLID(0, words16); }},
    {"eponStack_CtlGetLinkMpcpStatus", [] { return eponStack_CtlGetLinkMpcpStatus(0, bytes); }},
    {"eponStack_CtlPonStatsGet", [] { return eponStack_CtlPonStatsGet(bytes, 1); }},
    {"eponStack_CtlLinkStatsGet", [] { return eponStack_CtlLinkStatsGet(bytes, 1); }},
    {"eponStack_CtlLifStatsGet", [] { return eponStack_CtlLifStatsGet(bytes, 1); }},
    {"eponStack_DumpStats", [] { return eponStack_DumpStats(0); }},
    {"eponStack_StatsGather", [] { return eponStack_StatsGather(0); }},
    {"eponStack_CtlCfgCtcAlarmState",
     [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, ids16, TARVISH_BATCH_MAX, bytes); }},
    {"eponStack_CtlCfgCtcAlarmThreshold",
     [] { return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, ids16, TARVISH_BATCH_MAX, words32, more32); }},
    {"eponStack_CtlCfgCtcStatsPeriod", [] { return eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &enable8, words32); }},
    {"eponStack_CtlGetCtcStats", [] { return eponStack_CtlGetCtcStats(0, bytes, TARVISH_BATCH_MAX, words32); }},
    {"eponStack_CtlClearCtcStats", [] { return eponStack_CtlClearCtcStats(); }},
    {"eponStack_CtlCfgLinkQueue", [] { return eponStack_CtlCfgLinkQueue(EPON_OP_GET, 0, bytes, bytes); }},
    {"eponStack_CtCfgBurstCap", [] { return eponStack_CtCfgBurstCap(EPON_OP_GET, 0, words16, &count8); }},
    {"eponStack_CtlCfgShaper", [] { return eponStack_CtlCfgShaper(EPON_OP_GET, words32, more32, words16, bytes); }},
    {"eponStack_CtlDelShaper", [] { return eponStack_CtlDelShaper(1); }},
    {"eponStack_CtlSetTxPower", [] { return eponStack_CtlSetTxPower(0, 1); }},
    {"eponStack_CtlSetLaserEnable", [] { return eponStack_CtlSetLaserEnable(0, 1); }},
    {"eponStack_CtlSetSilence", [] { return eponStack_CtlSetSilence(0, 1); }},
    {"eponStack_CtlGetKeyInuse", [] { return eponStack_CtlGetKeyInuse(0, bytes); }},
    {"eponStack_CtlSetKeyMode", [] { return eponStack_CtlSetKeyMode(1, 2, 3); }},
    {"eponStack_CtlSetKeyData", [] { return eponStack_CtlSetKeyData(1, 2, 3, bytes, 5); }},
    {"tarvish_setLogLevel", [] { return tarvish_setLogLevel(2); }},
    {"tarvish_setLogLevel, refused", [] { return tarvish_setLogLevel(9); }},
    {"tarvish_logLevelIsEnabled", [] { return tarvish_logLevelIsEnabled(1); }},
    {"tarvish_logLevelIsEnabled, asserting", [] { return tarvish_logLevelIsEnabled(4); }},
    {"tarvish_getLogLevel", [] { return static_cast<int>(tarvish_getLogLevel()); }},
    {"UDumpData", [] {
         UDumpData(bytes, sizeof bytes);
         return 0;
     }},
};

// Calls refused by their arguments.
const Operation refusals[] = {
    {"eponStack_CtlCfgPers", [] { return eponStack_CtlCfgPers(EPON_OP_GET, nullptr); }},
    {"eponStack_CtlSetPersField", [] { return eponStack_CtlSetPersField(TARVISH_PERS_FIELD_COUNT, bytes); }},
    {"eponStack_CtlCfgHoldover", [] { return eponStack_CtlCfgHoldover(EPON_OP_GET, nullptr, bytes); }},
    {"eponStack_CtlCfgRegister", [] { return eponStack_CtlCfgRegister(EPON_OP_SET, 0, 1, nullptr); }},
    {"eponStack_CtlGetLLID", [] { return eponStack_CtlGetLLID(0, nullptr); }},
    {"eponStack_CtlLinkStatsGet", [] { return eponStack_CtlLinkStatsGet(nullptr, 1); }},
    {"eponStack_CtlCfgCtcAlarmState", [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, ids16, 100, bytes); }},
    {"eponStack_CtlGetCtcStats", [] { return eponStack_CtlGetCtcStats(0, bytes, 100, words32); }},
    {"eponStack_CtCfgBurstCap", [] { return eponStack_CtCfgBurstCap(EPON_OP_GET, 0, words16, nullptr); }},
    {"eponStack_CtlSetKeyData", [] { return eponStack_CtlSetKeyData(1, 2, 3, nullptr, 5); }},
};

class NoHeap : public ::testing::Test {
protected:
    void SetUp() override { preload::device().attach(&driver); }
    void TearDown() override { preload::device().attach(nullptr); }

    // The allocations the call made, with the first entry point hit.
    static ::testing::AssertionResult allocatesNothing(const Operation &op)
    {
        heap::arm();
        op.call();
        heap::disarm();
        if (heap::calls == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << op.name << ": " << heap::calls << " calls of the allocator, first "
                                             << heap::first;
    }

    // The interposer looks up libc's open and ioctl on its first call of each,
    // and dlsym may release glibc's leftover error text then. That is the test
    // harness's, so a call on an absent device does it first, without opening
    // the channel: the first open is still measured.
    void warmInterposer()
    {
        driver.failOpens(1, ENOENT);
        eponStack_CtlSetPid(0);
    }

    QuietDriver driver;
};

TEST_F(NoHeap, AbsentDeviceAndFirstOpen)
{
    warmInterposer();
    for (const Operation &op : operations) {
        driver.failOpens(1, ENOENT);
        EXPECT_TRUE(allocatesNothing(op));
    }
    EXPECT_EQ(driver.opens(), 0);
    driver.failOpens(0, 0);
    EXPECT_TRUE(allocatesNothing(operations[0]));
    EXPECT_EQ(driver.opens(), 1);
}

TEST_F(NoHeap, EveryOperationOnEveryOutcome)
{
    warmInterposer();
    const struct {
        const char *name;
        int ret;
        int error;
        std::uint8_t result;
    } outcomes[] = {{"accepted", 0, 0, 0}, {"refused", 0, 0, 5}, {"ioctl failed", -1, EIO, 0}};
    for (const auto &outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        driver.ret = outcome.ret;
        driver.error = outcome.error;
        driver.result = outcome.result;
        for (const Operation &op : operations)
            EXPECT_TRUE(allocatesNothing(op));
    }
    for (const Operation &op : refusals)
        EXPECT_TRUE(allocatesNothing(op)) << "argument refusal";
}

TEST_F(NoHeap, TheCountSeesAnAllocation)
{
    const Operation allocating{"std::malloc", [] {
                                   void *volatile p = std::malloc(16);
                                   std::free(p);
                                   return 0;
                               }};
    EXPECT_FALSE(allocatesNothing(allocating));
    const Operation newing{"operator new", [] {
                               int *volatile p = new int(1);
                               delete p;
                               return 0;
                           }};
    EXPECT_FALSE(allocatesNothing(newing));
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
