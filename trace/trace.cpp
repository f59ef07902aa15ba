// libtarvish-trace.so: forwards every open and exchange of the device to the
// layer below (the stack driver, or the simulator preloaded after this
// library) and writes one line about each. docs/trace.md tells the lines.
//
// TARVISH_TRACE_FILE=PATH    append the lines to PATH (default: standard error)
// TARVISH_TRACE_FORMAT=json  JSON Lines instead of text
// TARVISH_PROFILE=PATH       the driver's profile, to name its values
// TARVISH_TRACE=dormant      nothing until tarvish-trace --attach (control.hpp)
//
// Preloaded into a device's management daemon, so it needs libc alone and
// takes no heap: the facts on the caller's stack, the line in one static
// buffer.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <pthread.h>
#include <string_view>

#include "control.hpp"
#include "device.hpp"
#include "guest.hpp"
#include "exchange.hpp"
#include "line.hpp"
#include "output.hpp"
#include "profile.hpp"
#include "record.hpp"

namespace trace {
namespace {

using namespace std::literals;

// One line of the trace's own on standard error: the parts given, in order.
void say(const char *a, const char *b, const char *c = "", const char *d = "", const char *e = "")
{
    guest::say("tarvish-trace: ", a, b, c, d, e);
}

// The settings, read at the first device call under `lock`; a dormant
// trace's change under it too, at an attach or a detach. Each line is made
// and written under `lock` (its facts are gathered from the caller's memory
// before, outside it): one at a time, in order, each in one write() where it
// can be. The guest core's lock: fork() waits for a line in progress, and
// the child finds it free.
constinit guest::Lock lock;
enum Mode : unsigned char { Unset, Always, Dormant };
std::atomic<unsigned char> mode{Unset};
// Dormant: whether an attach is in effect, and when to look for a change.
std::atomic<bool> attached{false};
constinit control::Schedule schedule;
bool tracing = true; // false: a recording alone was asked for
bool jsonLines = false;
const profile::Profile *driver = nullptr;
bool profileTried = false;
constinit profile::Profile loaded;
constinit Output output;
// The lines lost since the last one written, told before the next; and
// whether a line was cut, leaving a fragment the next one must not extend.
unsigned long lostLines = 0;
bool cut = false;
pid_t linesOf = 0; // the process they are counted for: a child's parent's are the parent's to tell
// A newline, the line of the lines lost, and the line.
char buffer[1 + lostLineMax + lineMax];

// A device call made from inside the trace (a signal handler's exchange, a
// trace file that is the device itself) goes below untraced, rather than
// waiting for the lock its own thread holds.
__attribute__((tls_model("initial-exec"))) thread_local bool inside = false;

void loadProfile()
{
    if (profileTried)
        return;
    profileTried = true;
    if (const char *file = profile::choose(nullptr)) {
        profile::Error error;
        if (profile::load(file, loaded, error))
            driver = &loaded;
        else
            say(error.c_str(), "; tracing without a profile");
    }
}

void setUp()
{
    if (const char *how = std::getenv("TARVISH_TRACE"); how && *how) {
        if (std::strcmp(how, "dormant") == 0) {
            // Nothing opened, nothing written, until an attach asks.
            control::settings(say);
            mode.store(Dormant, std::memory_order_release);
            return;
        }
        say("TARVISH_TRACE=", how, ": expected dormant; tracing");
    }
    const char *format = std::getenv("TARVISH_TRACE_FORMAT");
    if (format && *format && std::strcmp(format, "text") != 0) {
        if (std::strcmp(format, "json") == 0)
            jsonLines = true;
        else
            say("TARVISH_TRACE_FORMAT=", format, ": expected text or json; writing text");
    }
    const char *path = std::getenv("TARVISH_TRACE_FILE");
    if (const char *why = output.open(path))
        say("cannot open TARVISH_TRACE_FILE=", path, ": ", why, "; tracing to standard error");
    else if (output.waiting())
        say("TARVISH_TRACE_FILE=", path, ": no reader; lines are counted as lost until one opens it");
    loadProfile();
    // A recording replaces the lines on standard error; with TARVISH_TRACE_FILE both are written.
    if (record::start(driver, say) && !(path && *path))
        tracing = false;
    mode.store(Always, std::memory_order_release);
}

// The attach in effect withdrawn: what it opened is closed.
void detach()
{
    output.close();
    record::stop();
    attached.store(false, std::memory_order_relaxed);
}

// A request put in effect, the one before withdrawn.
void attach(const control::Request &r)
{
    loadProfile();
    jsonLines = r.json;
    lostLines = 0;
    cut = false;
    tracing = false;
    if (r.output[0]) {
        if (const char *why = output.open(r.output, r.owner))
            say("cannot open ", r.output, ": ", why, "; not tracing");
        else
            tracing = true;
        if (tracing && output.waiting())
            say(r.output, ": no reader; lines are counted as lost until one opens it");
    }
    const bool recording = r.record[0] && record::start(r.record, r.maxSize, r.owner, driver, say);
    attached.store(tracing || recording, std::memory_order_release);
}

// The settings read, once per process, under the lock. errno is kept.
void settle()
{
    const int error = errno;
    inside = true;
    {
        const guest::Locked held(lock);
        if (mode.load(std::memory_order_relaxed) == Unset)
            setUp();
    }
    inside = false;
    errno = error;
}

// A dormant trace's look at its control file, due; returns whether lines
// are made. errno is kept.
bool look()
{
    const int error = errno;
    inside = true;
    bool on;
    {
        const guest::Locked held(lock);
        if (schedule.due()) { // not already looked at by another thread
            schedule.later();
            static control::Request request; // two paths: too large for another's stack
            switch (control::look(request)) {
            case control::Change::None: break;
            case control::Change::Off: detach(); break;
            case control::Change::On:
                detach();
                attach(request);
                break;
            }
        }
        on = attached.load(std::memory_order_relaxed);
    }
    inside = false;
    errno = error;
    return on;
}

// Whether this device call is traced: always, or while attached. A dormant
// trace's cost per exchange is this, with a coarse clock's read.
bool awake()
{
    for (;;) {
        switch (mode.load(std::memory_order_acquire)) {
        case Always: return true;
        case Dormant: return schedule.due() ? look() : attached.load(std::memory_order_acquire);
        default: settle(); break;
        }
    }
}

// Marks the thread as inside the trace until its line is sent; the profile to decode by.
const profile::Profile *begin()
{
    inside = true;
    return driver;
}

std::size_t render(const Facts &facts, char *out)
{
    return jsonLines ? json(facts, out) : text(facts, out);
}

std::size_t render(const DeviceCall &call, char *out, std::size_t size = lineMax)
{
    return jsonLines ? json(call, out, size) : text(call, out, size);
}

// The line of `size` bytes at `line` (in `buffer`, after room for the
// lines lost and a newline), written after those, in the same write. Made
// and called under the lock; unlocks it.
char *const line = buffer + 1 + lostLineMax;

void send(std::size_t size)
{
    char *at = line;
    if (linesOf != guest::processId()) {
        linesOf = guest::processId();
        lostLines = 0;
        cut = false;
    }
    if (lostLines) {
        char told[lostLineMax];
        const std::size_t n = render(lost(lostLines), told, sizeof told);
        at -= n;
        std::memcpy(at, told, n);
    }
    if (cut)
        *--at = '\n';
    switch (output.write(at, static_cast<std::size_t>(line + size - at))) {
    case Written::Whole:
        lostLines = 0;
        cut = false;
        break;
    case Written::Cut:
        cut = true;
        [[fallthrough]];
    case Written::Lost:
        ++lostLines;
        break;
    }
    lock.unlock();
    inside = false;
}

// The event recorded and traced, in the order the lock gives both.
template <class Facts>
void emit(const Facts &facts)
{
    lock.lock();
    if (mode.load(std::memory_order_relaxed) == Dormant && !attached.load(std::memory_order_relaxed)) {
        lock.unlock(); // detached since the exchange began
        inside = false;
        return;
    }
    record::event(facts);
    if (tracing) {
        send(render(facts, line));
        return;
    }
    lock.unlock();
    inside = false;
}

class Trace : public preload::Driver {
public:
    constexpr Trace() = default;
    // The one Trace is static: its deleting destructor, which the virtual
    // one brings, must not pull in the C++ runtime's operator delete.
    static void operator delete(void *, std::size_t) {}

