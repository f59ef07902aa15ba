// One exchange as the trace reports it: its facts gathered once from the
// bytes that travelled, then rendered for people or as JSON Lines.
#ifndef TARVISH_SIM_TRACE_EXCHANGE_HPP
#define TARVISH_SIM_TRACE_EXCHANGE_HPP

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "commands.hpp"

namespace trace {

#if UINTPTR_MAX > 0xFFFFFFFFu
inline constexpr std::size_t requestSize = sizeof(EponStackWideRequest);
#else
inline constexpr std::size_t requestSize = sizeof(EponStackParam);
#endif
inline constexpr std::size_t recordSize = sizeof(EponStackParam);

struct Value {
    const protocol::Field *field = nullptr;
    std::uint32_t number = 0;        // widths 1, 2 and 4
    std::vector<std::uint8_t> bytes; // any other width
};
using Values = std::vector<Value>;

enum class Content : std::uint8_t {
    None,       // the shape has no buffer
    Entries,    // decoded
    Secret,     // key material: only its length is told
    Unreadable, // the address named memory the caller cannot read
};

// What the caller sent, captured before the layer below sees the request.
struct Sent {
    std::timespec time{};
    bool readable = false;
    std::uint8_t request[requestSize] = {};
    std::vector<std::uint8_t> entries; // the buffer's in-entries
    bool entriesReadable = true;
};

struct Facts {
    std::timespec time{};
    long pid = 0;
    unsigned long code = 0;
    const protocol::Command *command = nullptr; // null: a request number the header has none for
    bool recordReadable = false;
    std::uint8_t op = 0;
    const protocol::Layout *layout = nullptr;
    Values fields;
    Content content = Content::None;
    std::uintptr_t address = 0;
    std::size_t bytes = 0; // the size of the buffer a request names, for Secret and Unreadable
    std::vector<Values> entries;
    int ret = 0;
    int error = 0;
    bool resultKnown = false; // only a return of 0 carries an answer
    std::uint8_t result = 0;
};

// The buffer's address: the wide request's on a 64-bit host, the record's
// field on a 32-bit one.
std::uintptr_t bufferAddress(const protocol::Buffer &buffer, const std::uint8_t *request);

// Note the time and read what travels in. Key material is never read.
void capture(Sent &sent, unsigned long code, const void *request);
// Everything the line tells, from what was sent and what the caller's
// memory holds after the layer below returned `ret`.
Facts gather(const Sent &sent, unsigned long code, const void *request, int ret, int error);

std::string text(const Facts &facts);
std::string json(const Facts &facts);

} // namespace trace

#endif
