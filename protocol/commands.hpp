// The layout of every command: record fields and the buffer its address
// names. The simulated ONU reads requests and writes answers through it, the
// trace decodes with it, and the protocol document is checked against it.
#ifndef TARVISH_PROTOCOL_COMMANDS_HPP
#define TARVISH_PROTOCOL_COMMANDS_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "tarvish.h"

namespace protocol {

// Which way a value travels.
enum class Way : std::uint8_t {
    In,  // from the caller to the driver
    Out, // the driver's answer
    Op,  // In for EPON_OP_SET, Out for EPON_OP_GET
};

enum class Format : std::uint8_t { Unsigned, Signed, Hex, Bytes };

// A value at a fixed byte position: widths 1, 2 and 4 are numbers in host
// order, any other width raw bytes.
struct Field {
    std::string_view name;
    std::uint8_t at;
    std::uint8_t width;
    Way way;
    Format format = Format::Unsigned;
};

// The buffer whose 32-bit address a record carries.
struct Buffer {
    std::uint8_t addressAt;
    std::uint16_t entrySize;  // 0: the driver's (statistics: a profile gives it)
    int countAt;              // record byte holding the entry count; -1: `count` fixed
    std::uint16_t count;      // fixed count (0: the driver's), or the most a request may count
    std::span<const Field> entry; // empty where the layout is the driver's
    bool secret = false;      // key material: never read outside the driver
};

// The ioctl argument: the record, and on a host with 64-bit addresses the
// full buffer address behind it.
#if UINTPTR_MAX > 0xFFFFFFFFu
inline constexpr std::size_t requestSize = sizeof(EponStackWideRequest);
#else
inline constexpr std::size_t requestSize = sizeof(EponStackParam);
#endif
inline constexpr std::size_t recordSize = sizeof(EponStackParam);

// The address of `buffer` that a request names, in full where the host's are wide.
inline std::uintptr_t bufferAddress(const Buffer &buffer, const std::uint8_t *request)
{
#if UINTPTR_MAX > 0xFFFFFFFFu
    (void)buffer;
    std::uint64_t address;
    std::memcpy(&address, request + offsetof(EponStackWideRequest, address), sizeof address);
    return static_cast<std::uintptr_t>(address);
#else
    std::uint32_t address;
    std::memcpy(&address, request + buffer.addressAt, sizeof address);
    return address;
#endif
}

// Operation bytes a command takes.
enum class Ops : std::uint8_t { SetGet, Set, Get, Any };

// One shape of a command's record, chosen by the first `when` that holds.
struct Layout {
    std::string_view name; // empty where the command has one shape
    bool (*when)(const std::uint8_t *record);
    std::span<const Field> fields;
    const Buffer *buffer;
};

struct Command {
    unsigned code;
    std::string_view name;     // as in EponStackCmd
    std::string_view function; // the exported operations that send it
    Ops ops;
    std::span<const Layout> layouts;
};

// Request numbers run from 0 to commandCodes - 1; 24 is never sent.
inline constexpr unsigned commandCodes = 31;

std::span<const Command> commands();
// The command with this request number, or null (24, above 30).
const Command *command(unsigned long code);
// The shape that `record` takes for `cmd`.
const Layout &layoutOf(const Command &cmd, const std::uint8_t *record);
// Whether `way` carries a value in the direction asked, for operation byte `op`.
bool travelsIn(Way way, std::uint8_t op);
bool travelsOut(Way way, std::uint8_t op);
// Entries a request moves through its buffer.
std::size_t entriesOf(const Buffer &buffer, const std::uint8_t *record);

inline constexpr std::size_t persBlockSize = TARVISH_PERS_BLOCK_SIZE;
inline constexpr std::size_t keySize = TARVISH_KEY_SIZE;
inline constexpr std::size_t burstCapMax = TARVISH_BURST_CAP_MAX;

// Record field values in host order; raw-byte fields read as 0. Inline: the
// model reads and writes every field through them.
inline std::uint32_t getField(const std::uint8_t *bytes, const Field &f)
{
    if (f.width == 1)
        return bytes[f.at];
    if (f.width == 2) {
        std::uint16_t v;
        std::memcpy(&v, bytes + f.at, sizeof v);
        return v;
    }
    if (f.width == 4) {
        std::uint32_t v;
        std::memcpy(&v, bytes + f.at, sizeof v);
        return v;
    }
    return 0;
}

inline void putField(std::uint8_t *bytes, const Field &f, std::uint32_t value)
{
    if (f.width == 1) {
        bytes[f.at] = static_cast<std::uint8_t>(value);
    } else if (f.width == 2) {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(bytes + f.at, &v, sizeof v);
    } else if (f.width == 4) {
        std::memcpy(bytes + f.at, &value, sizeof value);
    }
}

// A record field by name, for code that handles one command's shape.
const Field &field(unsigned code, std::string_view layout, std::string_view name);

} // namespace protocol

#endif
