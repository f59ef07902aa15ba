// Bytes as lower-case hex digits: the one encoder of the trace, the state
// file and the tool. Needs libc alone, so the device-side layers use it too.
#ifndef TARVISH_PROTOCOL_HEX_HPP
#define TARVISH_PROTOCOL_HEX_HPP

#include <cstddef>
#include <cstdint>

namespace protocol {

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

} // namespace protocol

#endif
