// Text for every part that writes it: hex, decimal, UTF-8 validation, JSON
// string quoting, and the one rule by which outside text is shown in a line.
// Libc alone, no heap, no exceptions: the device-side layers use it too.
#ifndef TARVISH_TEXT_HPP
#define TARVISH_TEXT_HPP

#include <cstddef>
#include <cstdint>

namespace text {

inline constexpr char hexDigits[] = "0123456789abcdef";

// Writes 2 digits per byte, `separator` between bytes unless it is 0, and a
// NUL; `out` holds hexSize(n, separator) bytes. Returns the NUL's position.
inline constexpr std::size_t hexSize(std::size_t n, char separator)
{
    return 2 * n + (separator && n ? n - 1 : 0) + 1;
}

inline char *hex(char *out, const std::uint8_t *bytes, std::size_t n, char separator = 0)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (separator && i)
            *out++ = separator;
        *out++ = hexDigits[bytes[i] >> 4];
        *out++ = hexDigits[bytes[i] & 15];
    }
    *out = 0;
    return out;
}

// The value of one hex digit, or -1.
inline constexpr int hexValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

inline constexpr std::size_t decimalMax = 20; // the digits of UINT64_MAX

// Writes the digits backwards, ending before `end`; returns the first. With
// 32-bit arithmetic alone: on the 32-bit targets a 64-bit division is a call
// into libgcc, whose routines would grow a library preloaded into daemons.
char *decimal(char *end, std::uint64_t v);

// The length (1..4) of the valid UTF-8 sequence at `p`, of the `available`
// bytes there; or, negative, how many bytes make the broken sequence there
// (at least 1: the byte that broke it may begin a good one).
int utf8(const unsigned char *p, std::size_t available);

// One character's rendering, at most pieceMax bytes; `used` bytes of the input.
inline constexpr std::size_t pieceMax = 8;
struct Piece {
    std::size_t size;
    std::size_t used;
};

// Outside text in a one-line message: control characters (C0, DEL, C1) and
// bytes that are not valid UTF-8 as \xNN, so that a line stays one line and
// no escape sequence reaches a terminal. Text the message puts in double
// quotes (`quoted`) has its quotes and backslashes escaped too.
Piece shown(char *piece, const unsigned char *p, std::size_t available, bool quoted = false);

// The same piece of a JSON string, without its quotes: a broken sequence as
// one U+FFFD, so that the document stays valid whatever the bytes are.
Piece json(char *piece, const unsigned char *p, std::size_t available);

} // namespace text

#endif
