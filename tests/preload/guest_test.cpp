// The guest core, with the interposer in this executable telling it of the
// host's closes and dups as it does in a host.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "guest.hpp"

namespace {

std::string tmp(const std::string &name)
{
    const std::string dir = TARVISH_TEST_TMPDIR;
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/guest." + std::to_string(::getpid()) + "." + name;
    ::unlink(path.c_str());
    return path;
}

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

// How the host frees a number of the layer's, one row each.
struct Freeing {
    const char *how;
    std::function<void(int)> free;
    bool hostHasIt; // the host holds a file at the number afterwards
};

TEST(GuestDescriptor, IsNoLongerTheLayersOnceTheHostFreesOrTakesItsNumber)
{
    const Freeing rows[] = {
        {"close", [](int fd) { ::close(fd); }, false},
        {"dup2 over it", [](int fd) { const int f = openNull(); ::dup2(f, fd); ::close(f); }, true},
        {"dup3 over it", [](int fd) { const int f = openNull(); ::dup3(f, fd, O_CLOEXEC); ::close(f); }, true},
        {"close_range over it", [](int fd) { ::close_range(static_cast<unsigned>(fd), ~0u, 0); }, false},
        {"closefrom", [](int fd) { ::closefrom(fd); }, false},
        // The system call no layer sees, then an open that hands the host the number.
        {"a close unseen, then the host's open",
         [](int fd) { ::syscall(SYS_close, fd); ASSERT_EQ(openNull(), fd); }, true},
    };
    for (const Freeing &row : rows) {
        SCOPED_TRACE(row.how);
        guest::Descriptor d;
        const int fd = openNull();
        ASSERT_TRUE(d.keep(fd));
        EXPECT_EQ(d.get(), fd);
        row.free(fd);
        EXPECT_EQ(d.get(), -1);
        d.close(); // never the host's number
        EXPECT_EQ(isOpen(fd), row.hostHasIt);
        ::close(fd);
    }
}

TEST(GuestDescriptor, ACloseRangeWithCloexecOrThatFailsLeavesItTheLayers)
{
    guest::Descriptor d;
    const int fd = openNull();
    ASSERT_TRUE(d.keep(fd));
    ::close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), CLOSE_RANGE_CLOEXEC);
    EXPECT_EQ(d.get(), fd);
    EXPECT_NE(::close_range(static_cast<unsigned>(fd) + 1, static_cast<unsigned>(fd), 0), 0);
    EXPECT_EQ(d.get(), fd);
    d.close();
    EXPECT_FALSE(isOpen(fd));
}

