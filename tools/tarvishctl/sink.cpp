#include "sink.hpp"

#include <cinttypes>

#include "hex.hpp"

namespace tarvishctl {
namespace {

// The length of the valid UTF-8 sequence at `at`, or how many of its bytes
// are good before the one that breaks it, as a negative number (-0 is -1:
// the lead byte itself is bad).
int sequence(const unsigned char *s, std::size_t n, std::size_t at)
{
    const unsigned char lead = s[at];
    if (lead < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing past U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        const std::size_t next = at + static_cast<std::size_t>(i);
        if (next >= n)
            return -i;
        const unsigned char c = s[next];
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
            return -i;
    }
    return length;
}

} // namespace

void Sink::put(const char *text, std::size_t n)
{
    if (file_) {
        std::fwrite(text, 1, n, file_);
    } else if (wanted_ + 1 < size_) {
        const std::size_t room = size_ - 1 - wanted_;
        const std::size_t k = n < room ? n : room;
        std::memcpy(buffer_ + wanted_, text, k);
        buffer_[wanted_ + k] = 0;
    }
    wanted_ += n;
}

void Sink::repeat(char c, std::size_t n)
{
    while (n--)
        put(c);
}

void Sink::number(std::uint64_t v)
{
    char digits[24];
    put(digits, static_cast<std::size_t>(std::snprintf(digits, sizeof digits, "%" PRIu64, v)));
}

void Sink::signedNumber(std::int64_t v)
{
    char digits[24];
    put(digits, static_cast<std::size_t>(std::snprintf(digits, sizeof digits, "%" PRId64, v)));
}

void Sink::hex(std::uint64_t v, int digits)
{
    char text[24];
    put(text, static_cast<std::size_t>(std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, v)));
}

void Sink::milli(std::uint64_t thousandths)
{
    char text[32];
    put(text, static_cast<std::size_t>(std::snprintf(text, sizeof text, "%" PRIu64 ".%03u", thousandths / 1000,
                                                     static_cast<unsigned>(thousandths % 1000))));
}

void Sink::bytes(const std::uint8_t *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            put(':');
        put(protocol::hexDigits[data[i] >> 4]);
        put(protocol::hexDigits[data[i] & 15]);
    }
}

void Sink::quoted(const char *text, std::size_t n)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    put('"');
    for (std::size_t i = 0; i < n;) {
        const int k = sequence(s, n, i);
        if (k < 0) {
            // One replacement for the broken sequence; the byte that broke it may begin a good one.
            put("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-k);
            continue;
        }
        const char c = text[i];
        if (k > 1) {
            put(text + i, static_cast<std::size_t>(k));
        } else if (c == '"' || c == '\\') {
            put('\\');
            put(c);
        } else if (s[i] < 0x20) {
            static const char named[] = "btnvfr";
            if (c >= '\b' && c <= '\r' && c != '\v') {
                put('\\');
                put(named[c - '\b']);
            } else {
                put("\\u00");
                put(protocol::hexDigits[s[i] >> 4]);
                put(protocol::hexDigits[s[i] & 15]);
            }
        } else {
            put(c);
        }
        i += static_cast<std::size_t>(k);
    }
    put('"');
}

void Sink::shown(const char *text, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            put("\\x");
            put(protocol::hexDigits[byte >> 4]);
            put(protocol::hexDigits[byte & 15]);
        } else {
            put(text[i]);
        }
    }
}

} // namespace tarvishctl
