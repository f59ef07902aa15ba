// libtarvish-trace.so: forwards every open and exchange of the device to the
// layer below (the stack driver, or the simulator preloaded after this
// library) and writes one line about each. docs/trace.md tells the lines.
//
// TARVISH_TRACE_FILE=PATH    append the lines to PATH (default: standard error)
// TARVISH_TRACE_FORMAT=json  JSON Lines instead of text
// TARVISH_PROFILE=PATH       the driver's profile, to name its values
//
// Preloaded into a device's management daemon, so it needs libc alone and
// takes no heap: the facts on the caller's stack, the line in one static
// buffer.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

#include "device.hpp"
#include "exchange.hpp"
#include "line.hpp"
#include "profile.hpp"

namespace trace {
namespace {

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
template <class... Parts>
void say(const Parts &...parts)
{
    char buffer[1024];
    Line line(buffer, sizeof buffer);
    line.put("tarvish-trace: ");
    (line.printable(parts), ...);
    writeAll(standardError, buffer, line.finish());
}

// Everything below is set up at the first line and then only read, all
// under `lock`: one line is made and written at a time, each in one write()
// on a descriptor opened for appending, so that threads and processes
// sharing one file keep their lines whole.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
bool ready = false;
int output = standardError;
bool jsonLines = false;
const profile::Profile *driver = nullptr;
constinit profile::Profile loaded;
char buffer[lineMax];

// A device call made from inside the trace (a signal handler's exchange, a
// trace file that is the device itself) goes below untraced, rather than
// waiting for the lock its own thread holds.
__attribute__((tls_model("initial-exec"))) thread_local bool inside = false;

void setUp()
{
    ready = true;
    const char *format = std::getenv("TARVISH_TRACE_FORMAT");
    if (format && *format && std::strcmp(format, "text") != 0) {
        if (std::strcmp(format, "json") == 0)
            jsonLines = true;
        else
            say("TARVISH_TRACE_FORMAT=", format, ": expected text or json; writing text");
    }
    const char *path = std::getenv("TARVISH_TRACE_FILE");
    if (path && *path) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            output = fd;
        else
            say("cannot open TARVISH_TRACE_FILE=", path, ": ", std::strerror(errno), "; tracing to standard error");
    }
    if (const char *file = profile::choose(nullptr)) {
        profile::Error error;
        if (profile::load(file, loaded, error))
            driver = &loaded;
        else
            say(error.c_str(), "; tracing without a profile");
    }
}

// `facts(driver)` gathers what the line tells; errno is the caller's again after.
template <class Gather>
void emit(Gather &&facts)
{
    const int error = errno;
    inside = true;
    pthread_mutex_lock(&lock);
    if (!ready)
        setUp();
    const auto gathered = facts(driver);
    writeAll(output, buffer, jsonLines ? json(gathered, buffer) : text(gathered, buffer));
    pthread_mutex_unlock(&lock);
    inside = false;
    errno = error;
}

class Trace : public preload::Driver {
public:
    constexpr Trace() = default;
    // The one Trace is static: its deleting destructor, which the virtual
    // one brings, must not pull in the C++ runtime's operator delete.
    static void operator delete(void *, std::size_t) {}

    int open(int flags, const preload::OpenBelow &below) override
    {
        // Without a device below, the open's failure and errno reach the caller unchanged.
        const int fd = below(flags);
        if (!inside) {
            const int error = errno;
            emit([&](const profile::Profile *) { return opened(flags, fd, error); });
        }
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
        emit([&](const profile::Profile *d) { return gather(sent, code, request, ret, error, d); });
        return ret;
    }

    void closed(int fd) override
    {
        if (!inside)
            emit([&](const profile::Profile *) { return trace::closed(fd); });
    }
};

// Never destroyed: exchanges may come from other libraries' destructors at exit.
union Storage {
    constexpr Storage() : trace() {}
    ~Storage() {}
    Trace trace;
};
constinit Storage storage;

} // namespace
} // namespace trace

namespace preload {

Driver *defaultDriver()
{
    return &trace::storage.trace;
}

} // namespace preload
