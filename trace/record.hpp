// The recording: every open, exchange and close of the device as JSON Lines
// that tarvish-replay answers a program from on another machine
// (docs/recording.md). It rides on the trace: the facts the trace gathers
// for a line, rendered with the bytes that travelled. Device side: libc
// alone, no heap, and called under the trace's lock, one line at a time.
#ifndef TARVISH_TRACE_RECORD_HPP
#define TARVISH_TRACE_RECORD_HPP

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "commands.hpp"
#include "exchange.hpp"

namespace trace {

// A digest of the command table: a recording names the table it was made
// with, and a replay built on another one refuses it. FNV-1a (64 bits) over
// every command's code and name and every shape's fields and buffer, in the
// table's order. Inline: replay, on the PC, checks recordings with it.
class Fnv {
public:
    void bytes(const void *p, std::size_t n)
    {
        const auto *b = static_cast<const std::uint8_t *>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= b[i];
            h_ *= 0x100000001b3u;
        }
    }
    void text(std::string_view s)
    {
        bytes(s.data(), s.size());
        byte(0); // "ab","c" and "a","bc" differ
    }
    void byte(std::uint32_t v)
    {
        const auto b = static_cast<std::uint8_t>(v);
        bytes(&b, 1);
    }
    void number(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            byte(v >> (8 * i)); // the same on either byte order
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325u;
};

inline void digestFields(Fnv &h, std::span<const protocol::Field> fields)
{
    h.number(static_cast<std::uint32_t>(fields.size()));
    for (const protocol::Field &f : fields) {
        h.text(f.name);
        h.byte(f.at);
        h.byte(f.width);
        h.byte(static_cast<std::uint8_t>(f.way));
        h.byte(static_cast<std::uint8_t>(f.format));
    }
}

inline std::uint64_t protocolDigest()
{
    Fnv h;
    for (const protocol::Command &c : protocol::commands()) {
        h.number(c.code);
        h.text(c.name);
        h.byte(static_cast<std::uint8_t>(c.ops));
        for (const protocol::Layout &l : c.layouts) {
            h.text(l.name);
            digestFields(h, l.fields);
            if (const protocol::Buffer *b = l.buffer) {
                h.byte(b->addressAt);
                h.number(b->entrySize);
                h.number(static_cast<std::uint32_t>(b->countAt));
                h.number(b->count);
                h.byte(b->secret);
                digestFields(h, b->entry);
            }
        }
    }
    return h.value();
}

} // namespace trace

namespace trace::record {

// The trace's own one line on standard error, of up to five parts.
using Say = void (*)(const char *, const char *, const char *, const char *, const char *);

// Reads TARVISH_RECORD_FILE and TARVISH_RECORD_MAX_SIZE once; true when a
// recording is being made. `say` tells the recorder's own faults.
bool start(const profile::Profile *driver, Say say);
// A recording to FILE named from outside the process (an attach): FILE,
// never taken through a link, must be `owner`'s or the process's own.
bool start(const char *file, unsigned long maxSize, uid_t owner, const profile::Profile *driver, Say say);
// The recording ends: its file is closed, where it is still the one opened.
void stop();
// Under the trace's lock, which orders the events.
void event(const Facts &facts);
void event(const DeviceCall &call);

} // namespace trace::record

#endif
