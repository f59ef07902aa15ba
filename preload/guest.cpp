#include "guest.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace guest {
namespace {

// Keeps errno as it was, whatever the scope did.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;

private:
    int saved_;
};

std::atomic<pid_t> pid{0};

/* Locks fork() waits for */

// The locks fork() waits for, in the order they were first taken. A lock is
// entered here under `registry`, which fork() holds from before it takes
// them until after: a lock first taken while a fork is under way is
// entered (and then taken) only after it, never held across it unseen.
constexpr int locksMost = 16;
Lock *locks[locksMost] = {};
int lockCount = 0;
pthread_mutex_t registry = PTHREAD_MUTEX_INITIALIZER;

} // namespace

// In registration order, before fork(); given back in reverse after it.
void forkPrepare()
{
    pthread_mutex_lock(&registry);
    for (int i = 0; i < lockCount; ++i)
        pthread_mutex_lock(&locks[i]->mutex_);
}

void forkParent()
{
    for (int i = lockCount - 1; i >= 0; --i)
        pthread_mutex_unlock(&locks[i]->mutex_);
    pthread_mutex_unlock(&registry);
}

// The child's one thread is not the one that locked them: made anew, not unlocked.
void forkChild()
{
    pid.store(getpid(), std::memory_order_relaxed);
    for (int i = 0; i < lockCount; ++i)
        locks[i]->mutex_ = PTHREAD_MUTEX_INITIALIZER;
    registry = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// The one thing done at load: a vfork() child must find its parent's id
// here, never its own, and every fork's child its own.
__attribute__((constructor)) void atLoad()
{
    const KeepErrno keep;
    pid.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(forkPrepare, forkParent, forkChild);
}

} // namespace

pid_t processId()
{
    pid_t known = pid.load(std::memory_order_relaxed);
    if (!known) { // a program that calls in before the loader ran the constructors
        const KeepErrno keep;
        known = getpid();
        pid.store(known, std::memory_order_relaxed);
    }
    return known;
}

bool borrowed()
{
    const KeepErrno keep;
    return getpid() != processId();
}

void Once::slow(void (*fn)(void *), void *arg)
{
    for (;;) {
        int s = state_.load(std::memory_order_acquire);
        if (s == done)
            return;
        const int self = processId();
        // Not begun, or begun in a parent whose thread is not in this process.
        if (s != self) {
            if (state_.compare_exchange_weak(s, self, std::memory_order_acq_rel)) {
                fn(arg);
                state_.store(done, std::memory_order_release);
                return;
            }
            continue;
        }
        const KeepErrno keep;
        sched_yield(); // another thread of this process is setting up
    }
}

void Lock::lock()
{
    if (!registered_.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&registry);
        if (!registered_.load(std::memory_order_relaxed) && lockCount < locksMost) {
            locks[lockCount++] = this;
            registered_.store(true, std::memory_order_release);
        }
        pthread_mutex_unlock(&registry);
    }
    pthread_mutex_lock(&mutex_);
}

/* The layers' own descriptors */

namespace {

// A slot holds the number, -1 when free or gone, or -(fd + 2) while the
// host's call that may free it runs. `owner`: the process that opened it.
struct Slot {
    std::atomic<int> fd{-1};
    std::atomic<pid_t> owner{0};
    std::atomic<bool> used{false};
};
constexpr int slotCount = 32;
static_assert(slotCount <= 8 * sizeof(Taken));
Slot slots[slotCount];

bool inRange(int fd, unsigned first, unsigned last)
{
    return fd >= 0 && static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last;
}

} // namespace

bool Descriptor::keep(int fd)
{
    for (int i = 0; i < slotCount && !slot_; ++i)
        if (!slots[i].used.exchange(true, std::memory_order_acq_rel))
            slot_ = i + 1;
    if (!slot_) {
        const KeepErrno keep;
        ::close(fd);
        return false;
    }
    slots[slot_ - 1].owner.store(processId(), std::memory_order_relaxed);
    slots[slot_ - 1].fd.store(fd, std::memory_order_release);
    return true;
}

int Descriptor::get()
{
    if (!slot_)
        return -1;
    Slot &s = slots[slot_ - 1];
    const int fd = s.fd.load(std::memory_order_acquire);
    if (fd < 0)
        return -1;
    if (s.owner.load(std::memory_order_relaxed) == processId())
        return fd;
    // A fork's child's copy of its parent's descriptor: the child opens its own.
    close();
    return -1;
}

