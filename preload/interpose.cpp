// libc's entry points as the library sees them, in the test executable or
// in a preloaded product. The device goes to the attached driver; everything
// else, and the driver's own calls below, to the next layer through RTLD_NEXT.
// Each call that makes, replaces or closes a descriptor keeps the record of
// which are the device: a duplicate of the device is the device, a number
// closed or replaced is not. It tells the guest core the same of the layers'
// own descriptors. A vfork() child (its memory is its parent's) changes
// neither record: its closes are its own, the records its parent's.
//
// No <fcntl.h>, <unistd.h> or <sys/ioctl.h> here: their prototypes, fortify
// wrappers and 64-bit-offset redirections would clash with these definitions
// or hide calls.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>

#include "device.hpp"
#include "guest.hpp"

namespace {

using preload::device;

// The next layer's definition of one entry point, looked up at its first
// call; constant-initialised, so no guard and no static constructor.
template <class Fn>
class Next {
public:
    constexpr explicit Next(const char *name) : name_(name) {}

    Fn get()
    {
        Fn fn = fn_.load(std::memory_order_relaxed);
        if (!fn) {
            fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name_));
            fn_.store(fn, std::memory_order_relaxed);
        }
        return fn;
    }

private:
    const char *name_;
    std::atomic<Fn> fn_{nullptr};
};

// The call one layer down; ENOSYS where that libc lacks the entry point.
template <class Fn, class... Args>
int callNext(Next<Fn> &next, Args... args)
{
    if (const Fn fn = next.get())
        return fn(args...);
    errno = ENOSYS;
    return -1;
}

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using FcntlFn = int (*)(int, int, ...);
using CloseRangeFn = int (*)(unsigned, unsigned, int);
using CloseFromFn = void (*)(int);

constinit Next<CloseFn> nextClose{"close"};

bool takesMode(int flags)
{
    return (flags & preload::openCreate) != 0 ||
           (flags & preload::openTmpfile) == preload::openTmpfile;
}

bool isDevice(const char *path)
{
    return path && std::strcmp(path, preload::devicePath) == 0;
}

unsigned modeOf(int flags, va_list args)
{
    return takesMode(flags) ? va_arg(args, unsigned) : 0u;
}

// A descriptor the kernel just made for another file: a record of its number
// as the device, or as a layer's own, is stale, left by a close this layer
// could not see.
int notDevice(int fd)
{
    if (fd >= 0) {
        guest::hostGot(fd);
        if (device().owns(fd) && !guest::borrowed())
            device().forget(fd);
    }
    return fd;
}

