#include "sink.hpp"

#include <cinttypes>

#include "text.hpp"

namespace tarvishctl {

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
        put(text::hexDigits[data[i] >> 4]);
        put(text::hexDigits[data[i] & 15]);
    }
}

void Sink::quoted(const char *text, std::size_t n)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    put('"');
    for (std::size_t i = 0; i < n;) {
        char piece[text::pieceMax];
        const text::Piece p = text::json(piece, s + i, n - i);
        put(piece, p.size);
        i += p.used;
    }
    put('"');
}

void Sink::shown(const char *text, std::size_t n)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (std::size_t i = 0; i < n;) {
        char piece[text::pieceMax];
        const text::Piece p = text::shown(piece, s + i, n - i);
        put(piece, p.size);
        i += p.used;
    }
}

} // namespace tarvishctl