void Descriptor::close()
{
    if (!slot_)
        return;
    Slot &s = slots[slot_ - 1];
    int fd = s.fd.load(std::memory_order_acquire);
    if (fd >= 0 && s.fd.compare_exchange_strong(fd, -1, std::memory_order_acq_rel)) {
        const KeepErrno keep;
        ::close(fd);
    }
}

Taken hostFrees(unsigned first, unsigned last)
{
    bool any = false;
    for (const Slot &s : slots)
        any |= inRange(s.fd.load(std::memory_order_acquire), first, last);
    if (!any || borrowed())
        return 0;
    Taken taken = 0;
    for (int i = 0; i < slotCount; ++i) {
        int fd = slots[i].fd.load(std::memory_order_acquire);
        if (inRange(fd, first, last) && slots[i].fd.compare_exchange_strong(fd, -(fd + 2), std::memory_order_acq_rel))
            taken |= Taken{1} << i;
    }
    return taken;
}

void restore(Taken taken)
{
    for (int i = 0; i < slotCount; ++i)
        if (taken & (Taken{1} << i)) {
            int held = slots[i].fd.load(std::memory_order_acquire);
            if (held <= -2)
                slots[i].fd.compare_exchange_strong(held, -held - 2, std::memory_order_acq_rel);
        }
}

void hostGot(int fd)
{
    if (fd < 0)
        return;
    bool any = false;
    for (const Slot &s : slots)
        any |= s.fd.load(std::memory_order_acquire) == fd;
    if (!any || borrowed())
        return;
    for (Slot &s : slots) {
        int held = fd;
        s.fd.compare_exchange_strong(held, -1, std::memory_order_acq_rel); // the host's number now: never closed
    }
}

/* Lines */

namespace {

constexpr int standardError = 2;
// A line begun on a pipe is finished within this wait: a fragment left in
// the pipe would spoil the line after it.
constexpr int finishMs = 100;

long msUntil(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

// SIGPIPE kept from the program around a write to a pipe: blocked in this
// thread, and the one the write raised taken back, unless one was pending
// already (then it is the program's, and the write's merges into it). No
// handler: the program's disposition stays as it is.
class PipeSignal {
public:
    explicit PipeSignal(bool active) : active_(active)
    {
        if (!active_)
            return;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        // Unblocked before, any SIGPIPE for this thread would have been delivered.
        sigset_t pending;
        pendingBefore_ = sigismember(&old_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    }
    ~PipeSignal()
    {
        if (active_)
            pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignal(const PipeSignal &) = delete;
    PipeSignal &operator=(const PipeSignal &) = delete;

    // After a write failed with EPIPE.
    void raised()
    {
        if (!active_ || pendingBefore_)
            return;
        const timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }

private:
    bool active_;
    bool pendingBefore_ = false;
    sigset_t pipe_, old_;
};

// A line longer than PIPE_BUF goes into a pipe only where the pipe has room
// for all of it now, so that a reader that does not read leaves no line
// cut. The page the reader is in may hold up to PIPE_BUF bytes already
// read, and the last page's unused end another. Unknown: tried.
bool roomFor(int fd, std::size_t n)
{
    int queued = 0;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size < 0 || ioctl(fd, FIONREAD, &queued) != 0)
        return true;
    return size - queued >= 0 && static_cast<std::size_t>(size - queued) >= n + 2 * PIPE_BUF;
}

Written outcome(std::size_t done, std::size_t n)
{
    return done == n ? Written::Whole : done == 0 ? Written::Lost : Written::Cut;
}

// A pipe, a FIFO, a socket or a terminal. Nothing is waited for before the
// line begins; once part of it is in, the rest is waited for within
// finishMs. `own`: the layer's descriptor, O_NONBLOCK; otherwise the
// program's, blocking: each piece goes only when poll() says it can.
Written toStream(int fd, const char *p, std::size_t n, bool own, bool fifo, bool &readerGone)
{
    PipeSignal signal(true); // a socket raises SIGPIPE too
    if (fifo && n > PIPE_BUF && !roomFor(fd, n))
        return Written::Lost;
    std::size_t done = 0;
    timespec deadline{};
    while (done < n) {
        if (!own || done > 0) {
            const long wait = done > 0 ? msUntil(deadline) : 0;
            if (wait < 0)
                break;
            pollfd pfd{fd, POLLOUT, 0};
            const int ready = poll(&pfd, 1, static_cast<int>(wait));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
        }
        // On the program's descriptor, PIPE_BUF bytes at most, which a pipe
        // that polls writable takes without blocking; the odd bytes first,
        // into the last page, as the kernel lays out one long write.
        const std::size_t rest = n - done;
        const std::size_t piece = own || rest <= PIPE_BUF ? rest : rest % PIPE_BUF ? rest % PIPE_BUF : PIPE_BUF;
        const ssize_t k = ::write(fd, p + done, piece);
        if (k > 0) {
            if (done == 0) {
                clock_gettime(CLOCK_MONOTONIC, &deadline);
                deadline.tv_sec += finishMs / 1000;
                deadline.tv_nsec += (finishMs % 1000) * 1000000L;
            }
            done += static_cast<std::size_t>(k);
        } else if (k < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && done > 0))) {
            continue;
        } else {
            if (k < 0 && errno == EPIPE) {
                readerGone = true;
                signal.raised();
            }
            break;
        }
    }
    return outcome(done, n);
}

Written toFile(int fd, const char *p, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t k = ::write(fd, p + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break; // a full disk: the exchange goes on regardless
        done += static_cast<std::size_t>(k);
    }
    return outcome(done, n);
}

std::atomic<unsigned long> dropped{0};

} // namespace

