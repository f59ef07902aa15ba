// The channel's lifecycle, the exchange's result convention and the pid record.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fixture.hpp"

namespace {

using namespace test;

using Channel = DriverTest;

// The second init and the three operations must find the descriptor of the first, with no further
// open even attempted.
TEST_F(Channel, OpensOnceReadWriteAndNeverCloses)
{
    EXPECT_EQ(EponStatckCtlInit(), 0);
    EXPECT_EQ(EponStatckCtlInit(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(eponStack_CtlSetPid(i), 0);
    EXPECT_EQ(driver.opens(), 1);
    EXPECT_EQ(driver.openAttempts(), 1);
    EXPECT_EQ(driver.lastFlags(), O_RDWR);
    EXPECT_EQ(driver.closes(), 0);
    ASSERT_EQ(driver.calls.size(), 3u);
    EXPECT_GT(driver.calls[0].fd, 0);
    EXPECT_EQ(driver.calls[2].fd, driver.calls[0].fd);
}

TEST_F(Channel, FirstOperationOpensWithoutExplicitInit)
{
    EXPECT_EQ(eponStack_CtlSetPid(1), 0);
    EXPECT_EQ(driver.opens(), 1);
}

TEST_F(Channel, InitReportsAFailedOpen)
{
    driver.failOpens(1, ENOENT);
    // The caller gets the library's argument error and not ENOENT; the reason for the failure
    // appears in the printed line alone.
    EXPECT_EQ(run([] { return EponStatckCtlInit(); }), test::einval);
    EXPECT_TRUE(matchesLines(output, openFailureLine("No such file or directory")));
    EXPECT_EQ(run([] { return EponStatckCtlInit(); }), 0) << "the next call opens again";
    EXPECT_EQ(output, "");
}

// An operation without a channel returns -1 and prints two lines, the open's and then its own. The
// two failures are followed by a success, which shows that a failed open is not remembered.
TEST_F(Channel, AbsentDeviceFailsEachOperationAndRetries)
{
    const std::string closedText = closedChannelText();
    driver.failOpens(2, EACCES);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(run([] { return eponStack_CtlSetPid(7); }), -1);
        EXPECT_TRUE(matchesLines(output, openFailureLine("Permission denied") +
                                             errorLine("eponStack_CtlSetPid", closedText)));
        EXPECT_EQ(driver.openAttempts(), attempt);
    }
    // Neither failed attempt may reach the driver with a bad descriptor.
    EXPECT_TRUE(driver.calls.empty());

    EXPECT_EQ(run([] { return eponStack_CtlSetPid(7); }), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(driver.opens(), 1);
    EXPECT_EQ(driver.calls.size(), 1u);
}

TEST_F(Channel, DescriptorZeroIsUsedOnceThenReplaced)
{
    // A new open gets the lowest free descriptor, so closing standard input makes it 0. That value
    // also means "not open", so the second call opens again and, with 0 still taken, receives a
    // higher one that the third call keeps.
    ASSERT_EQ(close(STDIN_FILENO), 0);
    EXPECT_EQ(eponStack_CtlSetPid(1), 0);
    EXPECT_EQ(eponStack_CtlSetPid(2), 0);
    EXPECT_EQ(eponStack_CtlSetPid(3), 0);
    EXPECT_EQ(driver.opens(), 2);
    EXPECT_EQ(driver.closes(), 0) << "descriptor 0 stays open";
    ASSERT_EQ(driver.calls.size(), 3u);
    EXPECT_EQ(driver.calls[0].fd, 0);
    EXPECT_GT(driver.calls[1].fd, 0);
    EXPECT_EQ(driver.calls[2].fd, driver.calls[1].fd);
}

TEST_F(Channel, DriverResultBytesPassThroughSilently)
{
    // The answers are queued first and used up in order, one for each call of the second loop. The
    // range reaches 255 to show that the byte is returned unsigned and not as -1.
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
    // The driver leaves the result byte alone here, so success depends on the record going out
    // with 0 in it.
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
    // A value other than -1 shows that the return is passed on and not replaced by a fixed error
    // code.
    driver.then({.ret = -3, .error = EBUSY});
    EXPECT_EQ(run([] { return eponStack_CtlSetPid(1); }), -3) << "the ioctl's own value";
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlSetPid", std::strerror(EBUSY))));
    EXPECT_EQ(driver.opens(), 1) << "a failing ioctl neither closes nor reopens";
}

TEST_F(Channel, PidRecordCarriesAllThirtyTwoBits)
{
    // The values cover four different bytes, all bits set, zero high bytes, and zero altogether.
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

// Holds every exchange until all the threads are inside the driver, answers
// each from its own request, and lets none return before all have answered:
// a shared record, a lock around the exchange or an answer copied to the
// wrong caller fails the test below.
class Rendezvous : public fake::Counting {
public:
    explicit Rendezvous(int parties) : parties_(parties) {}

    // Answers by itself without calling the real ioctl. The first meeting puts all the threads
    // inside the driver together, and the second holds them until the last answer is written.
    int ioctl(int fd, unsigned long, void *request, preload::IoctlBelow) override
    {
        auto *record = static_cast<std::uint8_t *>(request);
        const std::uint8_t link = record[2];
        {
            // The lock ends with this block because meet() takes the same mutex; holding it across
            // the call would deadlock.
            std::lock_guard lock(mutex_);
            fds.push_back(fd);
        }
        meet();
        const std::uint16_t llid = llidOf(link);
        std::memcpy(record + 3, &llid, sizeof llid);
        meet();
        return 0;
    }

    // Gives a different answer for each link, so a mixed-up one shows: link 3 gets 0x030A, link 0
    // gets 0x000A.
    static std::uint16_t llidOf(std::uint8_t link) { return static_cast<std::uint16_t>(0x0100 * link + 0x0A); }

    int alone = 0;          // waits that ended without the others
    std::vector<int> fds;   // the descriptor of each exchange

private:
    // Every party arrives, or a generous bound passes: only a serialised
    // exchange waits it out.
    void meet()
    {
        // The meeting is used twice, so a waiter remembers the phase it arrived in. With eight
        // parties the eighth resets the count, moves the phase from 0 to 1 and wakes the rest; a
        // spurious wakeup finds the phase unchanged and waits on.
        std::unique_lock lock(mutex_);
        const int phase = phase_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++phase_;
            all_.notify_all();
        } else if (!all_.wait_for(lock, std::chrono::seconds(10), [&] { return phase_ != phase; })) {
            // Reached when the wait timed out. The lock is held again by then, so the counter
            // needs no protection of its own.
            ++alone;
        }
    }

    std::mutex mutex_;
    std::condition_variable all_;
    const int parties_;
    int arrived_ = 0;
    int phase_ = 0;
};

TEST_F(Channel, ConcurrentFirstCallsEachGetTheirOwnAnswer)
{
    constexpr int threads = 8;
    Rendezvous rendezvous(threads);
    preload::device().attach(&rendezvous);
    // The start values are neither a result nor an answer the driver gives, so a thread that wrote
    // nothing is noticed. The vectors have their full size before the threads take references into
    // them.
    std::vector<int> results(threads, -99);
    std::vector<std::uint16_t> llids(threads, 0xFFFF);
    std::vector<std::thread> pool;
    // `t` is captured by value, since the loop goes on changing it while the threads run.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { results[t] = eponStack_CtlGetLLID(static_cast<std::uint8_t>(t), &llids[t]); });
    for (auto &thread : pool)
        thread.join();

    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(results[t], 0) << "thread " << t;
        EXPECT_EQ(llids[t], Rendezvous::llidOf(static_cast<std::uint8_t>(t))) << "thread " << t;
    }
    EXPECT_EQ(rendezvous.alone, 0) << "exchanges were serialised";
    ASSERT_EQ(rendezvous.fds.size(), static_cast<std::size_t>(threads));
    for (int fd : rendezvous.fds)
        EXPECT_TRUE(preload::device().owns(fd)) << "descriptor " << fd;
    // Threads that find no channel at the same moment may each open one, so the test allows more
    // than one open but no close.
    EXPECT_GE(rendezvous.opens(), 1);
    EXPECT_EQ(rendezvous.closes(), 0);
}

} // namespace
