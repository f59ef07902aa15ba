// Which descriptors are the device, as the interposer follows them: opened
// at any number, duplicated, replaced, closed alone or in a range, and the
// request number handed on as the kernel takes it.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fixture.hpp"
#include "refuse.hpp"

namespace {

using preload::Device;

// A descriptor as close_range takes it.
unsigned u(int fd)
{
    // close_range takes unsigned bounds, so the tests' int descriptors are converted here once
    // instead of in each row.
    return static_cast<unsigned>(fd);
}

// Numbers above the bitmap's end, for the table behind it.
constexpr int high = Device::bitmapEnd + 16;

// The fixture lets tests choose the number a device gets and tell who answered an ioctl on it. The
// checks compare the driver's call count before and after their own ioctl, so they can follow one
// another in a test in any order.
class Descriptors : public test::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Room for every number below the bitmap's end and a full table above it.
        rlimit limit{};
        // ASSERT and GTEST_SKIP leave only this function, but gtest does not run the test body
        // after a fatal failure or a skip in SetUp, so no test starts with too small a limit.
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlim_t wanted = Device::bitmapEnd + 2 * Device::tableSize + 64;
        // A soft limit that is already higher stays as it is; the limit is only ever raised here,
        // and TearDown does not lower it again.
        if (limit.rlim_cur < wanted) {
            // A process without privileges may raise its soft limit only as far as the hard one,
            // so a low hard limit means a skip and not a failure.
            if (limit.rlim_max < wanted)
                GTEST_SKIP() << "RLIMIT_NOFILE's hard limit " << limit.rlim_max << " is below " << wanted;
            limit.rlim_cur = wanted;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
    }

    void TearDown() override
    {
        // The held numbers are given back before the base teardown, so that the next test finds
        // the low numbers free again.
        for (int fd : held_)
            close(fd);
        DriverTest::TearDown();
    }

    // The open takes the lowest free number, which the tests rely on: after holdBelow(n) the
    // device is expected at n.
    static int openDevice() { return open(preload::devicePath, O_RDWR); }

    // Every free number below `end` taken, so that the next one made is `end`.
    void holdBelow(int end)
    {
        // Each open takes the lowest free number, so the first result at or past `end` proves that
        // nothing below is free. With 0 to 2 in use and `end` 81, the loop keeps 3 to 80, gets 81
        // and closes it again, leaving 81 for the caller. With `end` 0 the first open already ends
        // the loop and nothing is held.
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY);
            if (fd < 0 || fd >= end) {
                // ADD_FAILURE does not stop the test; the caller's own assertion on the number it
                // gets does that.
                if (fd < 0)
                    ADD_FAILURE() << "descriptors run out below " << end << ": " << std::strerror(errno);
                close(fd);
                return;
            }
            held_.push_back(fd);
        }
    }

    // An ioctl on `fd` arrived at the driver, under that number, and only there.
    ::testing::AssertionResult reaches(int fd)
    {
        // The count must grow by exactly one: no growth means the kernel took the request, and
        // more means it was delivered twice. The number recorded with the last call is compared as
        // well, since a driver reached under another descriptor's number would act for the wrong
        // file.
        const std::size_t before = driver.calls.size();
        std::uint8_t request[24] = {};
        const int ret = ioctl(fd, EPON_CMD_PID, request);
        if (driver.calls.size() != before + 1)
            return ::testing::AssertionFailure() << "descriptor " << fd << " did not reach the driver (ioctl "
                                                 << ret << ": " << std::strerror(errno) << ")";
        if (driver.calls.back().fd != fd)
            return ::testing::AssertionFailure() << "descriptor " << fd << " reached the driver as "
                                                 << driver.calls.back().fd;
        return ::testing::AssertionSuccess();
    }

    // An ioctl on `fd` is the kernel's: it fails with `error` (by default
    // what this platform answers on a closed descriptor), the driver never asked.
    ::testing::AssertionResult kernelRefuses(int fd, int error = 0)
    {
        // The expected error is asked of the platform and not written down, by the same request on
        // -1. This happens before the call count is taken, so the probe itself cannot upset the
        // comparison below.
        if (error == 0) {
            std::uint8_t request[24] = {};
            ioctl(-1, EPON_CMD_PID, request);
            error = errno;
        }
        const std::size_t before = driver.calls.size();
        std::uint8_t request[24] = {};
        // The probe may have left the very error expected here, so errno is cleared to make sure
        // that the value compared comes from this ioctl.
        errno = 0;
        const int ret = ioctl(fd, EPON_CMD_PID, request);
        if (driver.calls.size() != before)
            return ::testing::AssertionFailure() << "descriptor " << fd << " reached the driver";
        if (ret != -1 || errno != error)
            return ::testing::AssertionFailure() << "descriptor " << fd << ": ioctl " << ret << ", "
                                                 << std::strerror(errno) << "; expected " << std::strerror(error);
        return ::testing::AssertionSuccess();
    }

    // `fd` is the read end of a pipe holding three bytes, and the kernel says so.
    ::testing::AssertionResult kernelCountsThree(int fd)
    {
        const std::size_t before = driver.calls.size();
        // FIONREAD reports the unread bytes of a pipe. Starting from -1 catches an ioctl that
        // returns 0 without having written the answer.
        int pending = -1;
        if (ioctl(fd, FIONREAD, &pending) != 0 || pending != 3)
            return ::testing::AssertionFailure() << "FIONREAD on " << fd << ": " << pending << " ("
                                                 << std::strerror(errno) << "), expected 3";
        if (driver.calls.size() != before)
            return ::testing::AssertionFailure() << "FIONREAD on " << fd << " reached the driver";
        return ::testing::AssertionSuccess();
    }

    // A pipe with three bytes in it; its ends held until the test ends.
    int pipeOfThree()
    {
        // pipe() gives the two lowest free numbers, the read end first. A test that has just
        // closed the lowest device number therefore gets that number back as the read end.
        int ends[2];
        if (pipe(ends) != 0 || write(ends[1], "abc", 3) != 3) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return -1;
        }
        // The write end goes to held_ for TearDown, while the read end is returned to the test,
        // which asserts on its number or replaces a device with it.
        held_.push_back(ends[1]);
        return ends[0];
    }

    // Descriptors that TearDown closes; a test that closes one of them itself must allow for the
    // second close.
    std::vector<int> held_;
};

