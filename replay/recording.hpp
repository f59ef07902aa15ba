// A recording as libtarvish-trace.so writes it (docs/recording.md), read
// and checked whole before anything starts, and brought to this host's byte
// order field by field: the record's by the command table, the statistics
// entries by the profile (32-bit words without one).
#ifndef TARVISH_REPLAY_RECORDING_HPP
#define TARVISH_REPLAY_RECORDING_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.hpp"

namespace profile {
struct Profile;
}

namespace replay {

inline constexpr std::size_t recordSize = 14;
using Record = std::array<std::uint8_t, recordSize>;

struct Event {
    enum Kind : std::uint8_t { Open, Close, Ioctl } kind = Ioctl;
    std::size_t line = 0; // in the file, from 1
    std::uint64_t seq = 0;
    long pid = 0;
    int ret = 0, error = 0;
    int flags = 0;               // an open's
    unsigned code = 0;           // an exchange's request number
    std::optional<Record> sent;  // null: the caller's record was unreadable
    std::optional<Record> answered;
    std::optional<std::uint8_t> result;
    // The buffer: entries as sent and as answered; `withheld` bytes of key
    // material or of memory the caller could not read, never shown.
    bool buffer = false;
    std::vector<std::uint8_t> in, out;
    std::vector<std::uint8_t> raw; // statistics kept raw, until cut to the profile's entries
    std::size_t withheld = 0;
    bool secret = false;
    bool unknownLayout = false; // statistics no profile lays out: the caller's buffer is left as it was

    const protocol::Command *command() const { return protocol::command(code); }
    const protocol::Layout *layout() const
    {
        const protocol::Command *c = command();
        return c && sent ? &protocol::layoutOf(*c, sent->data()) : nullptr;
    }
};

struct Recording {
    std::string path;
    std::string processor, byteOrder, library, profileName, started;
    bool swapped = false;   // made on the other byte order; the events are converted
    bool cutLast = false;   // the last line was cut (the process killed while writing)
    std::vector<Event> events;

    std::size_t exchanges() const;
};

// One line naming the file, the line and the fault.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view formatName = "tarvish-recording";
inline constexpr int formatVersion = 1;

// The recording at `path`, its events in this host's byte order; `driver`
// lays out statistics entries, whose bytes are refused without it when
// `sized` (or the byte order differs). An answer larger than its request
// leaves room for is refused. Throws Refused; errno is kept.
Recording load(const std::string &path, const profile::Profile *driver, bool sized = false);

// The profile's name the header gives ("" for none); throws Refused only
// for a file that cannot be read (load() checks the rest).
std::string peekProfileName(const std::string &path);

// "fnv1a64:" and the command table's digest, as the header names it.
std::string protocolName();

} // namespace replay

#endif
