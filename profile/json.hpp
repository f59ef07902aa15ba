// The profile reader's own strict JSON: a cursor over text in memory, no
// heap, bounded nesting. Hand-written because the reader runs on the device
// inside libtarvish-trace.so, which must need libc alone; Debian's JSON
// library needs the C++ runtime.
#ifndef TARVISH_PROFILE_JSON_HPP
#define TARVISH_PROFILE_JSON_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile.hpp"

namespace profile::json {

struct Text;

// Appends to an Error's line, cutting it at its end.
class Line {
public:
    explicit Line(Error &error) : Line(error.text.data(), error.text.size()) {}
    Line(char *text, std::size_t capacity);
    Line &operator<<(std::string_view text); // our own text, as it is
    Line &operator<<(std::uint64_t number);
    // Outside text as text::shown shows it between quotes (a key path may
    // hold one), at most `max` bytes of that, "..." where it is cut.
    Line &shown(std::string_view text, std::size_t max = 64, bool cut = false);
    // The same in double quotes.
    Line &quoted(std::string_view text, bool cut = false) { return (*this << "\"").shown(text, 64, cut) << "\""; }
    Line &quoted(const Text &text);

private:
    char *text_;
    std::size_t size_ = 0;
    std::size_t capacity_;
};

enum class Type : std::uint8_t { Object, Array, String, Number, Boolean, Null };
std::string_view typeName(Type type); // "an object", ...

// A string's decoded bytes: the first `capacity` of them, and how many
// there are in all.
struct Text {
    static constexpr std::size_t capacity = 72;
    std::array<char, capacity> bytes{};
    std::size_t size = 0;
    bool control = false; // holds a control character: C0, DEL or C1
    bool whole() const { return size <= capacity; }
    std::string_view kept() const { return {bytes.data(), whole() ? size : capacity}; }
    bool operator==(std::string_view s) const { return whole() && kept() == s; }
};

inline Line &Line::quoted(const Text &text)
{
    return quoted(text.kept(), !text.whole());
}

inline constexpr unsigned depthMax = 16;

// First document() checks the whole text, reporting a fault by line and
// column; then the reading calls walk it, and may assume it is valid.
class Cursor {
public:
    Cursor(std::string_view text, Error &error) : text_(text), error_(error) {}

    bool document(); // then at the top value
    void rewind() { pos_ = 0; }

    Type type();   // of the value at the cursor
    void enter();  // into the object or array at the cursor
    bool nextKey(Text &key); // the next member's key, the cursor at its value; false: the object ended
    bool nextElement();      // false: the array ended
    void skip();             // the value at the cursor
    void string(Text &out);
    std::string_view number(); // the number's text

private:
    int peek() const;
    void space();
    bool value(unsigned depth);
    bool container(unsigned depth, char close);
    bool stringAt(Text *out);
    bool numberAt();
    bool literal(std::string_view word);
    std::string_view view(std::size_t at, std::size_t n) const;
    Line where(std::size_t at);
    bool fault(std::size_t at, std::string_view what);
    bool expected(std::string_view what);

    std::string_view text_;
    Error &error_;
    std::size_t pos_ = 0;
};

} // namespace profile::json

#endif
