#include "device.hpp"
#include "device_path.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace preload {

const char *const devicePath = TARVISH_DEVICE_PATH;
const int openReadWrite = O_RDWR;
const int openCreate = O_CREAT;
const int openTmpfile = O_TMPFILE;

__attribute__((weak)) Driver *defaultDriver()
{
    return nullptr;
}

int Driver::open(int, const OpenBelow &)
{
    return ::open("/dev/null", O_RDWR);
}

Device &device()
{
    // Constructed on first use, never destroyed: exchanges may come from
    // other libraries' destructors at exit.
    static Device *instance = new Device;
    return *instance;
}

Driver *Device::driver()
{
    Driver *d = driver_.load(std::memory_order_acquire);
    if (d || defaulted_.load(std::memory_order_acquire))
        return d;
    std::lock_guard lock(mutex_);
    if (!defaulted_.load(std::memory_order_relaxed)) {
        d = driver_.load(std::memory_order_relaxed);
        if (!d)
            driver_.store(d = defaultDriver(), std::memory_order_release);
        defaulted_.store(true, std::memory_order_release);
    }
    return driver_.load(std::memory_order_acquire);
}

void Device::track(int fd, bool on)
{
    if (fd < 0)
        return;
    if (fd < bitmapFds) {
        const auto at = static_cast<unsigned>(fd);
        const std::uint32_t bit = std::uint32_t{1} << (at % 32);
        if (on)
            low_[at / 32].fetch_or(bit, std::memory_order_release);
        else
            low_[at / 32].fetch_and(~bit, std::memory_order_release);
        return;
    }
    if (on)
        high_.insert(fd);
    else
        high_.erase(fd);
}

int Device::open(int flags, const OpenBelow &below)
{
    Driver *d = driver();
    {
        std::lock_guard lock(mutex_);
        ++attempts_;
        flags_ = flags;
        if (failures_ > 0) {
            --failures_;
            errno = failErrno_;
            return -1;
        }
    }
    if (!d) {
        errno = ENOENT;
        return -1;
    }
    int fd = d->open(flags, below);
    if (fd >= 0) {
        std::lock_guard lock(mutex_);
        ++opens_;
        track(fd, true);
    }
    return fd;
}

bool Device::owns(int fd) const
{
    if (fd < 0)
        return false;
    if (fd < bitmapFds) {
        const auto at = static_cast<unsigned>(fd);
        return (low_[at / 32].load(std::memory_order_acquire) >> (at % 32)) & 1u;
    }
    std::lock_guard lock(mutex_);
    return high_.count(fd) != 0;
}

int Device::ioctl(int fd, unsigned long cmd, void *request, IoctlBelow below)
{
    Driver *d = driver();
    if (!d) {
        errno = ENOTTY;
        return -1;
    }
    return d->ioctl(fd, cmd, request, below);
}

void Device::closed(int fd)
{
    if (!owns(fd))
        return;
    std::lock_guard lock(mutex_);
    track(fd, false);
    ++closes_;
}

void Device::failOpens(int count, int error)
{
    std::lock_guard lock(mutex_);
    failures_ = count;
    failErrno_ = error;
}

void Device::attach(Driver *d)
{
    std::lock_guard lock(mutex_);
    driver_.store(d, std::memory_order_release);
    defaulted_.store(true, std::memory_order_release);
}

int Device::opens()
{
    std::lock_guard lock(mutex_);
    return opens_;
}

int Device::openAttempts()
{
    std::lock_guard lock(mutex_);
    return attempts_;
}

int Device::lastFlags()
{
    std::lock_guard lock(mutex_);
    return flags_;
}

int Device::closes()
{
    std::lock_guard lock(mutex_);
    return closes_;
}

} // namespace preload
