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

namespace {

// Descriptors open on the stand-in for the device, whether the simulator
// is preloaded or linked in.
int deviceDescriptors()
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == "/dev/null")
            ++n;
    }
    return n;
}

TEST(Threads, EightThreadsGetTheirOwnAnswersOverOneDescriptor)
{
    std::uint16_t llid = 0;
    ASSERT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
    const int descriptors = deviceDescriptors();

    constexpr int threads = 8, rounds = 400;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t, llid, &wrong] {
            const std::uint32_t base = 0x1000 + 0x40u * static_cast<std::uint32_t>(t);
            for (int i = 0; i < rounds; ++i) {
                std::array<std::uint32_t, 4> out, in{};
                for (std::uint32_t k = 0; k < out.size(); ++k)
                    out[k] = static_cast<std::uint32_t>(t) << 24 | static_cast<std::uint32_t>(i) << 8 | k;
                std::uint16_t got = 0;
                std::uint32_t first = static_cast<std::uint32_t>(t), second = static_cast<std::uint32_t>(i),
                              f = 0, s = 0;
                std::uint16_t third = 7, th = 0;
                std::uint8_t id = 0;
                bool ok = eponStack_CtlCfgRegister(EPON_OP_SET, base, 4, out.data()) == 0 &&
                          eponStack_CtlCfgRegister(EPON_OP_GET, base, 4, in.data()) == 0 && in == out &&
                          eponStack_CtlGetLLID(0, &got) == 0 && got == llid &&
                          eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id) == 0 &&
                          eponStack_CtlCfgShaper(EPON_OP_GET, &f, &s, &th, &id) == 0 && f == first &&
                          s == second && th == third && eponStack_CtlDelShaper(id) == 0;
                if (!ok)
                    ++wrong;
            }
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(deviceDescriptors(), descriptors) << "the device was opened again";
}

} // namespace
