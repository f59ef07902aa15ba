// The stack device as an interposed process sees it.
//
// The interposer hands every open of the device path, every ioctl on a
// descriptor it gave out and every close to this layer; it knows nothing of
// commands. A Driver decides what stands behind the path: the test's
// scripted driver, the simulated ONU, or the trace over the layer below.
#ifndef TARVISH_PRELOAD_DEVICE_HPP
#define TARVISH_PRELOAD_DEVICE_HPP

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace preload {

extern const char *const devicePath;

// The same call made one layer down: libc, or a layer preloaded after this one.
using OpenBelow = std::function<int(int flags)>;
using IoctlBelow = int (*)(int fd, unsigned long cmd, ...);

class Driver {
public:
    virtual ~Driver() = default;
    // Open the device; by default a descriptor of /dev/null stands in for it,
    // so each is real, unique and above 0 unless descriptor 0 is free.
    virtual int open(int flags, const OpenBelow &below);
    // `request` is the ioctl argument as the caller passed it. Returns what
    // ioctl returns and sets errno itself when it fails. Must be thread-safe.
    virtual int ioctl(int fd, unsigned long cmd, void *request, IoctlBelow below) = 0;
};

// What the product linked with the interposer attaches by default; none in
// the tests, which attach their own.
Driver *defaultDriver();

class Device {
public:
    int open(int flags, const OpenBelow &below);
    bool owns(int fd) const;
    int ioctl(int fd, unsigned long cmd, void *request, IoctlBelow below);
    void closed(int fd);

    // Make the next `count` opens fail with `error`.
    void failOpens(int count, int error);
    void attach(Driver *driver);

    int opens();        // successful opens
    int openAttempts(); // every open of the device path
    int lastFlags();
    int closes();       // closes of device descriptors

private:
    Driver *driver();
    void track(int fd, bool on);

    // Every ioctl of the process asks owns(); low descriptors answer lock-free.
    static constexpr int bitmapFds = 4096;
    std::array<std::atomic<std::uint32_t>, bitmapFds / 32> low_{};  // 32-bit: lock-free on the target
    mutable std::mutex mutex_;
    std::set<int> high_;
    std::atomic<Driver *> driver_{nullptr};
    std::atomic<bool> defaulted_{false};
    int opens_ = 0, attempts_ = 0, flags_ = -1, closes_ = 0;
    int failures_ = 0, failErrno_ = 0;
};

Device &device();

// Open flags of this platform, from the one translation unit that may see <fcntl.h>.
extern const int openReadWrite;
extern const int openCreate;
extern const int openTmpfile;

} // namespace preload

#endif
