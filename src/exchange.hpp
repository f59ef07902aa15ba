// The channel to the stack driver, the one ioctl, and the lines it prints.
#ifndef TARVISH_EXCHANGE_HPP
#define TARVISH_EXCHANGE_HPP

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>

#include "device_path.hpp"
#include "record.hpp"
#include "tarvish.h"

// Everything else stays hidden: the build passes -fvisibility=hidden.
#define TARVISH_EXPORT extern "C" __attribute__((visibility("default")))

// Every line but the hex dump is framed white on black, reset before the newline.
#define TARVISH_LINE(format) "\033[0;37;40m" format "\033[0m\n"

// The first open and every error line run out of line: inlined, they cost
// each operation saved registers and stack on its every call.
#define TARVISH_COLD __attribute__((cold, noinline))

namespace tarvish {
namespace { // internal linkage, as in record.hpp

inline constexpr const char *moduleTag = "tarvish";
inline constexpr const char *devicePath = TARVISH_DEVICE_PATH;

// A word any thread reads and writes whole: plain loads and stores on the
// target, atomic only to keep concurrent first calls free of a data race.
// The compiler's builtins, as std::atomic's inline helpers would stay in an
// unoptimised static archive as weak definitions that a program may bind to.
template <class T>
class Shared {
    static_assert(__atomic_always_lock_free(sizeof(T), 0));

public:
    constexpr explicit Shared(T v) : v_(v) {}
    T load() const { return __atomic_load_n(&v_, __ATOMIC_RELAXED); }
    void store(T v) { __atomic_store_n(&v_, v, __ATOMIC_RELAXED); }

private:
    T v_;
};

// The first open stays unguarded. Defined with the operations, once.
extern Shared<int> channel;

// The error line, naming the operation and its reporting statement's line;
// gives back `rc`, so that a caller keeps nothing across the call. The
// reason is errno's unless `text` gives one.
TARVISH_COLD int reportError(int rc, const char *who, int line, const char *text = nullptr)
{
    if (!text)
        text = std::strerror(errno);
    if (tarvish_logLevelIsEnabled(0))
        std::printf(TARVISH_LINE("[ERROR %s] %-10s, %d: %s"), moduleTag, who, line, text);
    return rc;
}

// 0 counts as not open: the caller that got it still uses it once, and the
// next operation opens again.
TARVISH_COLD int openChannel()
{
    if (channel.load() > 0)
        return 0;
    int fd = ::open(devicePath, O_RDWR);
    channel.store(fd);
    if (fd >= 0)
        return 0;
    const char *reason = std::strerror(errno);
    if (tarvish_logLevelIsEnabled(0))
        std::printf(TARVISH_LINE("[ERROR %s] %-10s, %d: %s: %s"), moduleTag, "EponStatckCtlInit",
                    __LINE__, devicePath, reason);
    return -EINVAL;
}

// One ioctl on `fd`: 0 when the driver handled the record (its verdict in
// byte 0), otherwise the ioctl's own value after the error line.
inline int ioctlOn(int fd, EponStackCmd cmd, Record &rec, const char *who, int line)
{
    int rc = ::ioctl(fd, static_cast<unsigned long>(cmd), rec.request());
    if (__builtin_expect(rc != 0, 0))
        return reportError(rc, who, line);
    return 0;
}

// One ioctl on the channel as it stands, never reopened.
inline int transfer(EponStackCmd cmd, Record &rec, const char *who = __builtin_FUNCTION(),
                    int line = __builtin_LINE())
{
    return ioctlOn(channel.load(), cmd, rec, who, line);
}

// Open on first use, then one ioctl. A failed open surfaces as the ioctl's failure.
inline int send(EponStackCmd cmd, Record &rec, const char *who = __builtin_FUNCTION(),
                int line = __builtin_LINE())
{
    int fd = channel.load();
    if (__builtin_expect(fd <= 0, 0)) {
        openChannel();
        fd = channel.load();
    }
    return ioctlOn(fd, cmd, rec, who, line);
}

// The standard exchange: the ioctl's failure value, else the driver's
// verdict. Non-zero means nothing may be copied back.
inline int exchange(EponStackCmd cmd, Record &rec, const char *who = __builtin_FUNCTION(),
                    int line = __builtin_LINE())
{
    if (int rc = send(cmd, rec, who, line))
        return rc;
    return rec.result();
}

} // namespace
} // namespace tarvish

#endif