// The device's number, with descriptors held below it.
struct Crowd {
    const char *name;
    int below;  // every number under this one is taken
};

// The rows place the device within the bitmap, at the first number the bitmap does not hold, and
// 16 numbers further into the table's part.
const Crowd crowds[] = {
    {"ThreeToEightyHeld", 81},
    {"EveryNumberOfTheBitmapHeld", Device::bitmapEnd},
    {"PastTheBitmapsEnd", high},
};

class Crowded : public Descriptors, public ::testing::WithParamInterface<Crowd> {};

TEST_P(Crowded, DeviceOpenedAboveThemReachesTheDriverUntilClosed)
{
    // The numbers below have to be taken before the open, or the device would land on the first
    // gap and the row would test the wrong store.
    holdBelow(GetParam().below);
    const int fd = openDevice();
    ASSERT_EQ(fd, GetParam().below);
    EXPECT_TRUE(reaches(fd));
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(driver.closes(), 1);
    // Everything below `fd` is still held, so the new pipe's read end must land on the number just
    // freed. An entry left behind for it would send FIONREAD to the driver.
    const int reused = pipeOfThree();
    ASSERT_EQ(reused, fd) << "the pipe takes the freed number";
    EXPECT_TRUE(kernelCountsThree(reused));
}

INSTANTIATE_TEST_SUITE_P(Numbers, Crowded, ::testing::ValuesIn(crowds),
                         [](const auto &row) { return std::string(row.param.name); });

// The stand-in descriptor keeps what the caller's open asked of the device:
// one that leaked across exec would outlive the program's own intent.
TEST_F(Descriptors, TheDeviceIsCloseOnExecAndNonBlockingAsItsOpenAsks)
{
    for (const int flags : {0, O_CLOEXEC, O_NONBLOCK, O_CLOEXEC | O_NONBLOCK}) {
        const int fd = open(preload::devicePath, O_RDWR | flags);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Both sides are reduced to a bool because O_CLOEXEC and FD_CLOEXEC are different bits for
        // the same property.
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (flags & O_CLOEXEC) != 0) << "flags " << flags;
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, (flags & O_NONBLOCK) != 0) << "flags " << flags;
        EXPECT_EQ(close(fd), 0);
    }
}