Written writeTo(int fd, mode_t mode, const char *p, std::size_t n, bool own, bool &readerGone)
{
    const KeepErrno keep;
    if (S_ISREG(mode) || S_ISBLK(mode))
        return toFile(fd, p, n);
    return toStream(fd, p, n, own, S_ISFIFO(mode), readerGone);
}

Written writeStandardError(const char *p, std::size_t n)
{
    const KeepErrno keep;
    struct stat st;
    if (fstat(standardError, &st) != 0)
        return Written::Lost;
    bool readerGone = false;
    return writeTo(standardError, st.st_mode, p, n, false, readerGone);
}

void say(const char *prefix, const char *a, const char *b, const char *c, const char *d, const char *e)
{
    constexpr std::size_t most = 2048;
    char line[most + 8];
    std::size_t n = 0;
    bool cut = false;
    for (const char *part : {prefix, a, b, c, d, e})
        for (const char *q = part ? part : ""; *q && !cut; ++q) {
            const auto ch = static_cast<unsigned char>(*q);
            if (n + 4 > most) {
                cut = true;
                break;
            }
            if (ch < 0x20 || ch == 0x7f) {
                static const char digits[] = "0123456789abcdef";
                line[n++] = '\\';
                line[n++] = 'x';
                line[n++] = digits[ch >> 4];
                line[n++] = digits[ch & 15];
            } else {
                line[n++] = static_cast<char>(ch);
            }
        }
    if (cut) {
        std::memcpy(line + n, "...", 3);
        n += 3;
    }
    line[n++] = '\n';
    if (writeStandardError(line, n) != Written::Whole)
        dropped.fetch_add(1, std::memory_order_relaxed);
}

unsigned long linesDropped()
{
    return dropped.load(std::memory_order_relaxed);
}

/* Opening */

bool sharedDirectory(const char *path)
{
    const KeepErrno keep;
    char dir[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(dir, ".");
    } else if (slash == path) {
        std::strcpy(dir, "/");
    } else {
        const auto n = static_cast<std::size_t>(slash - path);
        if (n >= sizeof dir)
            return true; // cannot look: taken as the worst
        std::memcpy(dir, path, n);
        dir[n] = 0;
    }
    struct stat st;
    if (::stat(dir, &st) != 0)
        return false; // the open fails in turn
    const uid_t me = geteuid();
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != me && st.st_uid != 0);
}

