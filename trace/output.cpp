// The trace file is the trace's own descriptor, opened O_NONBLOCK (a FIFO
// then never blocks the program, neither in the open nor in a write) and
// close-on-exec; it is checked to be still that file (device and inode)
// before every line, since the program may close any number and open its
// own files under it, and opened again when it is not. Standard error is
// the program's: its flags are left alone, and a write to it that could
// block (a pipe, a terminal) goes only where poll() says it can go at once.
#include "output.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace trace {
namespace {

constexpr int standardError = 2;
// A line begun on a pipe is finished within this wait: a fragment left in
// the pipe would spoil the line after it.
constexpr int finishMs = 100;
// A FIFO without a reader, or a file that cannot be opened again, is tried
// again at the first line after this pause.
constexpr long retrySeconds = 1;

long msUntil(const std::timespec &deadline)
{
    std::timespec now;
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
        const std::timespec zero{};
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
// finishMs. `own`: the trace's descriptor, O_NONBLOCK; otherwise the
// program's, blocking: each piece goes only when poll() says it can.
Written toStream(int fd, const char *p, std::size_t n, bool own, bool fifo, bool &readerGone)
{
    PipeSignal signal(!own || fifo); // a socket raises SIGPIPE too
    if (fifo && n > PIPE_BUF && !roomFor(fd, n))
        return Written::Lost;
    std::size_t done = 0;
    std::timespec deadline{};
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

Written put(int fd, mode_t mode, const char *p, std::size_t n, bool own, bool &readerGone)
{
    if (S_ISREG(mode) || S_ISBLK(mode))
        return toFile(fd, p, n);
    return toStream(fd, p, n, own, S_ISFIFO(mode), readerGone);
}

} // namespace

Written writeStandardError(const char *line, std::size_t n)
{
    struct stat st;
    if (fstat(standardError, &st) != 0)
        return Written::Lost;
    bool readerGone = false;
    return put(standardError, st.st_mode, line, n, false, readerGone);
}

int Output::open(const char *path)
{
    if (!path || !*path)
        return 0;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof path_)
        return ENAMETOOLONG;
    std::memcpy(path_, path, length + 1);
    struct stat st;
    if (openFile(st) || errno == ENXIO)
        return 0;
    const int error = errno;
    path_[0] = 0;
    return error;
}

int Output::open(const char *path, uid_t owner)
{
    named_ = true;
    owner_ = owner;
    return open(path);
}

void Output::close()
{
    struct stat st;
    if (ours(st))
        ::close(fd_);
    path_[0] = 0;
    open_ = named_ = false;
    retryAt_ = {};
}

bool Output::ours(struct stat &st) const
{
    return open_ && fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

bool Output::openFile(struct stat &st)
{
    std::timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec < retryAt_.tv_sec || (now.tv_sec == retryAt_.tv_sec && now.tv_nsec < retryAt_.tv_nsec)) {
        errno = EAGAIN;
        return false;
    }
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const int fd = ::open(path_, named_ ? flags | O_NOFOLLOW : flags | O_CREAT, 0644);
    bool fine = fd >= 0 && fstat(fd, &st) == 0;
    if (fine && named_ && st.st_uid != owner_ && st.st_uid != geteuid()) {
        fine = false;
        errno = EPERM;
    }
    if (fine) {
        open_ = true;
        fd_ = fd;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        retryAt_ = {};
        return true;
    }
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    retryAt_ = {now.tv_sec + retrySeconds, now.tv_nsec};
    errno = error;
    return false;
}

Written Output::write(const char *line, std::size_t n)
{
    if (!path_[0])
        return writeStandardError(line, n);
    struct stat st;
    if (!ours(st)) {
        open_ = false; // never closed: the number, if open, is the program's now
        if (!openFile(st))
            return Written::Lost;
    }
    bool readerGone = false;
    const Written written = put(fd_, st.st_mode, line, n, true, readerGone);
    if (readerGone) {
        // Ours, checked just now; the next line opens the FIFO again, for a new reader.
        ::close(fd_);
        open_ = false;
    }
    return written;
}

} // namespace trace
