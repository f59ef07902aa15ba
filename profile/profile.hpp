// A driver profile: the facts the contract leaves to the driver (statistics
// entry layouts and counter names, MPCP status values, refusal codes) and
// what the simulator needs to serve them. Plain data, read from a JSON file.
//
// Read on the device too (by the trace and tarvishctl), so it needs libc
// alone: fixed-size tables, no exceptions, no C++ runtime.
#ifndef TARVISH_PROFILE_PROFILE_HPP
#define TARVISH_PROFILE_PROFILE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace profile {

inline constexpr std::string_view format = "tarvish-profile";
inline constexpr int version = 1;

inline constexpr std::size_t nameSize = 32;    // a name's bytes, its NUL included
inline constexpr std::size_t countersMax = 99; // a fetch moves at most 99 entries
inline constexpr std::size_t refusalsMax = 512;
inline constexpr std::size_t fileMax = 256 * 1024;

// A NUL-terminated name of at most nameSize - 1 bytes: letters, digits, '_', '-', '.'.
struct Name {
    std::array<char, nameSize> bytes{};
    std::string_view view() const { return bytes.data(); }
    bool empty() const { return bytes[0] == 0; }
};

// The statistics kinds, in the record's kind byte 1..3.
inline constexpr std::array<std::string_view, 3> kindNames = {"pon", "link", "lif"};

// What a field of a statistics entry holds.
enum class Role : std::uint8_t {
    Counter, // the counter's number; without it, entry i is counter i
    Value,   // the whole value
    High,    // the value's bits 63..32 (with Low)
    Low,     // bits 31..0
};
inline constexpr std::array<std::string_view, 4> roleNames = {"counter", "value", "high", "low"};

struct EntryField {
    Role role;
    std::uint16_t at;   // byte offset in the entry
    std::uint8_t width; // 1, 2 or 4, in host byte order
};

struct Counter {
    std::uint32_t number;
    Name name;
    std::uint64_t step; // what the simulator adds on each gather; 0 when not given
};

struct Stats {
    bool present = false; // the driver serves this kind
    std::uint16_t entrySize = 0;
    std::uint8_t fieldCount = 0;
    std::array<EntryField, 4> fields{};
    std::uint8_t counterCount = 0;
    std::array<Counter, countersMax> counters{};

    const EntryField *field(Role role) const;
    // The counter with this number, or null.
    const Counter *counter(std::uint32_t number) const;
    // Entry `e` (entrySize bytes) as counter number and value; `index` is
    // its position, the number when the entry carries none.
    void decode(const std::uint8_t *e, std::size_t index, std::uint32_t &number, std::uint64_t &value) const;
    // Writes all entrySize bytes: each field, cut to its width, and zero between them.
    void encode(std::uint8_t *e, std::uint32_t number, std::uint64_t value) const;
};

struct Named {
    std::uint8_t value;
    Name name;
};

// A refusal code of one command (or of every command: anyCommand).
inline constexpr std::uint8_t anyCommand = 0xFF;
struct Refusal {
    std::uint8_t command;
    std::uint8_t code;
    Name name;
};

// Sizes and ranges of the driver's tables; 0 (false) where the profile does
// not give them. The simulator needs them all; a tool uses what it finds.
struct Capacities {
    std::uint16_t links = 0;          // link numbers 0..links-1
    std::uint16_t shapers = 0;        // shaper ids 1..shapers
    std::uint8_t burstCapacities = 0; // per selector, at most the 8 a packing buffer holds
    std::uint16_t queueTable = 0;     // bytes of a link's queue table
    bool registers = false;
    std::uint32_t registerFirst = 0;
    std::uint32_t registerEnd = 0;  // one past the last byte
    std::uint32_t registerStep = 0; // bytes from one 32-bit register to the next
    bool ctcIds = false;
    std::uint8_t ctcFirstId = 0, ctcLastId = 0; // CTC statistic ids served
};

// How the simulated counters advance; nothing a real driver has.
struct Simulation {
    std::uint32_t ctcStep = 0; // a fetch of CTC statistic `id` first adds ctcStep * (id + 1)
};

struct Profile {
    Name name;
    std::array<Stats, 3> stats{}; // by kind 1..3
    std::uint16_t mpcpCount = 0;
    std::array<Named, 256> mpcp{};
    std::uint16_t refusalCount = 0;
    std::array<Refusal, refusalsMax> refusals{};
    Capacities capacities;
    Simulation simulation;

    // Kind 1..3, or null for another kind or one the driver does not serve.
    const Stats *statsKind(std::uint8_t kind) const;
    // Null when the profile names no such value.
    const char *mpcpName(std::uint8_t value) const;
    bool mpcpValue(std::string_view name, std::uint8_t &value) const;
    // The command's own name for `code`, else the one for every command, else null.
    const char *refusalName(unsigned command, std::uint8_t code) const;
    // The code the profile names `name` for `command` (its own first); 0: none.
    std::uint8_t refusalCode(unsigned command, std::string_view name) const;
};

// One line: the key path and the fault ("statistics.pon.entry.1.at: ..."),
// or the file and the fault for a file that cannot be read.
struct Error {
    std::array<char, 256> text{};
    const char *c_str() const { return text.data(); }
};

// A profile from its JSON text: false, with `error` set, when the text
// does not parse, names an unknown key or contradicts itself; `out` is then
// left empty. Profiles are large: give it one with static or heap storage.
bool parse(std::string_view text, Profile &out, Error &error);
// The same from a file of at most fileMax bytes. A file that cannot be read
// is told as "PATH: cannot read: ...", "PATH: not a regular file" or "PATH:
// larger than 262144 bytes"; a fault in its text as parse() tells it, by
// key path alone, for the caller to name the file.
bool load(const char *path, Profile &out, Error &error);

// The file that applies: `given` (an option), else TARVISH_PROFILE, else
// the installed default when it exists; null when there is none. Empty
// strings count as not given; a set-user-ID program ignores TARVISH_PROFILE.
const char *choose(const char *given);
// The installed default's path (under sysconfdir).
const char *installedDefault();

} // namespace profile

#endif
