#include "json.hpp"

#include <cstdint>
#include <cstdio>

namespace tarvishctl::json {
namespace {

// The length of the valid UTF-8 sequence at `at`, or how many of its bytes
// are good before the one that breaks it, as a negative number (-0 is -1:
// the lead byte itself is bad).
int sequence(std::string_view s, std::size_t at)
{
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = b(at);
    if (lead < 0x80)
        return 1;
    int length;
    std::uint8_t low = 0x80, high = 0xBF; // the second byte's range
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
        const std::size_t at_i = at + static_cast<std::size_t>(i);
        if (at_i >= s.size())
            return -i;
        const std::uint8_t c = b(at_i);
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
            return -i;
    }
    return length;
}

} // namespace

void quote(std::string &out, std::string_view text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const int n = sequence(text, i);
        if (n < 0) {
            // One replacement for the broken sequence; the byte that broke it
            // may begin a good one.
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
            continue;
        }
        const char c = text[i];
        if (n > 1) {
            out.append(text.substr(i, static_cast<std::size_t>(n)));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
            }
            }
        } else {
            out += c;
        }
        i += static_cast<std::size_t>(n);
    }
    out += '"';
}

} // namespace tarvishctl::json
