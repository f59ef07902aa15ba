// A dormant trace (TARVISH_TRACE=dormant) is switched on and off from
// outside by a control file that `tarvish-trace --attach=PID` writes and
// `--detach=PID` removes: DIR/PID, DIR being TARVISH_TRACE_CONTROL or
// /tmp/tarvish-trace.EUID. The layer looks for it at most once a second, at
// an exchange, and trusts it only where nobody but the process's user or
// root could have put it. docs/trace.md tells the file and the rules.
// libc alone, no heap; called under the trace's lock.
#ifndef TARVISH_TRACE_CONTROL_HPP
#define TARVISH_TRACE_CONTROL_HPP

#include <atomic>
#include <climits>
#include <ctime>
#include <sys/types.h>

#include "guest.hpp"
#include "record.hpp"

namespace trace::control {

// What a control file asks for.
struct Request {
    char output[PATH_MAX];  // the lines' FILE, or empty
    char record[PATH_MAX];  // the recording's FILE, or empty
    bool json;
    unsigned long maxSize;  // of the recording; 0: no limit
    uid_t owner;            // the control file's: the files it names must be its or the process's
};

enum class Change {
    None, // as it was
    Off,  // the request in effect is withdrawn
    On,   // a new request, in `request` (after the one in effect, if any, is withdrawn)
};

// Reads TARVISH_TRACE_CONTROL and notes the time: a control file older than
// this process's first exchange was left by an earlier process of its id.
void settings(record::Say say);
// Looks at this process's control file.
Change look(Request &request);

// The next look is due: coarse clock seconds, read through the vDSO, so that
// a dormant exchange costs a few nanoseconds.
inline long seconds()
{
    std::timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<long>(t.tv_sec);
}

// A forked child looks at once: its parent's attach is not its own.
class Schedule {
public:
    bool due() const
    {
        return seconds() >= next_.load(std::memory_order_relaxed) ||
            of_.load(std::memory_order_relaxed) != guest::processId();
    }
    void later()
    {
        of_.store(guest::processId(), std::memory_order_relaxed);
        next_.store(seconds() + 1, std::memory_order_relaxed);
    }

private:
    std::atomic<long> next_{0};
    std::atomic<pid_t> of_{0};
};

} // namespace trace::control

#endif
