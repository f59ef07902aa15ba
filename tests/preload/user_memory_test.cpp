// Copies from and to a caller's memory: a bad address fails the copy, as a
// driver's copy from user space fails, whether the kernel copies directly or
// the layer's pipe carries the bytes, and whatever the program does with
// SIGSEGV: no handler of the layer's runs, and the program's never does.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "refuse.hpp"
#include "user_memory.hpp"

namespace {

using preload::copyFromUser;
using preload::copyToUser;

// Counts runs of the program's handler. It is never reset, so a single run fails each later check
// as well.
std::atomic<int> faults{0};

void countFault(int)
{
    faults.fetch_add(1);
}

// What the kernel does with process_vm_readv on this process: 0 where it copies.
int processVmRefusal()
{
    // Copies one byte from this stack frame to itself through the kernel, so nothing but a refusal
    // of the call should stop it. One byte copied gives 0, anything else the errno.
    char from = 'x', to = 0;
    iovec local{&to, 1}, remote{&from, 1};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1 ? 0 : errno;
}

// Where and how the copies run.
struct Setting {
    const char *name;
    int refused;   // the error process_vm_* are refused with (a seccomp filter), or 0
    bool blocked;  // SIGSEGV and SIGBUS blocked; otherwise the program's own handler for them
};

// The order matters in two ways. pipeSettings picks rows by index, and a seccomp filter cannot be
// taken off again, so the rows that need the kernel's copy have to run before those that refuse
// it.
const Setting settings[] = {
    {"KernelCopyUnderTheProgramsHandler", 0, false},
    {"KernelCopyWithFaultsBlocked", 0, true},
    {"PipeWhereProcessVmIsNotPermittedUnderTheProgramsHandler", EPERM, false},
    {"PipeWhereProcessVmIsNotPermittedWithFaultsBlocked", EPERM, true},
    {"PipeWhereProcessVmIsMissingUnderTheProgramsHandler", ENOSYS, false},
    {"PipeWhereProcessVmIsMissingWithFaultsBlocked", ENOSYS, true},
};

// Pages of every kind the copies meet.
class Pages {
public:
    static constexpr int count = 6;
    // The values are page indexes: `good` is 0, `readOnly` 4 and `none` 5, the last of the six.
    // The constructor changes the protection of the last two only.
    enum Kind { good, goodEnd = 3, readOnly, none };  // three good pages, then read-only, then no access

    Pages() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)))
    {
        // One mapping keeps the pages adjacent, so that a single range can start in an accessible
        // page and run into the next one with less access.
        void *p = mmap(nullptr, size_ * count, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A failed mapping is kept as null, which SetUp checks through mapped() before any test
        // computes an address from it.
        base_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t *>(p);
        if (base_) {
            mprotect(at(readOnly), size_, PROT_READ);
            mprotect(at(none), size_, PROT_NONE);
        }
    }
    ~Pages()
    {
        if (base_)
            munmap(base_, size_ * count);
    }
    // The destructor unmaps the pages, so a copy of the object would unmap them twice.
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;

    std::uint8_t *at(int page, std::ptrdiff_t offset = 0) const
    {
        // A negative offset reaches into the page before: at(none, -8) is the last eight bytes of
        // the read-only page.
        return base_ + size_ * static_cast<std::size_t>(page) + offset;
    }
    std::size_t size() const { return size_; }
    bool mapped() const { return base_ != nullptr; }

private:
    std::size_t size_;
    std::uint8_t *base_;
};

