// A driver that counts the device's opens and the ends of its descriptors,
// and fails opens on demand; the rest is the driver's behind it, or /dev/null
// and no answer to any ioctl where there is none. Header-only, allocating
// nothing, so that any test program can put it in front of its driver.
#ifndef FAKE_COUNTING_HPP
#define FAKE_COUNTING_HPP

#include <cerrno>
#include <mutex>

#include "device.hpp"  // preload/

namespace fake {

class Counting : public preload::Driver {
public:
    explicit Counting(preload::Driver *behind = nullptr) : behind_(behind) {}

    int open(int flags, const preload::OpenBelow &below) override
    {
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
        const int fd = behind_ ? behind_->open(flags, below) : Driver::open(flags, below);
        if (fd >= 0) {
            std::lock_guard lock(mutex_);
            ++opens_;
        }
        return fd;
    }

    int ioctl(int fd, unsigned long cmd, void *request, preload::IoctlBelow below) override
    {
        if (behind_)
            return behind_->ioctl(fd, cmd, request, below);
        errno = ENOTTY;
        return -1;
    }

    void closed(int fd) override
    {
        {
            std::lock_guard lock(mutex_);
            ++closes_;
        }
        if (behind_)
            behind_->closed(fd);
    }

    // Make the next `count` opens fail with `error`.
    void failOpens(int count, int error)
    {
        std::lock_guard lock(mutex_);
        failures_ = count;
        failErrno_ = error;
    }

    int openAttempts() const { return value(attempts_); }  // every open of the device path
    int opens() const { return value(opens_); }            // the successful ones
    int lastFlags() const { return value(flags_); }
    int closes() const { return value(closes_); }          // device descriptors that ended

private:
    int value(const int &counter) const
    {
        std::lock_guard lock(mutex_);
        return counter;
    }

    preload::Driver *const behind_;
    mutable std::mutex mutex_;
    int attempts_ = 0, opens_ = 0, flags_ = -1, closes_ = 0;
    int failures_ = 0, failErrno_ = 0;
};

} // namespace fake

#endif
