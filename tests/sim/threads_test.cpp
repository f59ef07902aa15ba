// Many threads of one process driving the simulated ONU at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvish.h"
#ifdef TARVISH_SIM_LINKED_IN
#include "../fake/counting.hpp"
#endif

namespace {

// Descriptors open on the stand-in for the device, whether the simulator
// is preloaded or linked in. Linked in, a counting driver in front of the
// simulator counts every open of the device path as well.
int deviceDescriptors()
{
    // Only a comparison of two counts means something: a standard stream redirected to /dev/null
    // is counted too.
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // With the error_code overload, a link that cannot be read gives an empty path, which does
        // not match, instead of throwing.
        if (std::filesystem::read_symlink(entry.path(), ec) == "/dev/null")
            ++n;
    }
    return n;
}

TEST(Threads, EightThreadsGetTheirOwnAnswersOverOneDescriptor)
{
    std::uint16_t llid = 0;
    // One exchange comes first, so a descriptor opened on first use is already in the count taken
    // next. Its LLID is the answer every thread must get later.
    ASSERT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
    const int descriptors = deviceDescriptors();
#ifdef TARVISH_SIM_LINKED_IN
    fake::Counting counting(preload::defaultDriver());
    preload::device().attach(&counting);
#endif

    constexpr int threads = 8, rounds = 400;
    std::atomic<int> wrong{0};
    // The first wrong answer of each thread, to tell which call it was.
    std::array<std::string, threads> firstWrong;
    // Each thread writes only its own element of firstWrong, and the elements are read after the
    // joins, so only the shared counter has to be atomic.
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t, llid, &wrong, &firstWrong] {
            // Blocks start 0x40 apart and four registers take 0x10, so no two threads touch the
            // same register: thread 1 uses 0x1040 to 0x104c.
            const std::uint32_t base = 0x1000 + 0x40u * static_cast<std::uint32_t>(t);
            for (int i = 0; i < rounds; ++i) {
                std::array<std::uint32_t, 4> out, in{};
                // Thread, round and index have separate bits, so a stale or foreign answer cannot
                // match: thread 3, round 258, index 2 gives 0x03010202.
                for (std::uint32_t k = 0; k < out.size(); ++k)
                    out[k] = static_cast<std::uint32_t>(t) << 24 | static_cast<std::uint32_t>(i) << 8 | k;
                std::uint16_t got = 0;
                std::uint32_t first = static_cast<std::uint32_t>(t), second = static_cast<std::uint32_t>(i),
                              f = 0, s = 0;
                std::uint16_t third = 7, th = 0;
                std::uint8_t id = 0;
                const char *failed = nullptr;
                // The chain stops at the first call that fails. The id from the shaper add is the
                // one read back and deleted, so a good round leaves no shaper behind.
                if (eponStack_CtlCfgRegister(EPON_OP_SET, base, 4, out.data()) != 0)
                    failed = "register write";
                else if (eponStack_CtlCfgRegister(EPON_OP_GET, base, 4, in.data()) != 0 || in != out)
                    failed = "register read";
                else if (eponStack_CtlGetLLID(0, &got) != 0 || got != llid)
                    failed = "LLID";
                else if (eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id) != 0)
                    failed = "shaper add";
                else if (eponStack_CtlCfgShaper(EPON_OP_GET, &f, &s, &th, &id) != 0 || f != first ||
                         s != second || th != third)
                    failed = "shaper read";
                else if (eponStack_CtlDelShaper(id) != 0)
                    failed = "shaper delete";
                if (failed) {
                    ++wrong;
                    if (firstWrong[t].empty())
                        firstWrong[t] = std::string(failed) + " in round " + std::to_string(i);
                }
            }
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(firstWrong[t], "") << "thread " << t;
    EXPECT_EQ(deviceDescriptors(), descriptors) << "the device was opened again";
#ifdef TARVISH_SIM_LINKED_IN
    // The default driver goes back before counting leaves scope, or the device would keep a
    // pointer to a dead local. The checks since the attach are EXPECTs, which do not return early,
    // so this line is reached.
    preload::device().attach(preload::defaultDriver());
    EXPECT_EQ(counting.openAttempts(), 0) << "the device was opened again";
#endif
}

} // namespace
