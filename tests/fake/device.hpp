// The stack device as the test executable presents it to the library.
//
// The interposer hands every open of the device path and every ioctl on a
// descriptor it gave out to this layer; a Driver answers the ioctls.
#ifndef FAKE_DEVICE_HPP
#define FAKE_DEVICE_HPP

#include <functional>
#include <mutex>
#include <set>

namespace fake {

inline constexpr const char *devicePath = "/dev/epon_stack_shell";

class Driver {
public:
    virtual ~Driver() = default;
    // `request` is the ioctl argument as the library passed it. Returns what
    // ioctl returns; sets errno itself when it fails.
    virtual int ioctl(int fd, unsigned long cmd, void *request) = 0;
};

class Device {
public:
    // Opens of the device: backed by a real descriptor (of /dev/null), so
    // each is unique and above 0 unless descriptor 0 is free.
    int open(int flags, const std::function<int()> &backing);
    bool owns(int fd);
    int ioctl(int fd, unsigned long cmd, void *request);
    void closed(int fd);

    // Make the next `count` opens fail with `error`.
    void failOpens(int count, int error);
    void attach(Driver *driver);

    int opens();        // successful opens
    int openAttempts(); // every open of the device path
    int lastFlags();
    int closes();       // closes of device descriptors

private:
    std::mutex mutex_;
    std::set<int> fds_;
    Driver *driver_ = nullptr;
    int opens_ = 0, attempts_ = 0, flags_ = -1, closes_ = 0;
    int failures_ = 0, failErrno_ = 0;
};

Device &device();

// Open flags of this platform, from the one translation unit that may see <fcntl.h>.
extern const int openReadWrite;
extern const int openCreate;
extern const int openTmpfile;

} // namespace fake

#endif