// Runs each test under one setting: which way the copies can go, and what the program does with
// fault signals. expectSignalsUntouched belongs at the end of a test, after the last copy.
class UserMemory : public ::testing::TestWithParam<Setting> {
protected:
    void SetUp() override
    {
        const Setting &setting = GetParam();
        ASSERT_TRUE(pages.mapped());
        // Asked before any filter is added, to learn what this system allows by itself. Where the
        // call is refused already, no filter is installed and the pipe settings run under the
        // refusal that is there.
        const int native = processVmRefusal();
        if (setting.refused == 0 && native != 0)
            GTEST_SKIP() << "process_vm_readv is refused here (" << std::strerror(native)
                         << "): the pipe's settings cover it";
        if (setting.refused != 0 && native == 0 &&
            !test::refuse({SYS_process_vm_readv, SYS_process_vm_writev}, setting.refused))
            GTEST_SKIP() << "no seccomp filter here to refuse process_vm_*";
        // A fault raised by an instruction while its signal is blocked kills the process, so in
        // these settings a copy that touched a bad address directly would end the whole run.
        if (setting.blocked) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGSEGV);
            sigaddset(&set, SIGBUS);
            ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
        } else {
            struct sigaction sa {};
            sa.sa_handler = countFault;
            sigemptyset(&sa.sa_mask);
            ASSERT_EQ(sigaction(SIGSEGV, &sa, &savedSegv_), 0);
            ASSERT_EQ(sigaction(SIGBUS, &sa, &savedBus_), 0);
            // Tells TearDown that the saved actions are real. Skipped and blocked runs leave it
            // false, so the empty structures are never installed as handlers.
            handled_ = true;
        }
    }

    // The program's signal state exactly as it made it.
    void expectSignalsUntouched()
    {
        EXPECT_EQ(faults.load(), 0) << "the program's handler ran";
        if (GetParam().blocked) {
            sigset_t now, pending;
            // With a null set, pthread_sigmask changes nothing and only reports the current mask.
            pthread_sigmask(SIG_BLOCK, nullptr, &now);
            EXPECT_TRUE(sigismember(&now, SIGSEGV) && sigismember(&now, SIGBUS)) << "unblocked";
            // A blocked signal that was sent but not delivered would appear here, so the check
            // also catches faults that no handler could count.
            sigpending(&pending);
            EXPECT_FALSE(sigismember(&pending, SIGSEGV) || sigismember(&pending, SIGBUS)) << "a fault is pending";
        } else {
            for (int sig : {SIGSEGV, SIGBUS}) {
                struct sigaction now {};
                // Reads the current action without changing it. A layer that put in its own
                // handler and failed to restore this one is caught here.
                sigaction(sig, nullptr, &now);
                EXPECT_EQ(now.sa_handler, &countFault) << "the handler of signal " << sig << " was replaced";
            }
        }
    }

    void TearDown() override
    {
        if (handled_) {
            sigaction(SIGSEGV, &savedSegv_, nullptr);
            sigaction(SIGBUS, &savedBus_, nullptr);
        }
    }

    Pages pages;

private:
    bool handled_ = false;
    struct sigaction savedSegv_ {}, savedBus_ {};
};

// A pattern of `n` bytes that differs with `seed`.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> bytes(n);
    // The values wrap modulo 256: seed 1 gives 1, 8, 15 and so on. Since 7 is odd, the pattern
    // repeats only after 256 bytes, so a shift by less than that is noticed.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

// Two and a half pages: more than one write into the pipe.
constexpr std::size_t pagesLong = SIZE_MAX;

struct Copy {
    const char *name;
    bool toUser;
    int page;               // where the caller's range starts: a Pages kind
    std::ptrdiff_t offset;  // from the page's start; negative: in the page before
    std::size_t n;
    bool ok;
};

// The ranges with offset -8 and 16 bytes have eight good bytes and eight bad ones, so a copy that
// checked only the start would wrongly succeed. An empty copy succeeds at any address, as there is
// nothing to touch.
const Copy copies[] = {
    {"from good memory, pages long", false, Pages::good, 5, pagesLong, true},
    {"to good memory, pages long", true, Pages::good, 5, pagesLong, true},
    {"from read-only memory", false, Pages::readOnly, 0, 64, true},
    {"to read-only memory", true, Pages::readOnly, 0, 64, false},
    {"from no-access memory", false, Pages::none, 0, 64, false},
    {"to no-access memory", true, Pages::none, 0, 64, false},
    {"from a range running into no access", false, Pages::none, -8, 16, false},
    {"to a range running into read-only memory", true, Pages::readOnly, -8, 16, false},
    {"nothing from no-access memory", false, Pages::none, 0, 0, true},
    {"nothing to no-access memory", true, Pages::none, 0, 0, true},
};

