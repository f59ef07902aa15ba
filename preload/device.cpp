#include "device.hpp"
#include "device_path.hpp"
#include "guest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <type_traits>
#include <unistd.h>
#ifndef CLOSE_RANGE_CLOEXEC
#include <linux/close_range.h>
#endif

namespace preload {

const char *const devicePath = TARVISH_DEVICE_PATH;
const int openCreate = O_CREAT;
const int openTmpfile = O_TMPFILE;
const int fcntlDupfd = F_DUPFD;
const int fcntlDupfdCloexec = F_DUPFD_CLOEXEC;
const int closeRangeCloexec = CLOSE_RANGE_CLOEXEC;

namespace {

// Never destroyed, so exchanges may come from other libraries' destructors at exit.
static_assert(std::is_trivially_destructible_v<Device>);
constinit Device instance;

// Writers of the table above the bitmap. Held only over the table itself,
// never across a call out; a child, alone in its process, starts with it
// free whatever its parent's other threads held. Not a guest::Lock, which
// fork() waits for: it is first taken inside the layers' own locks.
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
constinit guest::Once forkWatched;

void freeInChild()
{
    tableLock = PTHREAD_MUTEX_INITIALIZER;
}

class TableLock {
public:
    TableLock()
    {
        forkWatched.run([] { pthread_atfork(nullptr, nullptr, freeInChild); });
        pthread_mutex_lock(&tableLock);
    }
    ~TableLock() { pthread_mutex_unlock(&tableLock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// The product's default driver is asked for once, under the guest core's
// Once: a child forked while another thread asked asks again.
constinit guest::Once defaulted;

std::uint32_t bitOf(int fd)
{
    return std::uint32_t{1} << (static_cast<unsigned>(fd) % 32);
}

} // namespace

__attribute__((weak)) Driver *defaultDriver()
{
    return nullptr;
}

int openStandIn(int flags)
{
    return ::open("/dev/null", O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
}

Device &device()
{
    return instance;
}

// Whatever the product does to make its driver, the caller's errno stays.
void Device::takeDefault()
{
    const int saved = errno;
    Driver *d = defaultDriver();
    errno = saved;
    instance.driver_.store(d, std::memory_order_release);
    instance.defaulted_.store(true, std::memory_order_release);
}

Driver *Device::driver()
{
    if (!defaulted_.load(std::memory_order_acquire))
        defaulted.run(takeDefault);
    return driver_.load(std::memory_order_acquire);
}

// The default is taken first, so that it never replaces a driver attached.
void Device::attach(Driver *d)
{
    defaulted.run(takeDefault);
    driver_.store(d, std::memory_order_release);
}

bool Device::owns(int fd) const
{
    if (fd < 0)
        return false;
    if (fd < bitmapEnd)
        return (low_[fd / 32].load(std::memory_order_acquire) & bitOf(fd)) != 0;
    if (highUsed_.load(std::memory_order_acquire) == 0)
        return false;
    for (const auto &slot : high_)
        if (slot.load(std::memory_order_acquire) == fd)
            return true;
    return false;
}

bool Device::adopt(int fd)
{
    if (fd < 0)
        return false;
    if (fd < bitmapEnd) {
        low_[fd / 32].fetch_or(bitOf(fd), std::memory_order_acq_rel);
        return true;
    }
    TableLock lock;
    std::atomic<int> *free = nullptr;
    for (auto &slot : high_) {
        const int held = slot.load(std::memory_order_relaxed);
        if (held == fd)
            return true;
        if (held == 0 && !free)
            free = &slot;
    }
    if (!free)
        return false;
    highUsed_.fetch_add(1, std::memory_order_acq_rel);
    free->store(fd, std::memory_order_release);
    return true;
}

bool Device::clear(int fd)
{
    if (!owns(fd))
        return false;
    if (fd < bitmapEnd)
        return (low_[fd / 32].fetch_and(~bitOf(fd), std::memory_order_acq_rel) & bitOf(fd)) != 0;
    TableLock lock;
    bool was = false;
    for (auto &slot : high_)
        if (slot.load(std::memory_order_relaxed) == fd) {
            slot.store(0, std::memory_order_release);
            highUsed_.fetch_sub(1, std::memory_order_acq_rel);
            was = true;
        }
    return was;
}

// Outside every lock: the driver may close descriptors of its own.
void Device::tell(int fd)
{
    if (Driver *d = driver()) {
        const int saved = errno;
        d->closed(fd);
        errno = saved;
    }
}

bool Device::forget(int fd)
{
    if (!clear(fd))
        return false;
    tell(fd);
    return true;
}

void Device::disown(int fd)
{
    clear(fd);
}

void Device::take(unsigned first, unsigned last, Taken &taken)
{
    taken.highCount = 0;
    constexpr unsigned end = bitmapEnd;
    for (unsigned word = 0; word < end / 32; ++word) {
        taken.low[word] = 0;
        const unsigned base = word * 32;
        if (first > last || first > base + 31 || last < base)
            continue;
        const unsigned from = first > base ? first - base : 0;
        const unsigned to = last < base + 31 ? last - base : 31;
        const auto mask = static_cast<std::uint32_t>((std::uint64_t{2} << to) - (std::uint64_t{1} << from));
        if (low_[word].load(std::memory_order_acquire) & mask)
            taken.low[word] = low_[word].fetch_and(~mask, std::memory_order_acq_rel) & mask;
    }
    if (first > last || last < end || highUsed_.load(std::memory_order_acquire) == 0)
        return;
    // A taken slot holds its number negated: no longer the device, but kept
    // for it, so that putting it back cannot find the table full.
    TableLock lock;
    for (int i = 0; i < tableSize; ++i) {
        const int held = high_[i].load(std::memory_order_relaxed);
        if (held > 0 && static_cast<unsigned>(held) >= first && static_cast<unsigned>(held) <= last) {
            high_[i].store(-held, std::memory_order_release);
            taken.high[taken.highCount++] = i;
        }
    }
}

void Device::tell(const Taken &taken)
{
    int fds[tableSize];
    {
        TableLock lock;
        for (int i = 0; i < taken.highCount; ++i) {
            std::atomic<int> &slot = high_[taken.high[i]];
            fds[i] = -slot.load(std::memory_order_relaxed);
            slot.store(0, std::memory_order_release);
            highUsed_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    for (unsigned word = 0; word < bitmapEnd / 32; ++word)
        for (unsigned bit = 0; bit < 32; ++bit)
            if (taken.low[word] & (std::uint32_t{1} << bit))
                tell(static_cast<int>(word * 32 + bit));
    for (int i = 0; i < taken.highCount; ++i)
        tell(fds[i]);
}

void Device::restore(const Taken &taken)
{
    for (unsigned word = 0; word < bitmapEnd / 32; ++word)
        if (taken.low[word])
            low_[word].fetch_or(taken.low[word], std::memory_order_acq_rel);
    TableLock lock;
    for (int i = 0; i < taken.highCount; ++i) {
        std::atomic<int> &slot = high_[taken.high[i]];
        slot.store(-slot.load(std::memory_order_relaxed), std::memory_order_release);
    }
}

} // namespace preload
