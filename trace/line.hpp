// One line of the trace, written into a buffer the caller owns: the pieces
// both forms are made of, with no heap and nothing but libc.
#ifndef TARVISH_TRACE_LINE_HPP
#define TARVISH_TRACE_LINE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "text.hpp"

namespace trace {

class Line {
public:
    // `size` bytes at `out`; the last one is kept for the newline.
    Line(char *out, std::size_t size) : begin_(out), at_(out), end_(out + size - 1) {}

    void put(char c)
    {
        if (at_ < end_)
            *at_++ = c;
        else
            full_ = true;
    }
    void put(std::string_view s)
    {
        // Byte by byte: the pieces are short, and a call of memcpy costs more.
        const auto room = static_cast<std::size_t>(end_ - at_);
        const std::size_t n = s.size() < room ? s.size() : room;
        for (std::size_t i = 0; i < n; ++i)
            at_[i] = s[i];
        at_ += n;
        if (n < s.size())
            full_ = true;
    }
    void put(const char *s) { put(std::string_view(s)); }
    void number(std::uint64_t v)
    {
        char digits[text::decimalMax];
        const char *first = text::decimal(digits + sizeof digits, v);
        put(std::string_view(first, static_cast<std::size_t>(digits + sizeof digits - first)));
    }
    void signedNumber(std::int64_t v)
    {
        if (v < 0) {
            put('-');
            number(0 - static_cast<std::uint64_t>(v)); // the magnitude of the minimum too
        } else {
            number(static_cast<std::uint64_t>(v));
        }
    }
    // Nanoseconds as seconds with six decimals, as strace -T shows them: the
    // decimal digits cut, as a 64-bit division would cost the 32-bit targets
    // libgcc's routines.
    void seconds(std::uint64_t ns)
    {
        char digits[text::decimalMax + 9];
        char *const end = digits + sizeof digits;
        char *first = text::decimal(end, ns);
        while (end - first < 10)
            *--first = '0'; // at least one digit before the point
        const char *point = end - 9;
        put(std::string_view(first, static_cast<std::size_t>(point - first)));
        put('.');
        put(std::string_view(point, 6));
    }
    // "0x" and two digits per byte of a `width`-byte value.
    void hexNumber(std::uint64_t v, std::size_t width)
    {
        std::uint8_t bytes[8];
        for (std::size_t i = 0; i < width; ++i)
            bytes[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
        put("0x");
        hexBytes(bytes, width);
    }
    // An address as C prints it with %#x: 0 for null.
    void address(std::uintptr_t a)
    {
        if (!a) {
            put('0');
            return;
        }
        char digits[text::hexSize(sizeof(std::uint64_t), 0)];
        std::uint8_t bytes[sizeof(std::uint64_t)];
        const auto wide = static_cast<std::uint64_t>(a);
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<std::uint8_t>(wide >> (8 * (sizeof bytes - 1 - i)));
        text::hex(digits, bytes, sizeof bytes);
        const char *first = digits;
        while (*first == '0')
            ++first;
        put("0x");
        put(first);
    }
    void hexBytes(const std::uint8_t *bytes, std::size_t n)
    {
        char digits[text::hexSize(16, 0)];
        for (std::size_t done = 0; done < n; done += 16) {
            const std::size_t chunk = n - done < 16 ? n - done : 16;
            text::hex(digits, bytes + done, chunk);
            put(std::string_view(digits, 2 * chunk));
        }
    }
    // A JSON string. What the trace quotes is the command table's, the
    // profile's or libc's; escaping costs little and keeps the line JSON
    // whatever they hold.
    void quoted(std::string_view s)
    {
        put('"');
        pieces(s, [](char *piece, const unsigned char *p, std::size_t available) {
            if (*p < 0x20) { // every C0 byte as \u00NN, the one form the lines use
                const char form[] = {'\\', 'u', '0', '0', text::hexDigits[*p >> 4], text::hexDigits[*p & 15]};
                std::memcpy(piece, form, sizeof form);
                return text::Piece{sizeof form, 1};
            }
            return text::json(piece, p, available);
        });
        put('"');
    }
    // Text from outside (a path, an error) on one line of standard error,
    // shown as every part shows it.
    void printable(std::string_view s)
    {
        pieces(s, [](char *piece, const unsigned char *p, std::size_t available) {
            return text::shown(piece, p, available);
        });
    }
    // Spaces after what was written since `from` (a column()) up to `width`
    // bytes, for aligned columns.
    void padFrom(std::size_t from, std::size_t width)
    {
        while (column() < from + width && at_ < end_)
            put(' ');
    }
    std::size_t column() const { return static_cast<std::size_t>(at_ - begin_); }
    // Whether something did not fit; the buffers are sized so that it never happens.
    bool full() const { return full_; }

    void trimSpaces()
    {
        while (at_ > begin_ && at_[-1] == ' ')
            --at_;
    }
    // Drops trailing spaces, ends the line; returns its length, newline included.
    std::size_t finish()
    {
        trimSpaces();
        *at_++ = '\n';
        return column();
    }

private:
    template <class Render> void pieces(std::string_view s, Render render)
    {
        const auto *p = reinterpret_cast<const unsigned char *>(s.data());
        for (std::size_t left = s.size(); left;) {
            char piece[text::pieceMax];
            const text::Piece r = render(piece, p, left);
            put(std::string_view(piece, r.size));
            p += r.used;
            left -= r.used;
        }
    }

    char *begin_, *at_, *end_;
    bool full_ = false;
};

// ISO 8601 in UTC with microseconds. The date by arithmetic on days since
// 1970 (the proleptic Gregorian calendar's civil-from-days), not gmtime_r(),
// which takes libc's time zone lock on every line.
inline void putTime(Line &line, const std::timespec &t)
{
    // In time_t's own width: a 32-bit target's 64-bit division is a call into libgcc.
    std::time_t days = t.tv_sec / 86400;
    std::time_t inDay = t.tv_sec % 86400;
    if (inDay < 0) {
        inDay += 86400;
        --days;
    }
    const long z = static_cast<long>(days) + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const auto year = static_cast<int>(static_cast<long>(yearOfEra) + era * 400 + (month <= 2));
    const auto secondOfDay = static_cast<int>(inDay);
    const struct {
        int value, digits;
        char after;
    } parts[] = {{year, 4, '-'},
                 {static_cast<int>(month), 2, '-'},
                 {static_cast<int>(day), 2, 'T'},
                 {secondOfDay / 3600, 2, ':'},
                 {secondOfDay / 60 % 60, 2, ':'},
                 {secondOfDay % 60, 2, '.'},
                 {static_cast<int>(t.tv_nsec / 1000), 6, 'Z'}};
    for (const auto &p : parts) {
        char digits[6];
        auto v = static_cast<unsigned>(p.value);
        for (int i = p.digits; i-- > 0; v /= 10)
            digits[i] = static_cast<char>('0' + v % 10);
        line.put(std::string_view(digits, static_cast<std::size_t>(p.digits)));
        line.put(p.after);
    }
}

} // namespace trace

#endif