TEST_P(UserMemory, BadAddressesFailWithoutASignal)
{
    unsigned seed = 1;
    for (const Copy &copy : copies) {
        const std::size_t n = copy.n == pagesLong ? pages.size() * 5 / 2 : copy.n;
        std::uint8_t *caller = pages.at(copy.page, copy.offset);
        const auto sent = pattern(n, seed++);
        std::vector<std::uint8_t> got(n);
        // The test writes to the caller's range itself only in the good pages; doing so in the
        // protected ones would raise the very fault that must not happen.
        if (copy.page == Pages::good)
            std::memset(caller, 0, n);
        if (!copy.toUser && copy.page == Pages::good)
            std::memcpy(caller, sent.data(), n);
        // An otherwise unused value, to show that the copies leave the program's errno alone
        // whether they succeed or fail.
        errno = 4321;
        const bool done = copy.toUser ? copyToUser(reinterpret_cast<std::uintptr_t>(caller), sent.data(), n)
                                      : copyFromUser(got.data(), reinterpret_cast<std::uintptr_t>(caller), n);
        EXPECT_EQ(done, copy.ok) << copy.name;
        EXPECT_EQ(errno, 4321) << copy.name << ": errno changed";
        // After a failed copy the contents are not compared, since part of the range may have been
        // carried over.
        if (done && n > 0) {
            EXPECT_EQ(std::memcmp(caller, copy.toUser ? sent.data() : got.data(), n), 0) << copy.name;
        }

        // Whatever a failed copy left behind, the next good one copies its own bytes.
        const auto next = pattern(300, seed++);
        // Bytes of a failed copy left in a pipe would come out first in this one. The fresh seed
        // makes them differ from what is expected here.
        std::array<std::uint8_t, 300> back{};
        std::uint8_t *good = pages.at(Pages::good, 100);
        ASSERT_TRUE(copyToUser(reinterpret_cast<std::uintptr_t>(good), next.data(), next.size())) << copy.name;
        ASSERT_TRUE(copyFromUser(back.data(), reinterpret_cast<std::uintptr_t>(good), back.size())) << copy.name;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), next.begin())) << "after " << copy.name;
    }
    std::uint8_t four[4];
    EXPECT_FALSE(copyFromUser(four, 0, sizeof four)) << "a null address";
    EXPECT_FALSE(copyToUser(0, four, sizeof four)) << "a null address";
    expectSignalsUntouched();
}

// Ranges in order: what comes whole before the first that cannot, and
// nothing of what follows it.
TEST_P(UserMemory, AVectoredCopyTellsHowManyRangesCameWhole)
{
    // The second range is longer than a page, so it crosses a page boundary. The third fills the
    // last eight writable bytes before the read-only page. `d` and `e` start as 0xee, so that a
    // write to a range that should not be reached can be seen.
    const auto first = pattern(100, 3), second = pattern(pages.size() + 50, 4), third = pattern(8, 5);
    std::memcpy(pages.at(Pages::good, 10), first.data(), first.size());
    std::memcpy(pages.at(Pages::good, 200), second.data(), second.size());
    std::memcpy(pages.at(Pages::readOnly, -8), third.data(), third.size());
    std::vector<std::uint8_t> a(first.size()), b(second.size()), c(third.size()), d(16, 0xee), e(4, 0xee);
    const auto address = [&](int page, std::ptrdiff_t offset) {
        return reinterpret_cast<std::uintptr_t>(pages.at(page, offset));
    };
    // Four ranges come whole: the two long ones, the empty one, which counts although its address
    // has no access, and the one ending right at the read-only page. The fifth has eight readable
    // bytes and then none, so it does not count, and the sixth must not be tried.
    const preload::FromUser ranges[] = {
        {a.data(), address(Pages::good, 10), a.size()},
        {b.data(), address(Pages::good, 200), b.size()},
        {nullptr, address(Pages::none, 0), 0}, // nothing, from anywhere
        {c.data(), address(Pages::readOnly, -8), c.size()},
        {d.data(), address(Pages::none, -8), d.size()}, // runs into no access
        {e.data(), address(Pages::good, 0), e.size()},
    };
    errno = 4321;
    EXPECT_EQ(copyFromUser(ranges, std::size(ranges)), 4u);
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(a, first);
    EXPECT_EQ(b, second);
    EXPECT_EQ(c, third);
    EXPECT_EQ(e, std::vector<std::uint8_t>(4, 0xee)) << "a range after the failed one was copied";

    // The good range behind the bad one does not make up for it: the result counts from the start
    // of the array only.
    EXPECT_EQ(copyFromUser(ranges + 4, 2), 0u) << "a bad first range";
    const preload::FromUser null[] = {ranges[0], {e.data(), 0, e.size()}, ranges[5]};
    EXPECT_EQ(copyFromUser(null, std::size(null)), 1u) << "a null address";
    EXPECT_EQ(copyFromUser(ranges, 3), 3u);
    EXPECT_EQ(copyFromUser(ranges, 0), 0u);
    expectSignalsUntouched();
}

