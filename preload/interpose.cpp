// libc's entry points as the library sees them, in the test executable or
// in a preloaded product. The device goes to the attached driver; everything
// else, and the driver's own calls below, to the next layer through RTLD_NEXT.
//
// No <fcntl.h> or <sys/ioctl.h> here: their prototypes, fortify wrappers and
// 64-bit-offset redirections would clash with these definitions or hide calls.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>

#include "device.hpp"

namespace {

template <class Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

bool takesMode(int flags)
{
    return (flags & preload::openCreate) != 0 ||
           (flags & preload::openTmpfile) == preload::openTmpfile;
}

bool isDevice(const char *path)
{
    return path && std::strcmp(path, preload::devicePath) == 0;
}

// Nothing may unwind into the caller's C frames.
template <class Fn>
int guarded(Fn &&fn)
{
    try {
        return fn();
    } catch (...) {
        errno = EIO;
        return -1;
    }
}

unsigned modeOf(int flags, va_list args)
{
    return takesMode(flags) ? va_arg(args, unsigned) : 0u;
}

int openVia(const char *name, const char *path, int flags, unsigned mode)
{
    static const auto real = next<OpenFn>(name);
    if (isDevice(path))
        return guarded([&] {
            return preload::device().open(flags, [&](int f) { return real(path, f, mode); });
        });
    return real(path, flags, mode);
}

int openatVia(const char *name, int dirfd, const char *path, int flags, unsigned mode)
{
    static const auto real = next<OpenatFn>(name);
    if (isDevice(path))
        return guarded([&] {
            return preload::device().open(flags, [&](int f) { return real(dirfd, path, f, mode); });
        });
    return real(dirfd, path, flags, mode);
}

int ioctlVia(const char *name, int fd, unsigned long cmd, void *request)
{
    static const auto real = next<IoctlFn>(name);
    if (preload::device().owns(fd))
        return guarded([&] { return preload::device().ioctl(fd, cmd, request, real); });
    return real(fd, cmd, request);
}

} // namespace

// The variadic entry points differ only in name and in taking a directory.
#define FAKE_OPEN(name)                                   \
    int name(const char *path, int flags, ...)            \
    {                                                     \
        va_list args;                                     \
        va_start(args, flags);                            \
        unsigned mode = modeOf(flags, args);              \
        va_end(args);                                     \
        return openVia(#name, path, flags, mode);         \
    }

#define FAKE_OPENAT(name)                                     \
    int name(int dirfd, const char *path, int flags, ...)     \
    {                                                         \
        va_list args;                                         \
        va_start(args, flags);                                \
        unsigned mode = modeOf(flags, args);                  \
        va_end(args);                                         \
        return openatVia(#name, dirfd, path, flags, mode);    \
    }

// glibc's signature; every request the library makes takes one pointer.
#define FAKE_IOCTL(name)                                  \
    int name(int fd, unsigned long cmd, ...)              \
    {                                                     \
        va_list args;                                     \
        va_start(args, cmd);                              \
        void *request = va_arg(args, void *);             \
        va_end(args);                                     \
        return ioctlVia(#name, fd, cmd, request);         \
    }

extern "C" {

FAKE_OPEN(open)
FAKE_OPEN(open64)
FAKE_OPENAT(openat)
FAKE_OPENAT(openat64)
FAKE_IOCTL(ioctl)
// 32-bit glibc's entry point for callers built with 64-bit time.
FAKE_IOCTL(__ioctl_time64)

// The fortified forms, which take no mode.
int __open_2(const char *path, int flags)
{
    return openVia("__open_2", path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
    return openVia("__open64_2", path, flags, 0);
}

int close(int fd)
{
    static const auto real = next<CloseFn>("close");
    guarded([&] {
        preload::device().closed(fd);
        return 0;
    });
    return real(fd);
}

} // extern "C"