TEST_F(Descriptors, ClosedDeviceNumberTakenByAPipeIsTheKernels)
{
    const int fd = openDevice();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);
    const int reused = pipeOfThree();
    ASSERT_EQ(reused, fd) << "the pipe takes the freed number";
    EXPECT_TRUE(kernelCountsThree(reused));
    // No ioctl was made on the device while it was open, so the list also shows that the open and
    // the close are not recorded there as calls.
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(Descriptors, ClosedEvenWhenLibcsCloseFails)
{
    const int fd = openDevice();
    ASSERT_GE(fd, 0);
    // Closed below the interposer, so that its close fails with EBADF.
    ASSERT_EQ(syscall(SYS_close, fd), 0);
    // The number is still recorded as the device when this close arrives, although the kernel no
    // longer knows it. The caller must see the kernel's EBADF, the driver must still be told once,
    // and the record must go, or a later file at this number would be taken for the device.
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(driver.closes(), 1);
    EXPECT_TRUE(kernelRefuses(fd));
}

TEST_F(Descriptors, NumberClosedOutOfSightThenOpenedAgainIsTheKernels)
{
    const int fd = openDevice();
    ASSERT_GE(fd, 0);
    // As libc's own closes do, unseen by the interposer.
    ASSERT_EQ(syscall(SYS_close, fd), 0);
    // The interposer still holds a record for this number when the open returns it. The open's
    // result is the proof that the old device is gone, so the record must be dropped and the
    // driver told then.
    const int reused = open("/dev/null", O_RDONLY);
    ASSERT_EQ(reused, fd) << "the open takes the freed number";
    // What any /dev/null answers the request (qemu refuses those it does not know).
    const int plain = open("/dev/null", O_RDONLY);
    // The errno of this ioctl is the expected answer for `reused`. It is handed over as an
    // argument at once, before kernelRefuses clears errno for its own call.
    std::uint8_t request[24] = {};
    ASSERT_EQ(ioctl(plain, EPON_CMD_PID, request), -1);
    EXPECT_TRUE(kernelRefuses(reused, errno));
    close(plain);
    EXPECT_EQ(driver.closes(), 1) << "the driver is told";
}

// Two device descriptors, one closed: the other is still the device.
struct Pair {
    const char *name;
    int below;      // where the pair is opened
    bool lowerOne;  // which one is closed
};

// Zero means the lowest free numbers. The rows at bitmapEnd - 1 put the lower descriptor on the
// bitmap's last number and the higher on the first number of the table, so closing one must not
// disturb the other store.
const Pair pairs[] = {
    {"LowerClosed", 0, true},
    {"HigherClosed", 0, false},
    {"LowerClosedPastTheBitmapsEnd", high, true},
    {"HigherClosedPastTheBitmapsEnd", high, false},
    {"AcrossTheBitmapsEndLowerClosed", Device::bitmapEnd - 1, true},
    {"AcrossTheBitmapsEndHigherClosed", Device::bitmapEnd - 1, false},
};

class Pairs : public Descriptors, public ::testing::WithParamInterface<Pair> {};

TEST_P(Pairs, TheOtherStillReachesTheDriver)
{
    holdBelow(GetParam().below);
    const int lower = openDevice();
    const int higher = openDevice();
    ASSERT_GE(lower, GetParam().below);
    // The pair must be neighbours, which makes a record cleared one position off, or a whole word
    // of the bitmap cleared at once, show up on the one that is kept.
    ASSERT_EQ(higher, lower + 1);
    const int closed = GetParam().lowerOne ? lower : higher;
    const int kept = GetParam().lowerOne ? higher : lower;
    ASSERT_EQ(close(closed), 0);
    EXPECT_TRUE(reaches(kept));
    EXPECT_TRUE(kernelRefuses(closed));
    EXPECT_EQ(driver.closes(), 1);
}

INSTANTIATE_TEST_SUITE_P(Numbers, Pairs, ::testing::ValuesIn(pairs),
                         [](const auto &row) { return std::string(row.param.name); });

// A file opened through each entry point keeps the mode it was given.
struct Creation {
    const char *name;
    // The mode is a variadic argument, which open reads only with O_CREAT or O_TMPFILE. A wrapper
    // that looked for O_CREAT alone would hand on no proper mode in the O_TMPFILE rows.
    int (*make)(const char *dir, const char *file);
    bool tmpfile;
};