int openDevice(int flags, const preload::OpenBelow &below)
{
    preload::Driver *driver = device().driver();
    if (!driver) {
        errno = ENOENT;
        return -1;
    }
    const int fd = driver->open(flags, below);
    if (fd >= 0 && !device().adopt(fd)) {
        callNext(nextClose, fd);
        driver->closed(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int openVia(Next<OpenFn> &next, const char *path, int flags, unsigned mode)
{
    const OpenFn real = next.get();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (isDevice(path))
        return openDevice(flags, [&](int f) { return real(path, f, mode); });
    return notDevice(real(path, flags, mode));
}

int openatVia(Next<OpenatFn> &next, int dirfd, const char *path, int flags, unsigned mode)
{
    const OpenatFn real = next.get();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (isDevice(path))
        return openDevice(flags, [&](int f) { return real(dirfd, path, f, mode); });
    return notDevice(real(dirfd, path, flags, mode));
}

int ioctlVia(Next<IoctlFn> &next, int fd, unsigned long cmd, void *request)
{
    const IoctlFn real = next.get();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (!device().owns(fd))
        return real(fd, cmd, request);
    preload::Driver *driver = device().driver();
    if (!driver) {
        errno = ENOTTY;
        return -1;
    }
    return driver->ioctl(fd, static_cast<std::uint32_t>(cmd), request, real);
}

// `fd`, new from dup or fcntl, is a duplicate of `from`.
int duplicated(int from, int fd)
{
    if (fd < 0 || !device().owns(from))
        return notDevice(fd);
    if (device().adopt(fd))
        return fd;
    callNext(nextClose, fd);
    errno = EMFILE;
    return -1;
}

// dup2 and dup3: `to` becomes a duplicate of `from`, whatever it was. Room
// for it is taken first, so that a full table leaves `to` untouched.
template <class Call>
int replacing(int from, int to, Call call)
{
    if (from == to || to < 0)
        return call();
    const bool fromDevice = device().owns(from);
    const bool wasDevice = device().owns(to);
    if ((fromDevice || wasDevice) && guest::borrowed())
        return call();
    if (fromDevice && !wasDevice && !device().adopt(to)) {
        errno = EMFILE;
        return -1;
    }
    const guest::Taken taken = guest::hostFrees(static_cast<unsigned>(to), static_cast<unsigned>(to));
    const int fd = call();
    if (fd < 0) {
        const int error = errno;
        guest::restore(taken);
        if (fromDevice && !wasDevice)
            device().disown(to);
        errno = error;
        return fd;
    }
    if (!fromDevice && wasDevice)
        device().forget(to);
    return fd;
}

int fcntlVia(Next<FcntlFn> &next, int fd, int cmd, unsigned long arg)
{
    const int ret = callNext(next, fd, cmd, arg);
    if (cmd == preload::fcntlDupfd || cmd == preload::fcntlDupfdCloexec)
        return duplicated(fd, ret);
    return ret;
}

} // namespace

// The variadic entry points differ only in name and in taking a directory.
#define FAKE_OPEN(name)                                   \
    int name(const char *path, int flags, ...)            \
    {                                                     \
        static constinit Next<OpenFn> next{#name};        \
        va_list args;                                     \
        va_start(args, flags);                            \
        unsigned mode = modeOf(flags, args);              \
        va_end(args);                                     \
        return openVia(next, path, flags, mode);          \
    }

#define FAKE_OPENAT(name)                                     \
    int name(int dirfd, const char *path, int flags, ...)     \
    {                                                         \
        static constinit Next<OpenatFn> next{#name};          \
        va_list args;                                         \
        va_start(args, flags);                                \
        unsigned mode = modeOf(flags, args);                  \
        va_end(args);                                         \
        return openatVia(next, dirfd, path, flags, mode);     \
    }

// The fortified forms, which take no mode.
#define FAKE_OPEN_2(name)                                 \
    int name(const char *path, int flags)                 \
    {                                                     \
        static constinit Next<OpenFn> next{#name};        \
        return openVia(next, path, flags, 0);             \
    }

#define FAKE_OPENAT_2(name)                                   \
    int name(int dirfd, const char *path, int flags)          \
    {                                                         \
        static constinit Next<OpenatFn> next{#name};          \
        return openatVia(next, dirfd, path, flags, 0);        \
    }

// glibc's signature; every request the library makes takes one pointer.
#define FAKE_IOCTL(name)                                  \
    int name(int fd, unsigned long cmd, ...)              \
    {                                                     \
        static constinit Next<IoctlFn> next{#name};       \
        va_list args;                                     \
        va_start(args, cmd);                              \
        void *request = va_arg(args, void *);             \
        va_end(args);                                     \
        return ioctlVia(next, fd, cmd, request);          \
    }

// The argument is an int, a pointer or absent: taken pointer-sized, as libc
// takes it, and handed on intact.
#define FAKE_FCNTL(name)                                  \
    int name(int fd, int cmd, ...)                        \
    {                                                     \
        static constinit Next<FcntlFn> next{#name};       \
        va_list args;                                     \
        va_start(args, cmd);                              \
        unsigned long arg = va_arg(args, unsigned long);  \
        va_end(args);                                     \
        return fcntlVia(next, fd, cmd, arg);              \
    }

extern "C" {

FAKE_OPEN(open)
FAKE_OPEN(open64)
FAKE_OPENAT(openat)
FAKE_OPENAT(openat64)
FAKE_OPEN_2(__open_2)
FAKE_OPEN_2(__open64_2)
FAKE_OPENAT_2(__openat_2)
FAKE_OPENAT_2(__openat64_2)
FAKE_IOCTL(ioctl)
// 32-bit glibc's entry points for callers built with 64-bit time or offsets.
FAKE_IOCTL(__ioctl_time64)
FAKE_FCNTL(fcntl)
FAKE_FCNTL(fcntl64)
FAKE_FCNTL(__fcntl_time64)

// Forgotten before the kernel frees the number, which another thread may
// take at once; and forgotten even when close fails, as the kernel frees it then too.
int close(int fd)
{
    if (fd >= 0) {
        guest::hostFrees(static_cast<unsigned>(fd), static_cast<unsigned>(fd));
        if (device().owns(fd) && !guest::borrowed())
            device().forget(fd);
    }
    return callNext(nextClose, fd);
}

int dup(int fd)
{
    static constinit Next<DupFn> next{"dup"};
    return duplicated(fd, callNext(next, fd));
}

int dup2(int from, int to)
{
    static constinit Next<Dup2Fn> next{"dup2"};
    return replacing(from, to, [&] { return callNext(next, from, to); });
}

int dup3(int from, int to, int flags)
{
    static constinit Next<Dup3Fn> next{"dup3"};
    return replacing(from, to, [&] { return callNext(next, from, to, flags); });
}

// Only a call that closes forgets: CLOSE_RANGE_CLOEXEC closes nothing, nor
// does a call that fails. The range is out of the record before the kernel
// frees the numbers, which another thread may take at once, and put back if
// nothing was closed.
int close_range(unsigned first, unsigned last, int flags)
{
    static constinit Next<CloseRangeFn> next{"close_range"};
    if ((flags & preload::closeRangeCloexec) || guest::borrowed())
        return callNext(next, first, last, flags);
    preload::Device::Taken taken;
    device().take(first, last, taken);
    const guest::Taken own = guest::hostFrees(first, last);
    const int ret = callNext(next, first, last, flags);
    if (ret == 0) {
        device().tell(taken);
    } else {
        const int error = errno;
        device().restore(taken);
        guest::restore(own);
        errno = error;
    }
    return ret;
}

// glibc's closefrom closes every number, or ends the process.
void closefrom(int first)
{
    static constinit Next<CloseFromFn> next{"closefrom"};
    const CloseFromFn fn = next.get();
    if (!fn)
        return;
    if (guest::borrowed()) {
        fn(first);
        return;
    }
    preload::Device::Taken taken;
    device().take(first < 0 ? 0u : static_cast<unsigned>(first), UINT_MAX, taken);
    guest::hostFrees(first < 0 ? 0u : static_cast<unsigned>(first), UINT_MAX);
    fn(first);
    device().tell(taken);
}

} // extern "C"
