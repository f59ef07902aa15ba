#include "json.hpp"

#include <cstring>

#include "text.hpp"

namespace profile::json {

// `capacity` must be at least 1: the terminating null is written at once, and the room left is
// later computed as capacity_ - 1 - size_.
Line::Line(char *text, std::size_t capacity) : text_(text), capacity_(capacity)
{
    text_[0] = 0;
}

Line &Line::operator<<(std::string_view text)
{
    // size_ never exceeds capacity_ - 1, so the subtraction cannot wrap; once the line is full, n
    // is 0 and further text is dropped.
    const std::size_t n = text.size() < capacity_ - 1 - size_ ? text.size() : capacity_ - 1 - size_;
    std::memcpy(text_ + size_, text.data(), n);
    size_ += n;
    text_[size_] = 0;
    return *this;
}

Line &Line::operator<<(std::uint64_t number)
{
    char digits[text::decimalMax];
    const char *first = text::decimal(digits + sizeof digits, number);
    return *this << std::string_view(first, static_cast<std::size_t>(digits + sizeof digits - first));
}

Line &Line::shown(std::string_view in, std::size_t max, bool cut)
{
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    std::size_t out = 0;
    for (std::size_t i = 0; i < in.size();) {
        char piece[text::pieceMax];
        const text::Piece s = text::shown(piece, p + i, in.size() - i, true);
        if (out + s.size > max) {
            cut = true;
            break;
        }
        *this << std::string_view(piece, s.size);
        out += s.size;
        i += s.used;
    }
    return cut ? *this << "..." : *this;
}

std::string_view typeName(Type type)
{
    // In the order of Type's enumerators, whose values index it.
    static constexpr std::string_view names[] = {"an object", "an array", "a string", "a number",
                                                 "true or false", "null"};
    return names[static_cast<unsigned>(type)];
}

int Cursor::peek() const
{
    // The cast keeps bytes from 0x80 up positive, so none of them can be taken for the -1 that
    // marks the end.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

void Cursor::space()
{
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')
        ++pos_;
}

std::string_view Cursor::view(std::size_t at, std::size_t n) const
{
    // substr() would bring the C++ runtime's exception in.
    at = at < text_.size() ? at : text_.size();
    // Clamped to the text, so a comparison near its end sees a shorter view and simply fails to
    // match.
    return {text_.data() + at, n < text_.size() - at ? n : text_.size() - at};
}

Line Cursor::where(std::size_t at)
{
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (text_[i] == '\n') {
            ++line;
            start = i + 1;
        }
    // A new Line starts at the buffer's beginning, so a later message replaces an earlier one.
    Line l(error_);
    l << "line " << line << ", column " << at - start + 1 << ": ";
    return l;
}

// Returns false in every case, so that a caller can report and fail in one statement.
bool Cursor::fault(std::size_t at, std::string_view what)
{
    where(at) << what;
    return false;
}

bool Cursor::expected(std::string_view what)
{
    Line l = where(pos_);
    l << "expected " << what << ", found ";
    if (pos_ == text_.size()) {
        l << "the end of the text";
    } else {
        // The whole character where the byte starts one.
        const auto *p = reinterpret_cast<const unsigned char *>(text_.data()) + pos_;
        const int n = text::utf8(p, text_.size() - pos_);
        l.quoted(view(pos_, n > 0 ? static_cast<std::size_t>(n) : 1));
    }
    return false;
}

bool Cursor::document()
{
    if (text_.size() >= 3 && std::memcmp(text_.data(), "\xef\xbb\xbf", 3) == 0)
        return fault(0, "a byte-order mark (the text must begin with its JSON)");
    if (!value(0))
        return false;
    space();
    if (pos_ != text_.size())
        return fault(pos_, "bytes after the document");
    // Back to the start, from where the walk reads the same text again.
    pos_ = 0;
    return true;
}

bool Cursor::value(unsigned depth)
{
    space();
    switch (peek()) {
    case '{':
        return container(depth, '}');
    case '[':
        return container(depth, ']');
    case '"':
        return stringAt(nullptr);
    case 't':
        return literal("true");
    case 'f':
        return literal("false");
    case 'n':
        return literal("null");
    default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
            return numberAt();
        return expected("a value");
    }
}

bool Cursor::container(unsigned depth, char close)
{
    // The top value has depth 0, so 16 nested containers pass and the 17th fails; this also bounds
    // the recursion between value() and container().
    if (depth == depthMax)
        return fault(pos_, "nested deeper than 16 levels");
    ++pos_;
    space();
    if (peek() == close) {
        ++pos_;
        return true;
    }
    for (;;) {
        if (close == '}') {
            if (peek() != '"')
                return expected("a key");
            if (!stringAt(nullptr))
                return false;
            space();
            if (peek() != ':')
                return expected("':'");
            ++pos_;
        }
        if (!value(depth + 1))
            return false;
        space();
        if (peek() == close) {
            ++pos_;
            return true;
        }
        if (peek() != ',')
            return expected(close == '}' ? "',' or '}'" : "',' or ']'");
        // After a comma the loop asks for another key or value without testing for the close, so
        // "[1,]" fails with "expected a value" and a trailing comma in an object with "expected a
        // key".
        ++pos_;
        space();
    }
}

bool Cursor::literal(std::string_view word)
{
    // Only the word itself is compared; in "truex" the x is refused by whoever reads on,
    // container() or document().
    if (view(pos_, word.size()) != word)
        return expected("a value");
    pos_ += word.size();
    return true;
}

// Checks the form and moves past it, converting nothing; faults point at the number's first
// character, wherever in it the scan stopped.
bool Cursor::numberAt()
{
    const auto digit = [this] { return peek() >= '0' && peek() <= '9'; };
    const auto digits = [&] {
        if (!digit())
            return false;
        while (digit())
            ++pos_;
        return true;
    };
    const std::size_t start = pos_;
    if (peek() == '-')
        ++pos_;
    if (peek() == '0') {
        ++pos_;
        if (digit())
            return fault(start, "a number with a leading zero");
    } else if (!digits()) {
        return fault(start, "an invalid number");
    }
    if (peek() == '.') {
        ++pos_;
        if (!digits())
            return fault(start, "an invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-')
            ++pos_;
        if (!digits())
            return fault(start, "an invalid number");
    }
    return true;
}

bool Cursor::stringAt(Text *out)
{
    const auto emit = [out](const char *bytes, std::size_t n, std::uint32_t codePoint) {
        if (!out)
            return;
        for (std::size_t i = 0; i < n; ++i, ++out->size)
            if (out->size < Text::capacity)
                out->bytes[out->size] = bytes[i];
        if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f))
            out->control = true;
    };
    const auto hex4 = [this](std::size_t at, std::uint32_t &v) {
        v = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = i < text_.size() ? text_[i] : 0;
            const int d = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (d < 0)
                return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    };

    const std::size_t start = pos_++;
    for (;;) {
        const int c = peek();
        if (c < 0)
            return fault(start, "a string without its closing quote");
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20)
            return fault(pos_, "a control byte in a string (JSON writes it as an escape)");
        if (c == '\\') {
            const std::size_t at = pos_;
            const int e = pos_ + 1 < text_.size() ? static_cast<unsigned char>(text_[pos_ + 1]) : -1;
            static constexpr char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
            const char *simple = e > 0 ? std::strchr(from, e) : nullptr;
            if (simple) {
                emit(to + (simple - from), 1, static_cast<unsigned char>(to[simple - from]));
                pos_ += 2;
                continue;
            }
            std::uint32_t cp, low;
            if (e != 'u' || !hex4(pos_ + 2, cp))
                return fault(at, "an invalid escape");
            pos_ += 6;
            if (cp >= 0xdc00 && cp <= 0xdfff)
                return fault(at, "an invalid escape (a lone low surrogate)");
            if (cp >= 0xd800 && cp <= 0xdbff) {
                if (view(pos_, 2) != "\\u" || !hex4(pos_ + 2, low) || low < 0xdc00 || low > 0xdfff)
                    return fault(at, "an invalid escape (a high surrogate without its low one)");
                pos_ += 6;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            char utf8[4];
            std::size_t n;
            if (cp < 0x80) {
                utf8[0] = static_cast<char>(cp);
                n = 1;
            } else if (cp < 0x800) {
                utf8[0] = static_cast<char>(0xc0 | cp >> 6);
                utf8[1] = static_cast<char>(0x80 | (cp & 0x3f));
                n = 2;
            } else if (cp < 0x10000) {
                utf8[0] = static_cast<char>(0xe0 | cp >> 12);
                utf8[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
                utf8[2] = static_cast<char>(0x80 | (cp & 0x3f));
                n = 3;
            } else {
                utf8[0] = static_cast<char>(0xf0 | cp >> 18);
                utf8[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3f));
                utf8[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
                utf8[3] = static_cast<char>(0x80 | (cp & 0x3f));
                n = 4;
            }
            emit(utf8, n, cp);
            continue;
        }
        const auto *p = reinterpret_cast<const unsigned char *>(text_.data()) + pos_;
        const int valid = text::utf8(p, text_.size() - pos_);
        if (valid < 0)
            return fault(pos_, "a string that is not UTF-8");
        const auto n = static_cast<std::size_t>(valid);
        // The code point matters only to tell controls: DEL, and C1 as c2 80..9f.
        emit(text_.data() + pos_, n, n == 1 ? p[0] : n == 2 && p[0] == 0xc2 ? p[1] : 0x100);
        pos_ += n;
    }
}

// The walk over text that document() accepted.

Type Cursor::type()
{
    space();
    switch (peek()) {
    case '{':
        return Type::Object;
    case '[':
        return Type::Array;
    case '"':
        return Type::String;
    case 't':
    case 'f':
        return Type::Boolean;
    case 'n':
        return Type::Null;
    default:
        // Valid text leaves only '-' or a digit here, provided that the cursor is at a value.
        return Type::Number;
    }
}

void Cursor::enter()
{
    // Passes the opening bracket alone; nextKey() or nextElement() passes the closing one when it
    // returns false.
    space();
    ++pos_;
}

// The previous member's value must have been consumed before the next call, by skip(), by a
// reader, or by entering it and walking to its end; otherwise the cursor is not at a comma or
// brace.
bool Cursor::nextKey(Text &key)
{
    space();
    // Absent before the first member, present before each later one.
    if (peek() == ',') {
        ++pos_;
        space();
    }
    if (peek() == '}') {
        ++pos_;
        return false;
    }
    key = Text{};
    stringAt(&key);
    space();
    ++pos_; // the colon
    return true;
}

bool Cursor::nextElement()
{
    space();
    if (peek() == ',')
        ++pos_;
    space();
    if (peek() == ']') {
        ++pos_;
        return false;
    }
    return true;
}

// Runs the checking parser over the value again just to move `pos_` past it, nested containers
// included.
void Cursor::skip()
{
    // Nested no deeper than the document is.
    value(0);
}

void Cursor::string(Text &out)
{
    space();
    // Cleared first because stringAt() appends and only ever sets `control`.
    out = Text{};
    stringAt(&out);
}

std::string_view Cursor::number()
{
    space();
    const std::size_t start = pos_;
    numberAt();
    // A view into the caller's text, not a copy: it lasts as long as that text, and converting it
    // is left to the caller.
    return {text_.data() + start, pos_ - start};
}

} // namespace profile::json
