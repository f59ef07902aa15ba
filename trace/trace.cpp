// libtarvish-trace.so: forwards every exchange to the layer below (the
// stack driver, or the simulator preloaded after this library) and writes
// one line about it.
//
// TARVISH_TRACE_FILE=PATH    append the lines to PATH (default: standard error)
// TARVISH_TRACE_FORMAT=json  JSON Lines instead of text
//
// A line: the time (UTC), pid, command, operation, ret, errno, result; then
// the record's fields as the command's table names them (in-fields as sent,
// out-fields as answered after a return of 0) and the buffer's entries.
// Key material is never read: the line gives its length only.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "device.hpp"
#include "exchange.hpp"

namespace trace {
namespace {

constexpr int standardError = 2;

void say(std::string_view line)
{
    [[maybe_unused]] auto written = ::write(standardError, line.data(), line.size());
}

// Where the lines go. Each is one write() on a descriptor opened for
// appending, so that processes sharing one file keep their lines whole.
class Sink {
public:
    void write(const std::string &line)
    {
        const int fd = descriptor();
        const char *p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    int descriptor()
    {
        std::call_once(once_, [this] {
            const char *path = std::getenv("TARVISH_TRACE_FILE");
            if (!path || !*path)
                return;
            const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                fd_ = fd;
                return;
            }
            say("tarvish-trace: cannot open TARVISH_TRACE_FILE=" + std::string(path) + ": " +
                std::strerror(errno) + "; tracing to standard error\n");
        });
        return fd_;
    }

    std::once_flag once_;
    int fd_ = standardError;
};

bool jsonRequested()
{
    const char *format = std::getenv("TARVISH_TRACE_FORMAT");
    if (!format || !*format || std::strcmp(format, "text") == 0)
        return false;
    if (std::strcmp(format, "json") == 0)
        return true;
    say("tarvish-trace: TARVISH_TRACE_FORMAT=" + std::string(format) + ": expected text or json; writing text\n");
    return false;
}

// Tracing never changes an exchange: whatever goes wrong in it, the
// caller gets the layer below's return and errno.
template <class Fn>
bool quietly(Fn &&fn)
{
    try {
        fn();
        return true;
    } catch (...) {
        return false;
    }
}

class Trace : public preload::Driver {
public:
    // Without a device below, the open's failure and errno reach the caller unchanged.
    int open(int flags, const preload::OpenBelow &below) override { return below(flags); }

    int ioctl(int fd, unsigned long code, void *request, preload::IoctlBelow below) override
    {
        Sent sent;
        const bool captured = quietly([&] { capture(sent, code, request); });
        const int ret = below(fd, code, request);
        const int error = errno;
        if (captured)
            quietly([&] {
                const Facts facts = gather(sent, code, request, ret, error);
                sink_.write(json_ ? json(facts) : text(facts));
            });
        errno = error;
        return ret;
    }

private:
    const bool json_ = jsonRequested();
    Sink sink_;
};

} // namespace
} // namespace trace

namespace preload {

Driver *defaultDriver()
{
    static trace::Trace *trace = new trace::Trace;
    return trace;
}

} // namespace preload