// The lambdas capture nothing, so they convert to plain function pointers, and each calls its
// entry point by name so that the symbol itself is what gets tested.
const Creation creations[] = {
    {"OpenTmpfile", [](const char *dir, const char *) { return open(dir, O_TMPFILE | O_RDWR, 0600); }, true},
    {"Open64Tmpfile", [](const char *dir, const char *) { return open64(dir, O_TMPFILE | O_RDWR, 0600); }, true},
    {"OpenatTmpfile", [](const char *dir, const char *) { return openat(AT_FDCWD, dir, O_TMPFILE | O_RDWR, 0600); },
     true},
    {"Openat64Tmpfile",
     [](const char *dir, const char *) { return openat64(AT_FDCWD, dir, O_TMPFILE | O_RDWR, 0600); }, true},
    {"OpenCreate", [](const char *, const char *file) { return open(file, O_CREAT | O_EXCL | O_RDWR, 0600); }, false},
    {"OpenatCreate",
     [](const char *, const char *file) { return openat(AT_FDCWD, file, O_CREAT | O_EXCL | O_RDWR, 0600); }, false},
};

class Modes : public Descriptors, public ::testing::WithParamInterface<Creation> {};

TEST_P(Modes, NewFileKeepsItsMode)
{
    const std::string dir = TARVISH_TEST_TMPDIR;
    const std::string file = dir + "/mode-" + GetParam().name;
    // The result is ignored because the directory may be there from an earlier run. The unlink
    // after it matters more: O_EXCL would fail on a file left behind.
    mkdir(dir.c_str(), 0755);
    unlink(file.c_str());
    // With an empty umask the file gets exactly the bits that arrived, so a wrong mode cannot be
    // hidden by the mask. The old mask is put back before any assertion can leave the test.
    const mode_t mask = umask(0);
    const int fd = GetParam().make(dir.c_str(), file.c_str());
    const int error = errno;
    umask(mask);
    // EOPNOTSUPP comes from a filesystem without O_TMPFILE. EISDIR comes from a kernel that does
    // not know the flag and sees only a directory opened for writing. The O_CREAT rows have no
    // such excuse and must succeed.
    if (fd < 0 && GetParam().tmpfile && (error == EOPNOTSUPP || error == EISDIR))
        GTEST_SKIP() << dir << " takes no O_TMPFILE";
    ASSERT_GE(fd, 0) << std::strerror(error);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100600 & 07777 is 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    close(fd);
    unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Modes, ::testing::ValuesIn(creations),
                         [](const auto &row) { return std::string(row.param.name); });

// Each way of duplicating the device makes a descriptor that is the device.
struct Duplication {
    const char *name;
    int (*copy)(int device, int spare);  // `spare`: an open pipe end, to be replaced
};

// dup2 and dup3 land exactly on the number given, while F_DUPFD takes the lowest free number at or
// above it. The OverAnotherFile rows replace a pipe end that the interposer knew as not the
// device.
const Duplication duplications[] = {
    {"Dup", [](int d, int) { return dup(d); }},
    {"Dup2", [](int d, int) { return dup2(d, 200); }},
    {"Dup2OverAnotherFile", [](int d, int spare) { return dup2(d, spare); }},
    {"Dup3", [](int d, int) { return dup3(d, 201, O_CLOEXEC); }},
    {"Dup3OverAnotherFile", [](int d, int spare) { return dup3(d, spare, 0); }},
    {"FcntlDupfd", [](int d, int) { return fcntl(d, F_DUPFD, 202); }},
    {"FcntlDupfdCloexec", [](int d, int) { return fcntl(d, F_DUPFD_CLOEXEC, 203); }},
    {"Dup2PastTheBitmapsEnd", [](int d, int) { return dup2(d, high); }},
    {"Dup3PastTheBitmapsEnd", [](int d, int) { return dup3(d, high, O_CLOEXEC); }},
    {"FcntlDupfdPastTheBitmapsEnd", [](int d, int) { return fcntl(d, F_DUPFD, high); }},
    {"FcntlDupfdCloexecPastTheBitmapsEnd", [](int d, int) { return fcntl(d, F_DUPFD_CLOEXEC, high); }},
};