Opened open(const char *path, int access, bool create, mode_t mode, unsigned kinds)
{
    const KeepErrno keep;
    Opened o;
    const bool shared = sharedDirectory(path);
    const bool follow = !shared && !(kinds & noLink);
    const int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const auto failed = [&](int error, const char *why) {
        o.error = error;
        o.why = why ? why : std::strerror(error);
        if (o.fd >= 0)
            ::close(o.fd);
        o.fd = -1;
        return o;
    };
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        fd = ::open(path, flags);
        if (fd >= 0 || errno != ENOENT || !create)
            break;
        fd = ::open(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            o.created = true;
        } else if (errno == EEXIST && follow) {
            fd = ::open(path, flags | O_CREAT, mode); // a link the caller made, to a file not made yet
        } else if (errno != EEXIST) {
            break;
        }
        // In a shared directory a name that appeared meanwhile is looked at again, never followed.
    }
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        const bool regularOnly = kinds == (kinds & (regular | noLink | anyOwner));
        if (error == ELOOP && !follow)
            return failed(error, (kinds & noLink) ? "a symbolic link, not followed"
                                                  : "a symbolic link in a directory others may write, not followed");
        if (error == EISDIR)
            return failed(error, regularOnly ? "not a regular file, not used" : "a directory, not used");
        if (error == ENXIO && ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
            if (!(kinds & fifo))
                return failed(EINVAL, "not a regular file, not used");
            o.noReader = true;
            return failed(error, "a FIFO without a reader");
        }
        return failed(error, nullptr);
    }
    o.fd = fd;
    if (::fstat(fd, &o.st) != 0)
        return failed(errno, nullptr);
    const mode_t type = o.st.st_mode & S_IFMT;
    if (S_ISDIR(o.st.st_mode))
        return failed(EISDIR, "not a regular file, not used");
    if (type == S_IFREG ? !(kinds & regular) : type == S_IFIFO ? !(kinds & fifo) : type == S_IFCHR ? !(kinds & charDevice) : true)
        return failed(EINVAL, kinds == (kinds & (regular | noLink | anyOwner)) ? "not a regular file, not used"
                              : type == S_IFIFO                                  ? "a FIFO, not used"
                              : type == S_IFCHR || type == S_IFBLK               ? "a device, not used"
                                                                                 : "not a regular file, not used");
    if (shared && !o.created && !(kinds & anyOwner)) {
        if (o.st.st_uid != geteuid())
            return failed(EPERM, "another user's file in a directory others may write, not used");
        if (type == S_IFREG && (o.st.st_mode & (S_IWGRP | S_IWOTH)))
            return failed(EPERM, "a file others may write, in a directory others may write, not used");
    }
    return o;
}

/* Locks between processes */

int lockExclusive(int fd)
{
    const KeepErrno keep;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += lockWaitMs / 1000;
    deadline.tv_nsec += (lockWaitMs % 1000) * 1000000L;
    long pauseUs = 500;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        const long long leftUs = (deadline.tv_sec - at.tv_sec) * 1000000LL + (deadline.tv_nsec - at.tv_nsec) / 1000;
        if (leftUs <= 0)
            return ETIMEDOUT;
        const long us = pauseUs < leftUs ? pauseUs : static_cast<long>(leftUs);
        const timespec pause{0, us * 1000};
        nanosleep(&pause, nullptr);
        pauseUs = pauseUs * 2 > 50000 ? 50000 : pauseUs * 2;
    }
}

int openLock(const char *name, const struct stat *guarded, int &error, const char *&why)
{
    const KeepErrno keep;
    const mode_t writers = guarded ? guarded->st_mode & 0222 : 0200;
    const mode_t want = writers | writers << 1;
    const uid_t me = geteuid();
    const uid_t uid = guarded ? guarded->st_uid : me;
    const gid_t gid = guarded ? guarded->st_gid : getegid();
    Opened o = open(name, O_RDWR, true, want, regular | noLink | anyOwner);
    if (o.fd < 0) {
        error = o.error;
        why = o.why;
        return -1;
    }
    const bool right = o.st.st_uid == uid && o.st.st_gid == gid && (o.st.st_mode & 07777) == want;
    if (!right && !o.created && sharedDirectory(name) &&
        ((o.st.st_uid != uid && o.st.st_uid != me && o.st.st_uid != 0) || (o.st.st_mode & 0006 & ~want))) {
        // Planted, or open to everyone: whoever opened it before it is narrowed keeps a descriptor
        // that can hold the lock. (A group's access left from a wider FILE is narrowed as elsewhere.)
        error = EPERM;
        why = "a lock file another user made or could have opened, in a directory others may write, not used: remove it";
        ::close(o.fd);
        return -1;
    }
    if (!right && (o.created || o.st.st_uid == me || me == 0)) {
        // Owned as the guarded file is (a change of owner where this process may), then the mode.
        if ((o.st.st_uid != uid || o.st.st_gid != gid) && ::fchown(o.fd, uid, gid) != 0) {
            // Where it may not (not root), the owner is left, and only the mode made right.
        }
        struct stat now;
        if (::fchmod(o.fd, want) != 0 || ::fstat(o.fd, &now) != 0 || (now.st_mode & 07777) != want ||
            (me == 0 && (now.st_uid != uid || now.st_gid != gid))) {
            error = EPERM;
            why = "cannot make it the guarded file's owner's, and readable by its writers alone, not used";
            ::close(o.fd);
            return -1;
        }
    } else if (!right && (o.st.st_mode & 0666 & ~want)) {
        error = EPERM;
        why = "another user's lock that those who may not write the file could take, not used";
        ::close(o.fd);
        return -1;
    }
    if (const int e = lockExclusive(o.fd)) {
        error = e;
        why = e == ETIMEDOUT ? "held by another process for more than 5 s: not waited for longer"
                             : std::strerror(e);
        ::close(o.fd);
        return -1;
    }
    return o.fd;
}

} // namespace guest
