// The stack device as an interposed process sees it.
//
// The interposer hands every open of the device path and every ioctl on a
// descriptor that is the device to a Driver, and tells it when one stops
// being the device; it knows nothing of commands. A Driver decides what
// stands behind the path: the tests' scripted driver, the simulated ONU, or
// the trace over the layer below.
//
// Linked into products loaded where there is no C++ runtime: libc alone, no
// exceptions, no RTTI, no heap, state constant-initialised. A Driver that
// throws must catch its own: nothing may unwind into the caller's C frames.
#ifndef TARVISH_PRELOAD_DEVICE_HPP
#define TARVISH_PRELOAD_DEVICE_HPP

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <type_traits>

namespace preload {

extern const char *const devicePath;

// The caller's open made one layer down (libc, or a layer preloaded after
// this one) with the flags given: below(flags). It refers to a callable in
// the interposer's frame, valid during the Driver::open call it is passed to.
class OpenBelow {
public:
    template <class Fn, class = std::enable_if_t<!std::is_same_v<std::decay_t<Fn>, OpenBelow>>>
    OpenBelow(const Fn &fn) : call_(&invoke<Fn>), fn_(&fn)
    {
    }
    int operator()(int flags) const { return call_(fn_, flags); }

private:
    template <class Fn>
    static int invoke(const void *fn, int flags)
    {
        return (*static_cast<const Fn *>(fn))(flags);
    }
    int (*call_)(const void *fn, int flags);
    const void *fn_;
};

using IoctlBelow = int (*)(int fd, unsigned long cmd, ...);

// A descriptor of /dev/null, the default driver's stand-in for the device,
// close-on-exec and non-blocking as the caller's open `flags` ask.
int openStandIn(int flags);

// Every member is inline: the vtable is emitted where a driver is built, so
// the interposer's objects need neither it nor the runtime it names.
class Driver {
public:
    virtual ~Driver() = default;
    // Open the device; by default a descriptor of /dev/null stands in for it,
    // so each is real, unique and above 0 unless descriptor 0 is free.
    virtual int open(int flags, const OpenBelow &) { return openStandIn(flags); }
    // `cmd` is the request number as the kernel takes it: its low 32 bits.
    // `request` is the ioctl argument as the caller passed it. Returns what
    // ioctl returns and sets errno itself when it fails. Must be thread-safe.
    // By default the layer below answers. Not pure: a pure virtual's slot
    // names the C++ runtime's __cxa_pure_virtual, which an unoptimised build
    // keeps.
    virtual int ioctl(int fd, unsigned long cmd, void *request, IoctlBelow below) { return below(fd, cmd, request); }
    // `fd` is no longer the device: closed, replaced by another file, or
    // refused for want of room. It may be closed or reused already: never
    // touch it. Must be thread-safe.
    virtual void closed(int) {}
};

// What the product linked with the interposer attaches by default; none in
// the tests, which attach their own.
Driver *defaultDriver();

// Which descriptors are the device, and the driver behind them.
class Device {
public:
    // Descriptors below this number are recorded one bit each, read
    // lock-free by every ioctl of the process...
    static constexpr int bitmapEnd = 4096;
    // ...and at most this many at or above it at once, in a table. An open
    // or duplicate of the device that would need one more fails with EMFILE:
    // a device descriptor is refused, never forgotten.
    static constexpr int tableSize = 128;

    // The attached driver, or the product's default; null after attach(nullptr).
    Driver *driver();
    void attach(Driver *driver);

    bool owns(int fd) const;
    // Records `fd` as the device; false, recording nothing, when the table is full.
    bool adopt(int fd);
    // `fd` is the device no longer: the driver is told. False if it was not.
    bool forget(int fd);
    // Takes back an adopt() whose descriptor was never made; the driver is not told.
    void disown(int fd);

    // The device descriptors of a range, out of the record while a call that
    // may close them runs: then told to the driver, or put back.
    struct Taken {
        std::uint32_t low[bitmapEnd / 32];  // the bits cleared
        int high[tableSize];                // the table's slots, kept for them meanwhile
        int highCount;
    };
    void take(unsigned first, unsigned last, Taken &taken);
    void tell(const Taken &taken);
    void restore(const Taken &taken);

private:
    static void takeDefault();
    bool clear(int fd);
    void tell(int fd);

    std::atomic<std::uint32_t> low_[bitmapEnd / 32]{};  // 32-bit: lock-free on the targets
    std::atomic<int> high_[tableSize]{};                 // 0: free; negative: taken
    std::atomic<int> highUsed_{0};
    std::atomic<Driver *> driver_{nullptr};
    std::atomic<bool> defaulted_{false};
};

Device &device();

// Constants of this platform, from the one translation unit that may see <fcntl.h>.
extern const int openCreate;
extern const int openTmpfile;
extern const int fcntlDupfd;
extern const int fcntlDupfdCloexec;
extern const int closeRangeCloexec;

} // namespace preload

#endif
