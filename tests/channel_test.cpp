// The channel's lifecycle, the exchange's result convention and the pid record.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include "fixture.hpp"

namespace {

using namespace test;

using Channel = DriverTest;

std::string openFailureLine(const char *text)
{
    return errorLine("EponStatckCtlInit", std::string("/dev/epon_stack_shell: ") + text);
}

// What this platform answers for an ioctl on the descriptor a failed open
// leaves (natively a bad descriptor; qemu rejects the unknown request first).
std::string closedChannelText()
{
    EponStackParam record{};
    ::ioctl(-1, EPON_CMD_PID, &record);
    return std::strerror(errno);
}

TEST_F(Channel, OpensOnceReadWriteAndNeverCloses)
{
    EXPECT_EQ(EponStatckCtlInit(), 0);
    EXPECT_EQ(EponStatckCtlInit(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(eponStack_CtlSetPid(i), 0);
    EXPECT_EQ(preload::device().opens(), 1);
    EXPECT_EQ(preload::device().openAttempts(), 1);
    EXPECT_EQ(preload::device().lastFlags(), preload::openReadWrite);
    EXPECT_EQ(preload::device().closes(), 0);
    ASSERT_EQ(driver.calls.size(), 3u);
    EXPECT_GT(driver.calls[0].fd, 0);
    EXPECT_EQ(driver.calls[2].fd, driver.calls[0].fd);
}

TEST_F(Channel, FirstOperationOpensWithoutExplicitInit)
{
    EXPECT_EQ(eponStack_CtlSetPid(1), 0);
    EXPECT_EQ(preload::device().opens(), 1);
}

TEST_F(Channel, InitReportsAFailedOpen)
{
    preload::device().failOpens(1, ENOENT);
    EXPECT_EQ(run([] { return EponStatckCtlInit(); }), test::einval);
    EXPECT_TRUE(matchesLines(output, openFailureLine("No such file or directory")));
    EXPECT_EQ(run([] { return EponStatckCtlInit(); }), 0) << "the next call opens again";
    EXPECT_EQ(output, "");
}

TEST_F(Channel, AbsentDeviceFailsEachOperationAndRetries)
{
    const std::string closedText = closedChannelText();
    preload::device().failOpens(2, EACCES);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(run([] { return eponStack_CtlSetPid(7); }), -1);
        EXPECT_TRUE(matchesLines(output, openFailureLine("Permission denied") +
                                             errorLine("eponStack_CtlSetPid", closedText)));
        EXPECT_EQ(preload::device().openAttempts(), attempt);
    }
    EXPECT_TRUE(driver.calls.empty());

    EXPECT_EQ(run([] { return eponStack_CtlSetPid(7); }), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(preload::device().opens(), 1);
    EXPECT_EQ(driver.calls.size(), 1u);
}

TEST_F(Channel, DescriptorZeroIsUsedOnceThenReplaced)
{
    ASSERT_EQ(close(STDIN_FILENO), 0);
    EXPECT_EQ(eponStack_CtlSetPid(1), 0);
    EXPECT_EQ(eponStack_CtlSetPid(2), 0);
    EXPECT_EQ(eponStack_CtlSetPid(3), 0);
    EXPECT_EQ(preload::device().opens(), 2);
    EXPECT_EQ(preload::device().closes(), 0) << "descriptor 0 stays open";
    ASSERT_EQ(driver.calls.size(), 3u);
    EXPECT_EQ(driver.calls[0].fd, 0);
    EXPECT_GT(driver.calls[1].fd, 0);
    EXPECT_EQ(driver.calls[2].fd, driver.calls[1].fd);
}

TEST_F(Channel, DriverResultBytesPassThroughSilently)
{
    for (int result = 1; result <= 255; ++result)
        driver.then({.result = static_cast<std::uint8_t>(result)});
    for (int result = 1; result <= 255; ++result) {
        EXPECT_EQ(run([] { return eponStack_CtlSetPid(1); }), result);
        EXPECT_EQ(output, "") << result;
    }
}

TEST_F(Channel, DriverThatNeverWritesTheResultMeansSuccess)
{
    EXPECT_EQ(eponStack_CtlSetPid(1), 0);
    EXPECT_EQ(onlyCall().record[0], 0);
}

TEST_F(Channel, FailedIoctlIsPrintedAtEveryLevelAndReturned)
{
    for (std::uint32_t level = 0; level < TARVISH_LOG_LEVEL_MAX; ++level) {
        ASSERT_EQ(tarvish_setLogLevel(level), 0);
        driver.then({.ret = -1, .error = EIO});
        EXPECT_EQ(run([] { return eponStack_CtlSetPid(1); }), -1);
        EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlSetPid", std::strerror(EIO))));
    }
    driver.then({.ret = -3, .error = EBUSY});
    EXPECT_EQ(run([] { return eponStack_CtlSetPid(1); }), -3) << "the ioctl's own value";
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlSetPid", std::strerror(EBUSY))));
    EXPECT_EQ(preload::device().opens(), 1) << "a failing ioctl neither closes nor reopens";
}

TEST_F(Channel, PidRecordCarriesAllThirtyTwoBits)
{
    const std::int32_t pids[] = {0x01020304, -1, 0x1234, 0};
    for (std::int32_t pid : pids)
        EXPECT_EQ(eponStack_CtlSetPid(pid), 0);
    ASSERT_EQ(driver.calls.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        test::expectSent(driver.calls[i], EPON_CMD_PID,
                         Wire(EPON_OP_SET).u32(2, static_cast<std::uint32_t>(pids[i])));
    test::expectTargetBytes(driver.calls[0], {0, 1, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0});
    test::expectTargetBytes(driver.calls[1], {0, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0});
    test::expectTargetBytes(driver.calls[2], {0, 1, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Channel, ConcurrentFirstCallsAllReachTheDriver)
{
    constexpr int threads = 8;
    std::vector<int> results(threads, -99);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&results, t] { results[t] = eponStack_CtlSetPid(t); });
    for (auto &thread : pool)
        thread.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(results[t], 0) << "thread " << t;
    EXPECT_EQ(driver.calls.size(), static_cast<std::size_t>(threads));
    EXPECT_GE(preload::device().opens(), 1);
    EXPECT_EQ(preload::device().closes(), 0);
}

} // namespace