// Into the caller: read-only memory stops the copy as no access does.
TEST_P(UserMemory, AVectoredCopyIntoTheCallerStopsAtTheFirstBadRange)
{
    const auto first = pattern(100, 6), second = pattern(pages.size() + 50, 7), third = pattern(8, 8);
    // Marks the target of the last range. Its bytes 0 to 3 lie clear of the other ranges, which
    // begin at 10 and at 200.
    std::fill_n(pages.at(Pages::good, 0), 4, 0xee);
    const auto address = [&](int page, std::ptrdiff_t offset) {
        return reinterpret_cast<std::uintptr_t>(pages.at(page, offset));
    };
    // The read-only page at index 3 stops the copy, so the result is 3 with the empty range
    // counted in. The last range is good and must stay unwritten.
    const preload::ToUser ranges[] = {
        {address(Pages::good, 10), first.data(), first.size()},
        {address(Pages::good, 200), second.data(), second.size()},
        {address(Pages::none, 0), nullptr, 0}, // nothing, to anywhere
        {address(Pages::readOnly, 0), third.data(), third.size()},
        {address(Pages::good, 0), third.data(), 4},
    };
    errno = 4321;
    EXPECT_EQ(copyToUser(ranges, std::size(ranges)), 3u);
    EXPECT_EQ(errno, 4321);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), pages.at(Pages::good, 10)));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), pages.at(Pages::good, 200)));
    EXPECT_EQ(std::count(pages.at(Pages::good, 0), pages.at(Pages::good, 4), 0xee), 4)
        << "a range after the failed one was copied";

    const preload::ToUser null[] = {ranges[0], {0, third.data(), third.size()}, ranges[4]};
    EXPECT_EQ(copyToUser(null, std::size(null)), 1u) << "a null address";
    // The same last range copied alone succeeds, so it was its place behind the bad range that
    // kept it out before.
    EXPECT_EQ(copyToUser(ranges + 4, 1), 1u);
    EXPECT_TRUE(std::equal(third.begin(), third.begin() + 4, pages.at(Pages::good, 0)));
    expectSignalsUntouched();
}

INSTANTIATE_TEST_SUITE_P(Settings, UserMemory, ::testing::ValuesIn(settings),
                         [](const auto &row) { return std::string(row.param.name); });

// The process id is kept: a child that fork() made must copy from its own
// memory, not from its parent's at the same address.
TEST(ProcessId, AForkedChildCopiesItsOwnMemory)
{
    std::array<std::uint8_t, 64> mine{}, got{};
    mine.fill(1);
    // This copy before the fork makes the layer take up the parent's process id, and fills `got`
    // with ones. Without it the child would have nothing stale to use by mistake.
    ASSERT_TRUE(copyFromUser(got.data(), reinterpret_cast<std::uintptr_t>(mine.data()), mine.size()));
    ASSERT_EQ(preload::processId(), getpid());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit statuses: 0 done; 1 the parent's id kept; 2 the parent's bytes copied.
        mine.fill(2);
        // The child leaves by _exit, so that it neither flushes the parent's buffered test output
        // nor runs the parent's exit handlers.
        if (preload::processId() != getpid())
            _exit(1);
        // The child's bytes are twos and the parent's ones at the same address, so a copy from the
        // parent, or none at all, leaves `got` different from `mine`.
        const bool copied = copyFromUser(got.data(), reinterpret_cast<std::uintptr_t>(mine.data()), mine.size());
        _exit(copied && got == mine ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(preload::processId(), getpid()) << "the parent's";
}

// The pipes open in this process, by inode, with their descriptors.
std::vector<std::pair<std::string, int>> pipes()
{
    // Both ends of a pipe carry the same "pipe:[inode]" link, so an end is told apart by the link
    // together with its number.
    std::vector<std::pair<std::string, int>> found;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return found;
    // The listing itself uses a descriptor, which is left out along with the entries "." and "..".
    const int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        // readlinkat writes no terminator, so the buffer is zeroed and its last byte is kept out
        // of the call.
        char link[64] = {};
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own ||
            readlinkat(own, entry->d_name, link, sizeof link - 1) <= 0 || std::strncmp(link, "pipe:", 5) != 0)
            continue;
        found.emplace_back(link, fd);
    }
    closedir(dir);
    return found;
}

// Finds the layer's pipe from outside, by comparing the pipes open before and after a first copy.
class ThePipe : public UserMemory {
protected:
    void SetUp() override
    {
        UserMemory::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be looked for
        // here before going on.
        if (IsSkipped())
            return;
        // The list must be taken before the layer's first copy: a pipe that it had already opened
        // would count among the others and `layers` would stay empty.
        others_ = pipes();
        ASSERT_TRUE(roundTrip());
        layers = newPipes();
        ASSERT_EQ(layers.size(), 2u) << "the layer's pipe, both ends";
    }

