// The kernel checks the range, as a driver's copy from user space does: no
// signal is raised, so this layer installs no handler and depends on none
// (a handler of the program's own, or SIGSEGV blocked, makes no difference).
//
// process_vm_readv/writev on the process itself, one system call per copy
// (several ranges of a vectored copy in one).
// Where those are refused (EPERM from a seccomp filter, ENOSYS from an old
// kernel or an emulator), a pipe carries the bytes instead: write() of the
// source into it, read() out into the destination, and either fails with
// EFAULT, or falls short, on memory it cannot reach. The pipe is this
// layer's own, close-on-exec and non-blocking, made at the first such copy;
// before each use both ends are checked to be still that pipe, and this
// process's, since the program may close or reuse any number, and a forked
// child must not share its parent's.
#include "user_memory.hpp"

#include "guest.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace preload {
namespace {

std::atomic<bool> byPipe{false};

// The pipe's lock is reset in a child that fork() made.
pthread_once_t forkWatched = PTHREAD_ONCE_INIT;

// Taken only around the pipe's own calls, never while waiting on anything
// else; a child, alone in its process, starts with it free whatever its
// parent's other threads held.
pthread_mutex_t pipeLock = PTHREAD_MUTEX_INITIALIZER;

void inChild()
{
    pipeLock = PTHREAD_MUTEX_INITIALIZER;
}

void watchForks()
{
    pthread_atfork(nullptr, nullptr, inChild);
}

// The most ranges of one system call.
constexpr std::size_t vectorMax = 8;

// -1 where the kernel refuses the call itself rather than a range; otherwise
// the bytes copied, in order, before the first that could not be.
ssize_t byProcessVm(struct iovec *local, struct iovec *remote, std::size_t count, bool toUser)
{
    const auto n = static_cast<unsigned long>(count);
    const ssize_t done = toUser ? process_vm_writev(processId(), local, n, remote, n, 0)
                                : process_vm_readv(processId(), local, n, remote, n, 0);
    if (done < 0 && (errno == EPERM || errno == ENOSYS))
        return -1;
    return done < 0 ? 0 : done;
}

struct Pipe {
    int read = -1, write = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t owner = 0;
};

constinit Pipe pipe_;

bool isOurs(int fd, const Pipe &p)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == p.dev && st.st_ino == p.ino;
}

bool ready(Pipe &p)
{
    const pid_t self = getpid();
    const bool readOurs = isOurs(p.read, p), writeOurs = isOurs(p.write, p);
    if (readOurs && writeOurs && p.owner == self)
        return true;
    // An end inherited from the parent is this process's copy, to close; a
    // number the program took over stays the program's.
    if (readOurs)
        ::close(p.read);
    if (writeOurs)
        ::close(p.write);
    p = Pipe{};
    int fds[2];
    struct stat st;
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    if (fstat(fds[0], &st) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    p = Pipe{fds[0], fds[1], st.st_dev, st.st_ino, self};
    return true;
}

// PIPE_BUF: a write of this size into the empty pipe goes in whole, or not at all.
constexpr std::size_t chunk = 4096;

bool throughPipe(void *to, const void *from, std::size_t n)
{
    pthread_once(&forkWatched, watchForks);
    pthread_mutex_lock(&pipeLock);
    bool ok = ready(pipe_);
    for (std::size_t at = 0; ok && at < n; at += chunk) {
        const std::size_t k = std::min(chunk, n - at);
        ok = write(pipe_.write, static_cast<const char *>(from) + at, k) == static_cast<ssize_t>(k) &&
             read(pipe_.read, static_cast<char *>(to) + at, k) == static_cast<ssize_t>(k);
    }
    if (!ok && pipe_.read >= 0) {
        // What a short copy left in the pipe must not reach the next one.
        char rest[256];
        while (read(pipe_.read, rest, sizeof rest) > 0) {
        }
    }
    pthread_mutex_unlock(&pipeLock);
    return ok;
}

bool guardedCopy(void *to, const void *from, std::size_t n, bool toUser)
{
    if (n == 0)
        return true;
    const int saved = errno;
    int done = -1;
    if (!byPipe.load(std::memory_order_relaxed)) {
        struct iovec local{toUser ? const_cast<void *>(from) : to, n};
        struct iovec remote{toUser ? to : const_cast<void *>(from), n};
        const ssize_t copied = byProcessVm(&local, &remote, 1, toUser);
        if (copied < 0)
            byPipe.store(true, std::memory_order_relaxed);
        else
            done = copied == static_cast<ssize_t>(n);
    }
    if (done < 0)
        done = throughPipe(to, from, n);
    errno = saved;
    return done == 1;
}

} // namespace

// The guest core's: recorded at load and in every fork's child by a handler
// registered then, so that no fork, from any thread at any moment, leaves a
// child with its parent's id (the copies would reach the parent).
pid_t processId()
{
    return guest::processId();
}

bool copyFromUser(void *to, std::uintptr_t from, std::size_t n)
{
    if (from == 0 && n > 0)
        return false;
    return guardedCopy(to, reinterpret_cast<const void *>(from), n, false);
}

bool copyToUser(std::uintptr_t to, const void *from, std::size_t n)
{
    if (to == 0 && n > 0)
        return false;
    return guardedCopy(reinterpret_cast<void *>(to), from, n, true);
}

namespace {

void *local(const FromUser &r) { return r.to; }
void *local(const ToUser &r) { return const_cast<void *>(r.from); }
std::uintptr_t user(const FromUser &r) { return r.from; }
std::uintptr_t user(const ToUser &r) { return r.to; }
bool copyOne(const FromUser &r) { return copyFromUser(r.to, r.from, r.n); }
bool copyOne(const ToUser &r) { return copyToUser(r.to, r.from, r.n); }

template <class Range>
std::size_t copyVector(const Range *ranges, std::size_t count, bool toUser)
{
    const int saved = errno;
    std::size_t whole = 0;
    if (!byPipe.load(std::memory_order_relaxed)) {
        // The ranges up to a null address, which fails as a single copy does;
        // any past vectorMax one by one below.
        struct iovec locals[vectorMax], remotes[vectorMax];
        std::size_t k = 0;
        for (; k < count && k < vectorMax && !(user(ranges[k]) == 0 && ranges[k].n > 0); ++k) {
            locals[k] = {local(ranges[k]), ranges[k].n};
            remotes[k] = {reinterpret_cast<void *>(user(ranges[k])), ranges[k].n};
        }
        const ssize_t copied = byProcessVm(locals, remotes, k, toUser);
        if (copied < 0) {
            byPipe.store(true, std::memory_order_relaxed);
        } else {
            auto left = static_cast<std::size_t>(copied);
            while (whole < k && ranges[whole].n <= left)
                left -= ranges[whole++].n;
            if (whole < k || k == count) {
                errno = saved;
                return whole;
            }
        }
    }
    while (whole < count && copyOne(ranges[whole]))
        ++whole;
    errno = saved;
    return whole;
}

} // namespace

std::size_t copyFromUser(const FromUser *ranges, std::size_t count)
{
    return copyVector(ranges, count, false);
}

std::size_t copyToUser(const ToUser *ranges, std::size_t count)
{
    return copyVector(ranges, count, true);
}

} // namespace preload
