// What the trace reports: each exchange's facts gathered once from the bytes
// that travelled, and the device's opens and closes, rendered for people or
// as JSON Lines. Needs libc alone: the facts are plain fixed-size data and
// every line is written into a buffer of lineMax bytes.
#ifndef TARVISH_TRACE_EXCHANGE_HPP
#define TARVISH_TRACE_EXCHANGE_HPP

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "commands.hpp"

namespace profile {
struct Profile;
}

namespace trace {

using protocol::recordSize;
using protocol::requestSize;

// The most bytes of entries a buffer the command table lays out moves: 99
// of 10 bytes (CTC alarm thresholds and statistics). tests/trace checks the
// table against it.
inline constexpr std::size_t bufferMax = 1024;
// A statistics fetch moves at most this many entries: the count's limit.
inline constexpr std::size_t statisticsMax = TARVISH_BATCH_MAX;
// The most fields an entry the table lays out has (the Pers block's 13).
inline constexpr std::size_t entryFieldsMax = 16;
// The bytes of one statistics entry the trace reads, at most: the largest
// entry a profile may lay out.
inline constexpr std::size_t statisticsEntryMax = 1024;
// The longest line, newline included: 99 statistics entries with names as
// long as a profile's may be take some 10 KiB in JSON. tests/trace renders
// the longest line of every command and checks that it fits.
inline constexpr std::size_t lineMax = 16384;

enum class Content : std::uint8_t {
    None,       // the shape has no buffer
    Entries,    // decoded by the command table
    Statistics, // decoded by the driver's profile
    Unknown,    // the driver lays the entries out, and no profile tells how
    Secret,     // key material: only its length is told
    Unreadable, // the address named memory the caller cannot read
};

// What the caller sent, captured before the layer below sees the request.
struct Sent {
    std::timespec time{};
    std::int64_t duration = -1; // ns, set once the layer below has answered
    int fd = -1;
    const protocol::Command *command = nullptr; // null: a request number the header has none for
    const protocol::Layout *layout = nullptr;   // of a readable request of a known command
    bool readable = false;
    std::uint8_t request[requestSize] = {};
    bool entriesReadable = true;
    std::size_t entryBytes = 0;     // of the buffer's in-entries, read into `entries`
    std::uint8_t entries[bufferMax]; // only entryBytes of them are set
};

// One statistics entry as the profile decodes it.
struct Statistic {
    std::uint32_t counter;
    std::uint64_t value;
    const char *name; // the profile's, or null
};

struct Facts {
    std::timespec time{};
    std::int64_t duration = -1; // ns the layer below took (CLOCK_MONOTONIC); negative: not measured
    long pid = 0;
    int fd = -1;
    unsigned long code = 0;
    const protocol::Command *command = nullptr; // null: a request number the header has none for
    bool recordReadable = false;
    std::uint8_t op = 0;
    const protocol::Layout *layout = nullptr;
    std::uint8_t request[requestSize] = {}; // as sent
    bool answered = false;                  // a return of 0, and the record read back
    std::uint8_t answer[recordSize] = {};
    int ret = 0;
    int error = 0;
    bool resultKnown = false; // only a return of 0 carries an answer
    std::uint8_t result = 0;
    const char *resultName = nullptr; // the profile's name of a refusal
    // A record field whose value the profile names (the MPCP status), and the name.
    const protocol::Field *named = nullptr;
    const char *valueName = nullptr;

    Content content = Content::None;
    std::uintptr_t address = 0;
    std::size_t bytes = 0; // the size of the buffer a request names, for Secret and Unreadable
    // Entries: the in-entries as sent and the out-entries as answered, and
    // the entries shown (the more of the two); the entry's fields that
    // travelled, in the table's order, each from the in- or the out-entries.
    std::size_t entriesIn = 0, entriesOut = 0, entries = 0;
    struct Column {
        const protocol::Field *field;
        bool out;
    };
    std::size_t columnCount = 0;
    Column columns[entryFieldsMax];
    struct Table {
        std::uint8_t in[bufferMax];
        std::uint8_t out[bufferMax];
    };
    union {
        Table table;
        Statistic statistics[statisticsMax];
    };

    Facts() {}
};

using protocol::bufferAddress;

// CLOCK_MONOTONIC in nanoseconds, read around the layer below.
inline std::int64_t monotonicNs()
{
    std::timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Note the time and read what travels in. Key material is never read.
void capture(Sent &sent, unsigned long code, const void *request, int fd = -1);
// Everything the line tells, from what was sent and what the caller's
// memory holds after the layer below returned `ret`. Without a profile the
// driver's own values show as numbers and its statistics entries undecoded.
Facts gather(const Sent &sent, unsigned long code, const void *request, int ret, int error,
             const profile::Profile *driver = nullptr);

// The line, newline included, into `out` (lineMax bytes); returns its length.
std::size_t text(const Facts &facts, char *out);
std::size_t json(const Facts &facts, char *out);

// An open of the device, told as strace tells it, the end of a descriptor
// that was the device (closed, or replaced by another file), or the lines
// the trace could not write before this one.
struct DeviceCall {
    enum Kind : std::uint8_t { Open, Close, Lost } kind = Open;
    std::timespec time{};
    std::int64_t duration = -1; // of an open, as in Facts
    long pid = 0;
    int flags = 0; // of an open
    int ret = 0;   // an open's descriptor, or -1
    int error = 0; // of an open that failed
    int fd = -1;   // of a close
    unsigned long lines = 0; // lost
};
DeviceCall opened(int flags, int ret, int error, std::int64_t duration = -1);
DeviceCall closed(int fd);
DeviceCall lost(unsigned long lines);
// The longest lost line, newline included, with room to spare; tests/trace checks it.
inline constexpr std::size_t lostLineMax = 128;

// Into `size` bytes at `out`: a line that does not fit is cut short.
std::size_t text(const DeviceCall &call, char *out, std::size_t size = lineMax);
std::size_t json(const DeviceCall &call, char *out, std::size_t size = lineMax);

// For callers with the standard library (the fuzz target, the tests): the
// preloaded trace never instantiates these.
template <class Facts>
std::string line(std::size_t (*render)(const Facts &, char *), const Facts &facts)
{
    std::string s(lineMax, '\0');
    s.resize(render(facts, s.data()));
    return s;
}
inline std::string text(const Facts &facts)
{
    return line<Facts>(text, facts);
}
inline std::string json(const Facts &facts)
{
    return line<Facts>(json, facts);
}

} // namespace trace

#endif