    // Whatever the trace does, the caller gets the layer below's return and errno.
    int open(int flags, const preload::OpenBelow &below) override
    {
        if (inside)
            return below(flags);
        // The device is opened before the trace's settings are read: the
        // device's number is the lowest free, as without the trace.
        const std::int64_t start = monotonicNs();
        const int fd = below(flags);
        const std::int64_t took = monotonicNs() - start;
        const int error = errno;
        if (!awake())
            return fd;
        begin();
        emit(opened(flags, fd, error, took));
        errno = error;
        return fd;
    }

    int ioctl(int fd, unsigned long code, void *request, preload::IoctlBelow below) override
    {
        if (inside || !awake())
            return below(fd, code, request);
        Sent sent;
        capture(sent, code, request, fd);
        const std::int64_t start = monotonicNs();
        const int ret = below(fd, code, request);
        sent.duration = monotonicNs() - start;
        const int error = errno;
        const profile::Profile *decoder = begin();
        // Gathered outside the lock: copies from the caller's memory may
        // take the copy pipe's lock, never while the trace's is held.
        emit(gather(sent, code, request, ret, error, decoder));
        errno = error;
        return ret;
    }

    void closed(int fd) override
    {
        if (inside || !awake())
            return;
        const int error = errno;
        begin();
        emit(trace::closed(fd));
        errno = error;
    }
};

// Never destroyed: exchanges may come from other libraries' destructors at
// exit. Made in place, as it has no state, so that no constructor runs at
// load and no destructor is registered.
alignas(Trace) unsigned char storage[sizeof(Trace)];

} // namespace
} // namespace trace

// An unoptimised build emits the Driver base's own vtable, whose deleting
// destructor names the global operator delete, which the C++ runtime the
// trace is linked without would define. No Driver of the trace is ever
// deleted: these are never called, and are local to the library.
void operator delete(void *) noexcept
{
    __builtin_trap();
}

void operator delete(void *, std::size_t) noexcept
{
    __builtin_trap();
}

namespace preload {

// The interposer asks once, under its lock.
Driver *defaultDriver()
{
    return new (trace::storage) trace::Trace;
}

} // namespace preload