class Duplicates : public Descriptors, public ::testing::WithParamInterface<Duplication> {};

TEST_P(Duplicates, AreTheDeviceAndOutliveTheOriginal)
{
    const int device = openDevice();
    ASSERT_GE(device, 0);
    const int spare = pipeOfThree();
    // Only success and a number other than the original are asserted, because the rows differ in
    // which number they get.
    const int copy = GetParam().copy(device, spare);
    ASSERT_GE(copy, 0) << std::strerror(errno);
    ASSERT_NE(copy, device);
    EXPECT_TRUE(reaches(copy));
    // The original is asked again after the copy was made, since recording the new number must not
    // move or drop the old one.
    EXPECT_TRUE(reaches(device));
    ASSERT_EQ(close(device), 0);
    EXPECT_TRUE(reaches(copy)) << "after the original's close";
    ASSERT_EQ(close(copy), 0);
    EXPECT_TRUE(kernelRefuses(copy));
    // The driver hears of each descriptor's close and not just of the last one for the shared open
    // file, so two closes are counted.
    EXPECT_EQ(driver.closes(), 2);
}

INSTANTIATE_TEST_SUITE_P(Calls, Duplicates, ::testing::ValuesIn(duplications),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(Descriptors, DuplicatingItselfKeepsTheDevice)
{
    const int device = openDevice();
    ASSERT_GE(device, 0);
    // dup2 onto the same number closes nothing and returns it. A wrapper that first dropped the
    // target's record would lose the device here. dup3 fails instead, and that failure must leave
    // the record alone too.
    EXPECT_EQ(dup2(device, device), device);
    EXPECT_EQ(dup3(device, device, 0), -1) << "dup3 refuses the same number";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(reaches(device));
    EXPECT_EQ(driver.closes(), 0);
}

// A device number closed, or replaced by another file, behind the device's back.
struct Ending {
    const char *name;
    // Returns 0 on success for each kind of call, so that the test can check one value: dup2 and
    // dup3 return the target number and closefrom returns nothing, and the rows translate both.
    int (*end)(int device, int pipe);
    bool replaced;  // by the pipe; otherwise closed
    bool pastTheBitmap;
};

// A range up to ~0u covers the whole rest of the descriptor space, so the interposer must cope
// with bounds far above any number it records. The row from bitmapEnd - 8 begins in the bitmap's
// last eight numbers and runs on into the table, where its device sits.
const Ending endings[] = {
    {"Close", [](int d, int) { return close(d); }, false, false},
    {"Dup2OfAnotherFile", [](int d, int p) { return dup2(p, d) == d ? 0 : -1; }, true, false},
    {"Dup3OfAnotherFile", [](int d, int p) { return dup3(p, d, O_CLOEXEC) == d ? 0 : -1; }, true, false},
    {"CloseRangeOfItAlone", [](int d, int) { return close_range(u(d), u(d), 0); }, false, false},
    {"CloseRangeFromItUp", [](int d, int) { return close_range(u(d), ~0u, 0); }, false, false},
    {"CloseRangeUnsharing", [](int d, int) { return close_range(u(d), u(d), CLOSE_RANGE_UNSHARE); }, false, false},
    {"Closefrom", [](int d, int) { closefrom(d); return 0; }, false, false},
    {"Dup2OfAnotherFilePastTheBitmapsEnd", [](int d, int p) { return dup2(p, d) == d ? 0 : -1; }, true, true},
    {"CloseRangePastTheBitmapsEnd", [](int d, int) { return close_range(u(d), u(d), 0); }, false, true},
    {"CloseRangeAcrossTheBitmapsEnd",
     [](int, int) { return close_range(static_cast<unsigned>(Device::bitmapEnd - 8), ~0u, 0); }, false, true},
    {"ClosefromPastTheBitmapsEnd", [](int d, int) { closefrom(d); return 0; }, false, true},
};

class Endings : public Descriptors, public ::testing::WithParamInterface<Ending> {};

TEST_P(Endings, MakeItNotTheDeviceAndLeaveTheOthers)
{
    const Ending &row = GetParam();
    // Opened first, so it gets the lower number and lies outside the ranges that start at the
    // device.
    const int kept = openDevice();  // below every range the rows close
    int device = openDevice();
    ASSERT_GE(kept, 0);
    ASSERT_GT(device, kept);
    if (row.pastTheBitmap) {
        // Moves the device by duplicating it to the first free number from `high` up and closing
        // the original. That close is reported to the driver too, which is why closesBefore is
        // taken only afterwards.
        const int moved = fcntl(device, F_DUPFD, high);
        ASSERT_EQ(close(device), 0);
        device = moved;
        ASSERT_GE(device, high);
    }
    const int other = row.replaced ? pipeOfThree() : -1;
    const int closesBefore = driver.closes();

    // A pipe put over the device must answer for itself with its three bytes; a number merely
    // closed must give the closed descriptor's error. The driver is told exactly once either way,
    // although dup2 closes its target without any call to close.
    ASSERT_EQ(row.end(device, other), 0) << std::strerror(errno);
    if (row.replaced)
        EXPECT_TRUE(kernelCountsThree(device));
    else
        EXPECT_TRUE(kernelRefuses(device));
    EXPECT_TRUE(reaches(kept));
    EXPECT_EQ(driver.closes() - closesBefore, 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, Endings, ::testing::ValuesIn(endings),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(Descriptors, CloseRangeMarkingCloseOnExecKeepsTheDevice)
{
    const int device = openDevice();
    ASSERT_GE(device, 0);
    // With this flag close_range closes nothing and only sets FD_CLOEXEC, so the call must not be
    // treated as an end of the descriptors in its range.
    ASSERT_EQ(close_range(u(device), u(device), CLOSE_RANGE_CLOEXEC), 0);
    EXPECT_EQ(fcntl(device, F_GETFD), FD_CLOEXEC);
    EXPECT_TRUE(reaches(device));
    EXPECT_EQ(driver.closes(), 0);
}

// A close_range that fails closed nothing: the range is the device again.
struct Refusal {
    const char *name;
    int filtered;  // the error a seccomp filter gives close_range, or 0
    int flags;
    int error;
};

// The unknown flag is refused by the kernel itself, so that row needs no filter. The other two
// rows pass valid arguments and get their error from the filter.
const Refusal refusals[] = {
    {"UnknownFlag", 0, 1 << 20, EINVAL},
    {"KernelWithoutIt", ENOSYS, 0, ENOSYS},
    {"NotPermitted", EPERM, 0, EPERM},
};

class RefusedCloseRange : public Descriptors, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCloseRange, KeepsTheDevice)
{
    const Refusal &row = GetParam();
    const int device = openDevice();
    ASSERT_GE(device, 0);
    // The range then covers one device in the bitmap and one in the table, so both stores must
    // still know theirs after the failure.
    const int moved = fcntl(device, F_DUPFD, high);
    ASSERT_GE(moved, high);
    // The filter comes after the descriptors are set up and stays on the thread after the test, as
    // seccomp filters cannot be removed.
    if (row.filtered && !test::refuse({SYS_close_range}, row.filtered))
        GTEST_SKIP() << "no seccomp filter here to refuse close_range";
    EXPECT_EQ(close_range(u(device), ~0u, row.flags), -1);
    EXPECT_EQ(errno, row.error);
    EXPECT_TRUE(reaches(device));
    EXPECT_TRUE(reaches(moved));
    // Forgetting the range and then taking it up again must stay unseen by the driver, as nothing
    // was closed.
    EXPECT_EQ(driver.closes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusedCloseRange, ::testing::ValuesIn(refusals),
                         [](const auto &row) { return std::string(row.param.name); });

// Other commands pass through with their argument, whatever its type.
TEST_F(Descriptors, OtherFcntlCommandsReachTheKernelWithTheirArgument)
{
    const int device = openDevice();
    ASSERT_GE(device, 0);
    // F_SETFD and F_SETFL take an int, F_GETLK below takes a pointer. The wrapper has to pass
    // either through whole, or the values read back would differ.
    ASSERT_EQ(fcntl(device, F_SETFD, FD_CLOEXEC), 0);
    EXPECT_EQ(fcntl(device, F_GETFD), FD_CLOEXEC);
    ASSERT_EQ(fcntl(device, F_SETFL, O_NONBLOCK), 0);
    EXPECT_NE(fcntl(device, F_GETFL) & O_NONBLOCK, 0);

    const std::string dir = TARVISH_TEST_TMPDIR;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/lock";
    const int file = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    struct flock lock {};
    // F_GETLK overwrites l_type with F_UNLCK when no lock stands in the way. Starting from F_WRLCK
    // makes the change visible, so it shows that the kernel received the real pointer.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(file, F_GETLK, &lock), 0);
    EXPECT_EQ(lock.l_type, F_UNLCK) << "the kernel wrote through the pointer";
    close(file);
    unlink(path.c_str());

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The kernel may round the capacity up and returns what it set, hence the comparison with at
    // least 131072 bytes.
    EXPECT_GE(fcntl(ends[0], F_SETPIPE_SZ, 2 * 65536), 2 * 65536);
    EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), 2 * 65536);
    EXPECT_TRUE(driver.calls.empty());
}

// Past the table's bound the device is refused with EMFILE, never forgotten.
TEST_F(Descriptors, FullTableRefusesOpensAndDuplicatesAndForgetsNone)
{
    // With the bitmap's numbers all taken, each device from here on needs a slot in the table.
    holdBelow(Device::bitmapEnd);
    std::vector<int> table;
    // Runs until the first refusal, and errno is saved before another call can change it.
    for (int fd; (fd = openDevice()) >= 0;)
        table.push_back(fd);
    const int refused = errno;
    EXPECT_EQ(refused, EMFILE);
    ASSERT_EQ(table.size(), static_cast<std::size_t>(Device::tableSize));
    EXPECT_EQ(driver.opens(), Device::tableSize + 1) << "the driver opened the refused one too";
    EXPECT_EQ(driver.closes(), 1) << "and was told it ended";
    const int next = open("/dev/null", O_RDONLY);
    // Had the refused open left its descriptor behind, this open would skip a number and land on
    // table.back() + 2.
    EXPECT_EQ(next, table.back() + 1) << "the refused descriptor was closed";
    close(next);

    EXPECT_EQ(dup(table[0]), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(fcntl(table[0], F_DUPFD_CLOEXEC, 0), -1);
    EXPECT_EQ(errno, EMFILE);
    const int pipe = pipeOfThree();
    const int onto = Device::bitmapEnd + 3 * Device::tableSize;
    ASSERT_EQ(dup2(pipe, onto), onto);
    // dup2 closes its target as it replaces it, so a refusal that came only after the kernel's
    // call would have lost the pipe. Its three bytes must still be there.
    EXPECT_EQ(dup2(table[0], onto), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_TRUE(kernelCountsThree(onto)) << "the refused dup2 left its target alone";

    for (int fd : table)
        EXPECT_TRUE(reaches(fd));
    // A slot freed takes a device descriptor again.
    ASSERT_EQ(close(table[0]), 0);
    // Shows that a close gives the slot back: the table was full a moment ago, and now exactly one
    // more descriptor fits.
    const int again = dup(table[1]);
    EXPECT_GE(again, Device::bitmapEnd);
    EXPECT_TRUE(reaches(again));
}

TEST_F(Descriptors, RequestNumberReachesTheDriverAsItsLow32Bits)
{
    if constexpr (sizeof(unsigned long) <= 4)
        GTEST_SKIP() << "a request number has no bits above 31 here";
    const int device = openDevice();
    ASSERT_GE(device, 0);
    // The kernel takes the request as 32 bits, so a caller's upper bits do not count. The first
    // value sets bit 32 alone, the second sets all upper bits, as a negative int widened to
    // unsigned long does, and the third is the plain number. The shifts are done in 64 bits
    // because this code is compiled even where unsigned long has 32.
    constexpr std::uint64_t wide[] = {std::uint64_t{1} << 32 | EPON_CMD_PID, ~std::uint64_t{0} << 32 | EPON_CMD_PID,
                                      EPON_CMD_PID};
    for (std::uint64_t bits : wide) {
        const auto number = static_cast<unsigned long>(bits);
        std::uint8_t request[24] = {};
        EXPECT_EQ(ioctl(device, number, request), 0);
        ASSERT_FALSE(driver.calls.empty());
        EXPECT_EQ(driver.calls.back().cmd, static_cast<unsigned long>(EPON_CMD_PID)) << std::hex << number;
    }
    // One call per value, so none was dropped or delivered twice.
    EXPECT_EQ(driver.calls.size(), std::size(wide));
}

} // namespace