    bool roundTrip()
    {
        const auto sent = pattern(64, 9);
        std::array<std::uint8_t, 64> got{};
        std::uint8_t *at = pages.at(Pages::good);
        return copyToUser(reinterpret_cast<std::uintptr_t>(at), sent.data(), sent.size()) &&
               copyFromUser(got.data(), reinterpret_cast<std::uintptr_t>(at), got.size()) &&
               std::equal(got.begin(), got.end(), sent.begin());
    }

    // The pipes opened since the first copy: the layer's, unless the test made one.
    std::vector<std::pair<std::string, int>> newPipes() const
    {
        std::vector<std::pair<std::string, int>> found;
        // Link and number must both match, so an old number that now holds another pipe counts as
        // new.
        for (const auto &end : pipes())
            if (std::find(others_.begin(), others_.end(), end) == others_.end())
                found.push_back(end);
        return found;
    }

    std::vector<std::pair<std::string, int>> layers;

private:
    std::vector<std::pair<std::string, int>> others_;  // the ends of standard output's pipe, say
};

TEST_P(ThePipe, IsCloseOnExec)
{
    for (const auto &[inode, fd] : layers)
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "descriptor " << fd;
}

TEST_P(ThePipe, NumbersTheProgramTookStayTheProgramsAndNoByteReachesThem)
{
    int mine[2];
    ASSERT_EQ(pipe2(mine, O_NONBLOCK), 0);  // a layer that used it must not block
    // The program closes the layer's descriptors and puts its own pipe there.
    for (const auto &[inode, fd] : layers)
        ASSERT_EQ(dup2(fd == layers[0].second ? mine[0] : mine[1], fd), fd);
    // Taken after the replacement, so the program's own pipe is in the set under its old and new
    // numbers. What turns up later with another inode was opened by the copies.
    std::set<std::string> before;
    for (const auto &[inode, fd] : newPipes())
        before.insert(inode);

    // The layer's kept numbers now lead to a foreign pipe, so it has to notice that before
    // writing; the failed copy after it must leave nothing there either.
    EXPECT_TRUE(roundTrip());
    std::uint8_t bad[8];
    EXPECT_FALSE(copyFromUser(bad, reinterpret_cast<std::uintptr_t>(pages.at(Pages::none)), sizeof bad));
    for (int fd : {mine[0], layers[0].second, layers[1].second}) {
        int pending = -1;
        // Only the ends that can be read are asked for pending bytes.
        if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
            continue;
        EXPECT_EQ(ioctl(fd, FIONREAD, &pending), 0) << "descriptor " << fd << " was closed";
        EXPECT_EQ(pending, 0) << "bytes in the program's pipe at " << fd;
    }
    for (const auto &[inode, fd] : layers)
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the program's descriptor " << fd << " was closed";
    // Both ends of one new pipe share an inode that `before` lacks, which makes two.
    int fresh = 0;
    for (const auto &[inode, fd] : newPipes())
        fresh += before.count(inode) == 0;
    EXPECT_EQ(fresh, 2) << "a new pipe of the layer's own";
}

TEST_P(ThePipe, ForkedChildCopiesThroughAPipeOfItsOwn)
{
    const std::string parents = layers[0].first;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit statuses: 0 done; 1 a copy failed; 2 the parent's pipe still used or still open.
        if (!roundTrip())
            _exit(1);
        // others_ was inherited through the fork, so this lists what the layer has open in the
        // child. It must be exactly two ends, and neither may be the parent's, whose bytes would
        // otherwise mix with the child's.
        const auto own = newPipes();
        for (const auto &[inode, fd] : own)
            if (inode == parents)
                _exit(2);
        _exit(own.size() == 2 ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(roundTrip()) << "the parent's copies after the child's";
    // Links and numbers are both compared, so a pipe reopened in the parent would be noticed even
    // at the same descriptors.
    EXPECT_EQ(newPipes(), layers) << "the parent keeps its pipe";
}

// The two pipe settings under the program's handler, one for each error that process_vm_* can be
// refused with.
const Setting pipeSettings[] = {settings[2], settings[4]};

INSTANTIATE_TEST_SUITE_P(Settings, ThePipe, ::testing::ValuesIn(pipeSettings),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
