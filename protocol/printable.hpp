// Outside text as a one-line message shows it, as a std::string for the
// PC-side parts; the rule is text::shown's.
#ifndef TARVISH_PROTOCOL_PRINTABLE_HPP
#define TARVISH_PROTOCOL_PRINTABLE_HPP

#include <string>
#include <string_view>

#include "hex.hpp"

namespace protocol {

inline std::string shown(std::string_view in)
{
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    for (std::size_t i = 0; i < in.size();) {
        char piece[text::pieceMax];
        const text::Piece s = text::shown(piece, p + i, in.size() - i);
        out.append(piece, s.size);
        i += s.used;
    }
    return out;
}

} // namespace protocol

#endif