// A forked child's copy is the child's to close; the parent's stays.
TEST(GuestDescriptor, AForkedChildClosesItsCopyAndOpensItsOwn)
{
    guest::Descriptor d;
    const int fd = openNull();
    ASSERT_TRUE(d.keep(fd));
    const pid_t pid = ::fork();
    if (pid == 0)
        _exit(d.get() == -1 && !isOpen(fd) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(d.get(), fd);
    d.close();
}

// A vfork child shares its parent's memory: its closes change nothing of the parent's.
TEST(GuestDescriptor, AVforkChildsClosesLeaveTheParentsAsTheyWere)
{
    guest::Descriptor d;
    const int fd = openNull();
    ASSERT_TRUE(d.keep(fd));
    const pid_t pid = ::vfork();
    if (pid == 0) {
        ::close_range(3, ~0u, 0);
        _exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(d.get(), fd);
    EXPECT_TRUE(isOpen(fd));
    d.close();
}

// A fork while another thread is in the set-up: the child runs it again.
TEST(GuestOnce, AForkDuringTheSetUpLeavesTheChildFreeToRunIt)
{
    static guest::Once once;
    static std::atomic<bool> inside{false}, letGo{false};
    std::thread setter([] {
        once.run([] {
            inside = true;
            while (!letGo)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!inside)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);
        letGo = true; // the child's copy: the parent's thread is not here to see it
        bool ran = false;
        once.run([&] { ran = true; });
        _exit(ran && once.finished() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    letGo = true;
    setter.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Standard error a pipe without a reader, or a full one: no signal, no wait, errno kept.
TEST(GuestSay, NeitherRaisesSIGPIPENorWaitsAndKeepsErrno)
{
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "a full pipe" : "a pipe without a reader");
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        if (full) {
            ::fcntl(p[1], F_SETFL, O_NONBLOCK);
            char chunk[4096] = {};
            while (::write(p[1], chunk, sizeof chunk) > 0) {
            }
            ::fcntl(p[1], F_SETFL, 0);
        } else {
            ::close(p[0]);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(5);
            ::dup2(p[1], 2);
            const unsigned long before = guest::linesDropped();
            errno = EDOM;
            guest::say("test: ", "a line");
            _exit(errno == EDOM && guest::linesDropped() == before + 1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ::close(p[1]);
        if (full)
            ::close(p[0]);
    }
}

TEST(GuestOpen, MakesANewFileExclusivelyWithItsModeAndNeverWaitsForAFifo)
{
    const std::string file = tmp("new");
    const guest::Opened made = guest::open(file.c_str(), O_WRONLY | O_APPEND, true, 0600, guest::regular);
    ASSERT_GE(made.fd, 0) << made.why;
    EXPECT_TRUE(made.created);
    EXPECT_EQ(made.st.st_mode & 07777, 0600u);
    EXPECT_EQ(::fcntl(made.fd, F_GETFD), FD_CLOEXEC);
    ::close(made.fd);
    const guest::Opened again = guest::open(file.c_str(), O_WRONLY | O_APPEND, true, 0600, guest::regular);
    EXPECT_FALSE(again.created);
    ::close(again.fd);

    const std::string fifo = tmp("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const guest::Opened waiting = guest::open(fifo.c_str(), O_WRONLY, true, 0600, guest::regular | guest::fifo);
    EXPECT_EQ(waiting.fd, -1);
    EXPECT_TRUE(waiting.noReader);
    const guest::Opened refused = guest::open(fifo.c_str(), O_WRONLY, true, 0600, guest::regular);
    EXPECT_EQ(refused.fd, -1);
    EXPECT_STREQ(refused.why, "not a regular file, not used");

    const std::string link = tmp("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const guest::Opened companion =
        guest::open(link.c_str(), O_RDWR, true, 0600, guest::regular | guest::noLink);
    EXPECT_EQ(companion.fd, -1);
    EXPECT_STREQ(companion.why, "a symbolic link, not followed");
    for (const std::string &p : {file, fifo, link})
        ::unlink(p.c_str());
}

// The lock is readable by the guarded file's writers alone, and waited for within the bound.
TEST(GuestLock, IsTheWritersAloneAndWaitedForWithinTheBound)
{
    const std::string guarded = tmp("guarded"), lock = guarded + ".lock";
    ASSERT_EQ(::close(::open(guarded.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    ::chmod(guarded.c_str(), 0644);
    struct stat st;
    ASSERT_EQ(::stat(guarded.c_str(), &st), 0);
    ASSERT_EQ(::close(::open(lock.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    ::chmod(lock.c_str(), 0644); // as an older simulator left it: any reader could lock it
    int error = 0;
    const char *why = nullptr;
    const int fd = guest::openLock(lock.c_str(), &st, error, why);
    ASSERT_GE(fd, 0) << why;
    struct stat ls;
    ASSERT_EQ(::stat(lock.c_str(), &ls), 0);
    EXPECT_EQ(ls.st_mode & 07777, 0600u) << "narrowed to the guarded file's one writer";

    const pid_t pid = ::fork();
    if (pid == 0) {
        int e = 0;
        const char *w = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const int other = guest::openLock(lock.c_str(), &st, e, w);
        const auto waited = std::chrono::steady_clock::now() - start;
        _exit(other < 0 && e == ETIMEDOUT && waited >= std::chrono::milliseconds(guest::lockWaitMs) &&
                      waited < std::chrono::milliseconds(guest::lockWaitMs + 2000)
                  ? 0
                  : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ::close(fd);
    ::unlink(lock.c_str());
    ::unlink(guarded.c_str());
}

// In a directory others may write, a lock that others could have opened before it was narrowed is
// refused and left as it is: their descriptor would keep the lock.
TEST(GuestLock, OneOthersCouldHaveOpenedInASharedDirectoryIsRefused)
{
    const std::string dir = tmp("shared");
    ::rmdir(dir.c_str());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string guarded = dir + "/guarded", lock = guarded + ".lock";
    ASSERT_EQ(::close(::open(guarded.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    ::chmod(guarded.c_str(), 0644);
    struct stat st;
    ASSERT_EQ(::stat(guarded.c_str(), &st), 0);
    ASSERT_EQ(::close(::open(lock.c_str(), O_WRONLY | O_CREAT, 0666)), 0);
    ::chmod(lock.c_str(), 0666);
    struct stat before;
    ASSERT_EQ(::stat(lock.c_str(), &before), 0);
    const int holder = ::open(lock.c_str(), O_RDONLY); // opened while it was open to all
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    int error = 0;
    const char *why = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int fd = guest::openLock(lock.c_str(), &st, error, why);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, EPERM);
    EXPECT_NE(why, nullptr);
    EXPECT_LT(waited, std::chrono::milliseconds(guest::lockWaitMs)) << "refused, not waited for";
    struct stat after;
    ASSERT_EQ(::stat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "left as it was";
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (fd >= 0)
        ::close(fd);
    ::close(holder);
    ::unlink(lock.c_str());
    ::unlink(guarded.c_str());
    ::rmdir(dir.c_str());
}

} // namespace
