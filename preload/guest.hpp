// The guest core: what every layer that runs inside another person's program
// (the simulator, the trace, the recorder, the replay) must get right, in one
// place. A layer asks it to open its output or a companion file, to write a
// line on standard error, to take a lock with a bounded wait, whether a
// descriptor is still its own, and for first-use set-up and locks that a fork
// cannot leave held. The interposer, which sees the host's close, dup and
// fork, tells it when the host frees or takes one of the layers' numbers.
//
// libc alone, no heap, no exceptions; state constant-initialised. At load it
// records the process id and registers its fork handlers, nothing else.
// Every function keeps errno as it found it, unless it says otherwise.
#ifndef TARVISH_PRELOAD_GUEST_HPP
#define TARVISH_PRELOAD_GUEST_HPP

#include <atomic>
#include <cstddef>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace guest {

/* The process */

// This process's id: recorded at load, and again in the child of every
// fork() (its handler). No system call.
pid_t processId();
// True in a process whose memory is its parent's: a vfork() child (or a
// clone that shares memory) before it execs. What it does must never change
// the parent's bookkeeping. One getpid() call: ask only when it matters.
bool borrowed();

/* First-use set-up and locks that a fork cannot leave held */

// Runs a set-up once per process. Unlike pthread_once or a static local's
// guard, a fork while another thread is in the set-up leaves the child free
// to run it again (the parent's half-made result is not the child's).
class Once {
public:
    constexpr Once() = default;
    template <class Fn>
    void run(Fn &&fn)
    {
        if (state_.load(std::memory_order_acquire) != done) {
            auto body = [&fn] { fn(); };
            slow(&call<decltype(body)>, &body);
        }
    }
    bool finished() const { return state_.load(std::memory_order_acquire) == done; }

private:
    template <class Fn>
    static void call(void *fn)
    {
        (*static_cast<Fn *>(fn))();
    }
    void slow(void (*fn)(void *), void *arg);
    static constexpr int done = -1;
    std::atomic<int> state_{0}; // 0: not begun; done; otherwise the id of the process running it
};

// A mutex that fork() waits for (so a child starts with it free and what it
// guards whole) and that a child finds free. Never held across the host's
// code, and never first taken while another Lock is held (fork() takes them
// all in the order they were first taken).
class Lock {
public:
    constexpr Lock() = default;
    void lock();
    void unlock() { pthread_mutex_unlock(&mutex_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    friend void forkPrepare();
    friend void forkParent();
    friend void forkChild();
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> registered_{false};
};

class Locked {
public:
    explicit Locked(Lock &l) : lock_(l) { lock_.lock(); }
    ~Locked() { lock_.unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    Lock &lock_;
};

/* The layers' own descriptors */

// A descriptor a layer opened for itself. The interposer keeps the answer of
// get() true: when the host closes the number, replaces it (dup2, dup3),
// closes a range holding it, or is handed it by an open (it was closed where
// the interposer could not see), the descriptor is no longer the layer's and
// is never touched again. After fork() the child's copy is closed at its
// first use and get() says it is gone, so that each process opens its own.
class Descriptor {
public:
    constexpr Descriptor() = default;
    // `fd`, just opened by the layer, is its own. False (and `fd` closed)
    // when the core's table is full.
    bool keep(int fd);
    // The number while it is this process's own, else -1.
    int get();
    // Closes it where it is still the layer's own, and forgets it.
    void close();

private:
    // The core's slot, plus one: 0, none yet, so that a layer's object of
    // zeros at first takes no room in its library's file.
    int slot_ = 0;
};

// From the interposer: the host is about to free the numbers first..last
// (close, close_range, closefrom, dup2 or dup3 onto one). The layers' numbers
// among them are taken out of the table, which returns them; give them
// back with restore() when the call failed and freed nothing.
using Taken = unsigned long;
Taken hostFrees(unsigned first, unsigned last);
void restore(Taken taken);
// From the interposer: the kernel just gave the host `fd`.
void hostGot(int fd);

/* A line on standard error */

// One line's fate.
enum class Written {
    Whole,
    Lost, // nothing of it was written
    Cut,  // a part of it was, and the rest could not be within the wait
};

// `n` bytes to `fd`, whose status gives `mode`. A regular file or block
// device takes them in a loop; a pipe, FIFO, socket or terminal never makes
// the caller wait before the line begins (a line begun is finished within
// 100 ms) and never raises SIGPIPE. `own`: the layer's descriptor, opened
// O_NONBLOCK; otherwise the host's, whose flags are left as they are.
// `readerGone` set on EPIPE.
Written writeTo(int fd, mode_t mode, const char *p, std::size_t n, bool own, bool &readerGone);
// The host's descriptor 2 as it is now.
Written writeStandardError(const char *p, std::size_t n);
// One line of a layer's own on standard error: `prefix` ("tarvish-sim: ")
// and the parts, cut to 2 KiB, control bytes shown as \xNN, newline added.
// Dropped (and counted) where it cannot be written at once.
void say(const char *prefix, const char *a, const char *b = "", const char *c = "", const char *d = "",
         const char *e = "");
unsigned long linesDropped();

/* Opening a layer's file */

// The kinds of file a layer accepts. A FIFO is opened without waiting for a
// reader; every open is O_NONBLOCK, O_NOCTTY and O_CLOEXEC.
// `noLink`: a name the layer made itself (a companion), never a link
// followed anywhere; `anyOwner`: an existing file in a shared directory is
// judged by the caller, not refused for its owner or mode.
enum Kinds : unsigned { regular = 1, fifo = 2, charDevice = 4, noLink = 8, anyOwner = 16 };

struct Opened {
    int fd = -1;
    int error = 0;             // errno of the failure
    const char *why = nullptr; // the failure in words, for the line that tells it
    bool created = false;      // made by this open, with O_EXCL
    bool noReader = false;     // a FIFO that nobody reads (error ENXIO)
    struct stat st {};         // of what was opened
};

// Opens `path` with `access` (O_WRONLY, O_RDWR, O_RDONLY, with O_APPEND if
// wanted). With `create`, a missing file is made with O_EXCL and `mode` (less
// the umask). Refused: a kind not in `kinds`, a directory; in a directory
// others may write (group or others have write permission, or another user
// than root and this one owns it), a symbolic link at `path`, and an
// existing file (of any kind) that is not this user's, or a regular one others may write.
Opened open(const char *path, int access, bool create, mode_t mode, unsigned kinds);

// Whether the directory `path` is in lets others than this user and root plant names.
bool sharedDirectory(const char *path);

/* A lock with a bounded wait */

// The most a lock is waited for.
constexpr int lockWaitMs = 5000;

// An exclusive flock on `fd`, tried without blocking until lockWaitMs
// passed. 0, or the errno (ETIMEDOUT when another held it throughout).
int lockExclusive(int fd);

// The lock file `name` for a file whose status `guarded` gives (null: it
// does not exist yet), opened read-write and locked exclusively. It is made
// (O_EXCL) readable and writable by exactly the classes that may write the
// guarded file (its owner alone when there is none), owned as the guarded
// file is, so that nobody who may not write the file can take its lock; an
// existing one this process may change is made so, one it may not is used
// only when it already is so. In a directory others may write, an existing
// one owned by another user than the guarded file's, this one and root, or
// open to everyone where the guarded file is not, is refused: a descriptor
// opened before it was narrowed would keep the lock. Never through a link. -1 with the failure in
// `why`, `error` set.
int openLock(const char *name, const struct stat *guarded, int &error, const char *&why);

} // namespace guest

#endif
