/*
 * Plays the device for the library: an open takes a descriptor from `backing` and remembers it
 * until closed(), and an ioctl goes to the attached driver, or fails with ENOTTY when there is
 * none. One mutex guards the changing state. It stays held while `backing` and the driver run, so
 * ioctls pass one at a time and neither may call back into the Device.
 */
#include "device.hpp"

#include <cerrno>
#include <fcntl.h>

namespace fake {

const int openReadWrite = O_RDWR;
const int openCreate = O_CREAT;
const int openTmpfile = O_TMPFILE;

Device &device()
{
    static Device instance;
    return instance;
}

int Device::open(int flags, const std::function<int()> &backing)
{
    std::lock_guard lock(mutex_);
    ++attempts_;
    flags_ = flags;
    if (failures_ > 0) {
        --failures_;
        errno = failErrno_;
        return -1;
    }
    int fd = backing();
    if (fd >= 0) {
        ++opens_;
        fds_.insert(fd);
    }
    return fd;
}

bool Device::owns(int fd)
{
    std::lock_guard lock(mutex_);
    return fds_.count(fd) != 0;
}

int Device::ioctl(int fd, unsigned long cmd, void *request)
{
    std::lock_guard lock(mutex_);
    if (!driver_) {
        errno = ENOTTY;
        return -1;
    }
    return driver_->ioctl(fd, cmd, request);
}

void Device::closed(int fd)
{
    std::lock_guard lock(mutex_);
    // A descriptor is counted once: closing a number not in the set changes nothing.
    if (fds_.erase(fd))
        ++closes_;
}

void Device::failOpens(int count, int error)
{
    std::lock_guard lock(mutex_);
    failures_ = count;
    failErrno_ = error;
}

void Device::attach(Driver *driver)
{
    std::lock_guard lock(mutex_);
    driver_ = driver;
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

} // namespace fake
