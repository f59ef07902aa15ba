#include "text.hpp"

#include <cstring>

namespace text {

char *decimal(char *end, std::uint64_t v)
{
    // Above 32 bits: divided by 10 as four digits base 65536, the
    // remainder of each carried into the next.
    while (v >> 32) {
        std::uint64_t quotient = 0;
        std::uint32_t rest = 0;
        for (int shift = 48; shift >= 0; shift -= 16) {
            const std::uint32_t part = rest << 16 | static_cast<std::uint32_t>(v >> shift & 0xffff);
            quotient |= std::uint64_t{part / 10} << shift;
            rest = part % 10;
        }
        *--end = static_cast<char>('0' + rest);
        v = quotient;
    }
    auto low = static_cast<std::uint32_t>(v);
    do {
        *--end = static_cast<char>('0' + low % 10);
        low /= 10;
    } while (low);
    return end;
}

int utf8(const unsigned char *p, std::size_t available)
{
    const unsigned lead = p[0];
    if (lead < 0x80)
        return 1;
    int length;
    unsigned low = 0x80, high = 0xbf; // the second byte's range; the rest are 80..bf
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // no overlong forms
        else if (lead == 0xed)
            high = 0x9f; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f; // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= available)
            return -i;
        const unsigned c = p[i];
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xbf))
            return -i;
    }
    return length;
}

namespace {

std::size_t escaped(char *piece, unsigned char b)
{
    piece[0] = '\\';
    piece[1] = 'x';
    piece[2] = hexDigits[b >> 4];
    piece[3] = hexDigits[b & 15];
    return 4;
}

} // namespace

Piece shown(char *piece, const unsigned char *p, std::size_t available, bool quoted)
{
    const unsigned char b = p[0];
    const int n = utf8(p, available);
    if (b < 0x20 || b == 0x7f || n < 0)
        return {escaped(piece, b), 1};
    if (quoted && (b == '"' || b == '\\')) {
        piece[0] = '\\';
        piece[1] = static_cast<char>(b);
        return {2, 1};
    }
    if (b == 0xc2 && p[1] < 0xa0) { // U+0080..U+009F: terminal controls too
        escaped(piece, b);
        escaped(piece + 4, p[1]);
        return {8, 2};
    }
    std::memcpy(piece, p, static_cast<std::size_t>(n));
    return {static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
}

Piece json(char *piece, const unsigned char *p, std::size_t available)
{
    const int n = utf8(p, available);
    if (n < 0) {
        std::memcpy(piece, "\xEF\xBF\xBD", 3);
        return {3, static_cast<std::size_t>(-n)};
    }
    const unsigned char b = p[0];
    if (n > 1 || (b >= 0x20 && b != '"' && b != '\\')) {
        std::memcpy(piece, p, static_cast<std::size_t>(n));
        return {static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
    }
    piece[0] = '\\';
    if (b == '"' || b == '\\') {
        piece[1] = static_cast<char>(b);
        return {2, 1};
    }
    static const char named[] = "btnvfr";
    if (b >= '\b' && b <= '\r' && b != '\v') {
        piece[1] = named[b - '\b'];
        return {2, 1};
    }
    std::memcpy(piece + 1, "u00", 3);
    piece[4] = hexDigits[b >> 4];
    piece[5] = hexDigits[b & 15];
    return {6, 1};
}

} // namespace text
