// libtarvish-trace.so: forwards every open and exchange of the device to the
// layer below (the stack driver, or the simulator preloaded after this
// library) and writes one line about each. docs/trace.md tells the lines.
//
// TARVISH_TRACE_FILE=PATH    append the lines to PATH (default: standard error)
// TARVISH_TRACE_FORMAT=json  JSON Lines instead of text
// TARVISH_PROFILE=PATH       the driver's profile, to name its values
// TARVISH_RECORD_FILE=PATH   a recording for tarvish-replay (record.cpp, docs/recording.md)
//
// Preloaded into a device's management daemon, so it needs libc alone and
// takes no heap: the facts on the caller's stack, the line in one static
// buffer.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <new>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

#include "device.hpp"
#include "exchange.hpp"
#include "line.hpp"
#include "profile.hpp"
#include "record.hpp"

namespace trace {
namespace {

using namespace std::literals;

constexpr int standardError = 2;

void writeAll(int fd, const char *p, std::size_t left)
{
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // a trace that cannot be written never fails the exchange
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// One line of the trace's own on standard error.
void say(std::initializer_list<std::string_view> parts)
{
    char message[1024];
    Line line(message, sizeof message);
    line.put("tarvish-trace: "sv);
    for (const std::string_view part : parts)
        line.printable(part);
    writeAll(standardError, message, line.finish());
}

// Everything below is set up at the first line and then only read, all
// under `lock`: one line is made and written at a time, each in one write()
// on a descriptor opened for appending, so that threads and processes
// sharing one file keep their lines whole.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
bool ready = false;
int output = standardError;
bool tracing = true; // false: a recording alone was asked for
bool jsonLines = false;
const profile::Profile *driver = nullptr;
constinit profile::Profile loaded;
char buffer[lineMax];

// A device call made from inside the trace (a signal handler's exchange, a
// trace file that is the device itself) goes below untraced, rather than
// waiting for the lock its own thread holds.
__attribute__((tls_model("initial-exec"))) thread_local bool inside = false;

// A child that fork() makes while another thread writes a line would
// inherit the lock held, and wait for it forever: fork() waits for the line.
void beforeFork()
{
    pthread_mutex_lock(&lock);
}

void afterFork()
{
    pthread_mutex_unlock(&lock);
}

// Registered before the lock is first taken: a fork between the first
// thread's lock and the registration would leave its child the lock held.
pthread_once_t forkHandlers = PTHREAD_ONCE_INIT;

void registerForkHandlers()
{
    pthread_atfork(beforeFork, afterFork, afterFork);
}

void setUp()
{
    ready = true;
    const char *format = std::getenv("TARVISH_TRACE_FORMAT");
    if (format && *format && std::strcmp(format, "text") != 0) {
        if (std::strcmp(format, "json") == 0)
            jsonLines = true;
        else
            say({"TARVISH_TRACE_FORMAT="sv, format, ": expected text or json; writing text"sv});
    }
    const char *path = std::getenv("TARVISH_TRACE_FILE");
    if (path && *path) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            output = fd;
        else
            say({"cannot open TARVISH_TRACE_FILE="sv, path, ": "sv, std::strerror(errno), "; tracing to standard error"sv});
    }
    if (const char *file = profile::choose(nullptr)) {
        profile::Error error;
        if (profile::load(file, loaded, error))
            driver = &loaded;
        else
            say({error.c_str(), "; tracing without a profile"sv});
    }
    // A recording replaces the lines on standard error; with TARVISH_TRACE_FILE both are written.
    if (record::start(driver, say) && output == standardError)
        tracing = false;
}

// A line is made under the lock, which set-up takes first: begin() gives
// the profile to decode by, end() writes the line of `size` bytes.
const profile::Profile *begin()
{
    inside = true;
    pthread_once(&forkHandlers, registerForkHandlers);
    pthread_mutex_lock(&lock);
    if (!ready)
        setUp();
    return driver;
}

void end(std::size_t size)
{
    writeAll(output, buffer, size);
    pthread_mutex_unlock(&lock);
    inside = false;
}

template <class Facts>
std::size_t render(const Facts &facts)
{
    if (!tracing)
        return 0;
    return jsonLines ? json(facts, buffer) : text(facts, buffer);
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
        const int fd = below(flags);
        if (inside)
            return fd;
        const int error = errno;
        begin();
        const DeviceCall call = opened(flags, fd, error);
        record::device(call);
        end(render(call));
        errno = error;
        return fd;
    }

    int ioctl(int fd, unsigned long code, void *request, preload::IoctlBelow below) override
    {
        if (inside)
            return below(fd, code, request);
        Sent sent;
        capture(sent, code, request, fd);
        const int ret = below(fd, code, request);
        const int error = errno;
        const profile::Profile *decoder = begin();
        const Facts facts = gather(sent, code, request, ret, error, decoder);
        record::exchange(facts);
        end(render(facts));
        errno = error;
        return ret;
    }

    void closed(int fd) override
    {
        if (inside)
            return;
        const int error = errno;
        begin();
        const DeviceCall call = trace::closed(fd);
        record::device(call);
        end(render(call));
        errno = error;
    }
};

// Never destroyed: exchanges may come from other libraries' destructors at
// exit. Made in place, as it has no state, so that no constructor runs at
// load and no destructor is registered.
alignas(Trace) unsigned char storage[sizeof(Trace)];

} // namespace
} // namespace trace

namespace preload {

// The interposer asks once, under its lock.
Driver *defaultDriver()
{
    return new (trace::storage) trace::Trace;
}

} // namespace preload
