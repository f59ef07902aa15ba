// Text from outside as a one-line message may show it.
#ifndef TARVISH_PROTOCOL_PRINTABLE_HPP
#define TARVISH_PROTOCOL_PRINTABLE_HPP

#include <string>
#include <string_view>

#include "hex.hpp"

namespace protocol {

// Control bytes as \xNN, so that a line stays one line and no escape
// sequence reaches a terminal.
inline std::string shown(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace protocol

#endif
