// Where text goes: a FILE, or a caller's buffer that is never overrun.
// Libc alone, no heap: the tool and the bus's plugin write every answer through it.
#ifndef TARVISHCTL_SINK_HPP
#define TARVISHCTL_SINK_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tarvishctl {

class Sink {
public:
    constexpr explicit Sink(std::FILE *file) : file_(file) {}
    // Kept NUL-terminated; what did not fit is counted in wanted(), as snprintf does.
    constexpr Sink(char *buffer, std::size_t size) : buffer_(buffer), size_(size)
    {
        if (size_)
            buffer_[0] = 0;
    }

    void put(const char *text, std::size_t n);
    void put(const char *text) { put(text, std::strlen(text)); }
    void put(char c) { put(&c, 1); }
    void repeat(char c, std::size_t n);
    void number(std::uint64_t v);
    void signedNumber(std::int64_t v);
    void hex(std::uint64_t v, int digits); // 0x and at least `digits` digits
    void milli(std::uint64_t thousandths); // 12.345
    // Bytes as aa:bb:cc, lower case.
    void bytes(const std::uint8_t *data, std::size_t n);
    // A JSON string, quoted, as text::json writes it: valid whatever a file name holds.
    void quoted(const char *text, std::size_t n);
    void quoted(const char *text) { quoted(text, std::strlen(text)); }
    // Text from outside as one line of a message shows it (text::shown).
    void shown(const char *text, std::size_t n);
    void shown(const char *text) { shown(text, std::strlen(text)); }

    // A buffer's text emptied, for the next line.
    void clear()
    {
        wanted_ = 0;
        if (size_)
            buffer_[0] = 0;
    }
    std::size_t wanted() const { return wanted_; }
    bool fits() const { return file_ || wanted_ < size_; }
    const char *text() const { return buffer_; }

private:
    std::FILE *file_ = nullptr;
    char *buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t wanted_ = 0;
};

// Text into a fixed array, for a cell's width or a message.
template <std::size_t N>
struct Line : Sink {
    char room[N];
    Line() : Sink(room, N) {}
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
};

} // namespace tarvishctl

#endif
