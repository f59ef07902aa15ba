#include "state.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

/* The text as a tree. A strict JSON reader of its own: a general library's
   lexer alone takes longer than an exchange may, and every process that
   finds the file changed by another reads all of it again. The nodes sit in
   blocks that live as long as the tree, and keys and strings are views into
   the text unless an escape had to be decoded. */

enum class Type : std::uint8_t { Null, Boolean, Integer, Fraction, String, Array, Object };

struct Node {
    Type type = Type::Null;
    bool boolean = false;
    bool negative = false;       // an integer below zero
    bool huge = false;           // an integer beyond 64 bits
    std::uint64_t magnitude = 0; // an integer's absolute value
    std::string_view key;        // in an object
    std::string_view text;       // a string's contents; a fraction or huge integer as written
    const Node *first = nullptr; // an array's or object's items, in the order written
    const Node *next = nullptr;
    std::size_t size = 0;

    class Items {
    public:
        struct It {
            const Node *n;
            const Node &operator*() const { return *n; }
            It &operator++()
            {
                n = n->next;
                return *this;
            }
            bool operator==(const It &) const = default;
        };
        explicit Items(const Node *first) : first_(first) {}
        It begin() const { return {first_}; }
        It end() const { return {nullptr}; }

    private:
        const Node *first_;
    };
    Items items() const { return Items(first); }
};

const Node *member(const Node &object, std::string_view key)
{
    for (const Node &m : object.items())
        if (m.key == key)
            return &m;
    return nullptr;
}

// Character classes for the reader's loops. The NUL that ends the text's
// copy is in none, so it stops every loop without a test for the end.
enum : std::uint8_t { blank = 1, plain = 2 }; // plain: stands for itself in a string
constexpr std::array<std::uint8_t, 256> classes = [] {
    std::array<std::uint8_t, 256> c{};
    for (unsigned i = 0x20; i < 0x80; ++i)
        c[i] = plain;
    c['"'] = c['\\'] = 0;
    c[' '] |= blank;
    c['\n'] = c['\r'] = c['\t'] = blank;
    return c;
}();

bool is(char c, std::uint8_t what)
{
    return classes[static_cast<unsigned char>(c)] & what;
}

class Tree {
public:
    explicit Tree(std::string_view text)
        : text_(text), begin_(text_.data()), p_(begin_), end_(begin_ + text_.size())
    {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) // a byte order mark, as editors write it
            p_ += 3;
        space();
        root_ = &value(0);
        space();
        if (p_ != end_)
            fail("text after the document");
    }

    const Node &root() const { return *root_; }

private:
    static constexpr int maxDepth = 64;
    static constexpr std::size_t blockSize = 256;

    Node &make()
    {
        if (used_ == blockSize || blocks_.empty()) {
            blocks_.push_back(std::make_unique<Node[]>(blockSize));
            used_ = 0;
        }
        return blocks_.back()[used_++];
    }

    [[noreturn]] void fail(const std::string &what) const
    {
        std::size_t line = 1, column = 1;
        for (const char *c = begin_; c < p_; ++c)
            if (*c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        throw StateError("not valid JSON: line " + std::to_string(line) + ", column " + std::to_string(column) +
                         ": " + what);
    }

    bool at(char c) const { return *p_ == c; } // never NUL
    bool digit() const { return static_cast<unsigned>(*p_ - '0') < 10; }

    void space()
    {
        while (is(*p_, blank))
            ++p_;
    }

    void expect(char c, const char *what)
    {
        if (!at(c))
            fail(p_ == end_ ? std::string("the text ends; expected ") + what : std::string("expected ") + what);
        ++p_;
    }

    Node &value(int depth)
    {
        if (p_ == end_)
            fail("the text ends; expected a value");
        switch (*p_) {
        case '{': return container(depth, Type::Object, '}');
        case '[': return container(depth, Type::Array, ']');
        case '"': {
            Node &v = make();
            v.type = Type::String;
            v.text = string();
            return v;
        }
        case 't': return word("true", Type::Boolean, true);
        case 'f': return word("false", Type::Boolean, false);
        case 'n': return word("null", Type::Null, false);
        default:
            if (at('-') || digit())
                return number();
            fail("expected a value");
        }
    }

    Node &word(std::string_view w, Type type, bool b)
    {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            fail("expected a value");
        p_ += w.size();
        Node &v = make();
        v.type = type;
        v.boolean = b;
        return v;
    }

    Node &container(int depth, Type type, char closer)
    {
        if (depth >= maxDepth)
            fail("nested more than " + std::to_string(maxDepth) + " deep");
        ++p_;
        Node &v = make();
        v.type = type;
        space();
        if (at(closer)) {
            ++p_;
            return v;
        }
        Node *last = nullptr;
        for (;;) {
            space();
            std::string_view key;
            if (type == Type::Object) {
                if (!at('"'))
                    fail(p_ == end_ ? "the text ends; expected a key" : "expected a key in double quotes");
                key = string();
                space();
                expect(':', "':' after the key");
                space();
            }
            Node &item = value(depth + 1);
            item.key = key;
            (last ? last->next : v.first) = &item;
            last = &item;
            ++v.size;
            space();
            if (at(',')) {
                ++p_;
                continue;
            }
            expect(closer, type == Type::Object ? "',' or '}'" : "',' or ']'");
            return v;
        }
    }

    Node &number()
    {
        const char *start = p_;
        Node &v = make();
        v.type = Type::Integer;
        v.negative = at('-');
        if (v.negative)
            ++p_;
        if (!digit())
            fail("expected a digit");
        if (at('0') && static_cast<unsigned>(p_[1] - '0') < 10) {
            ++p_;
            fail("a number with a leading zero");
        }
        const char *digits = p_;
        while (digit())
            ++p_;
        // 19 digits always fit in 64 bits, 21 never; 20 only up to the limit.
        constexpr std::uint64_t tenth = std::numeric_limits<std::uint64_t>::max() / 10;
        const std::size_t n = static_cast<std::size_t>(p_ - digits);
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n && i < 19; ++i)
            m = m * 10 + static_cast<unsigned>(digits[i] - '0');
        if (n == 20) {
            const auto d = static_cast<unsigned>(digits[19] - '0');
            v.huge = m > tenth || (m == tenth && d > std::numeric_limits<std::uint64_t>::max() % 10);
            m = m * 10 + d;
        }
        v.huge = v.huge || n > 20;
        if (at('.')) {
            ++p_;
            if (!digit())
                fail("expected a digit after the decimal point");
            while (digit())
                ++p_;
            v.type = Type::Fraction;
        }
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-'))
                ++p_;
            if (!digit())
                fail("expected a digit in the exponent");
            while (digit())
                ++p_;
            v.type = Type::Fraction;
        }
        v.magnitude = m;
        if (v.type == Type::Fraction || v.huge)
            v.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return v;
    }

    unsigned hex4()
    {
        unsigned u = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_)
                fail("the text ends in an escape");
            const char c = *p_;
            const int d = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                fail("expected 4 hex digits after \\u");
            u = u << 4 | static_cast<unsigned>(d);
        }
        return u;
    }

    static void utf8(std::string &out, unsigned cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    void escape(std::string &out)
    {
        ++p_; // the backslash
        if (p_ == end_)
            fail("the text ends in an escape");
        const char c = *p_++;
        switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: --p_; fail("an unknown escape");
        }
        unsigned cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            fail("a low surrogate without a high one");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                fail("a high surrogate without a low one");
            p_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
                fail("a high surrogate without a low one");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8(out, cp);
    }

    // One UTF-8 sequence, checked: no overlong forms, no surrogates, nothing beyond U+10FFFF.
    void sequence()
    {
        const auto lead = static_cast<unsigned char>(*p_);
        int n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            n = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            n = 2;
            lo = lead == 0xE0 ? 0xA0 : 0x80;
            hi = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            n = 3;
            lo = lead == 0xF0 ? 0x90 : 0x80;
            hi = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            fail("a byte that is not UTF-8");
        }
        if (end_ - p_ <= n)
            fail("the text ends within a UTF-8 sequence");
        for (int i = 1; i <= n; ++i) {
            const auto c = static_cast<unsigned char>(p_[i]);
            if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) {
                p_ += i;
                fail("a byte that is not UTF-8");
            }
        }
        p_ += n + 1;
    }

    // A string's contents: a view into the text, or into a decoded copy
    // when it holds escapes.
    std::string_view string()
    {
        const char *start = ++p_; // past the opening quote
        std::string *decoded = nullptr;
        for (;;) {
            const char *run = p_;
            while (is(*p_, plain))
                ++p_;
            if (static_cast<unsigned char>(*p_) >= 0x80)
                sequence();
            if (decoded)
                decoded->append(run, p_);
            if (p_ == end_)
                fail("the text ends within a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return decoded ? std::string_view(*decoded) : std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
            }
            if (c == '\\') {
                if (!decoded)
                    decoded = &decoded_.emplace_back(start, p_);
                escape(*decoded);
            } else if (c < 0x20) {
                fail("a control character in a string");
            }
        }
    }

    const std::string text_; // a copy that ends in NUL; the nodes' views point into it
    const char *begin_;
    const char *p_;
    const char *end_;
    std::vector<std::unique_ptr<Node[]>> blocks_;
    std::size_t used_ = 0;
    std::deque<std::string> decoded_; // strings with escapes, which never move
    const Node *root_ = nullptr;
};

// A value as JSON text, for messages.
std::string dump(const Node &v)
{
    const auto quoted = [](std::string_view text) {
        std::string s = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                s += '\\';
                s += c;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                s += u;
            } else {
                s += c;
            }
        }
        return s + "\"";
    };
    switch (v.type) {
    case Type::Null: return "null";
    case Type::Boolean: return v.boolean ? "true" : "false";
    case Type::Integer:
        if (v.huge)
            return std::string(v.text);
        return (v.negative && v.magnitude ? "-" : "") + std::to_string(v.magnitude);
    case Type::Fraction: return std::string(v.text);
    case Type::String: return quoted(v.text);
    case Type::Array:
    case Type::Object: {
        std::string s(1, v.type == Type::Array ? '[' : '{');
        for (const Node &item : v.items()) {
            if (s.size() > 1)
                s += ',';
            if (v.type == Type::Object)
                s += quoted(item.key) + ":";
            s += dump(item);
        }
        return s + (v.type == Type::Array ? ']' : '}');
    }
    }
    return {};
}

/* Reading: every value is checked where it is taken, and a fault names its key path. */

// A key path: links to the callers' frames, spelled out for a message only.
class Path {
public:
    Path() = default;
    Path(const Path &parent, std::string_view key) : parent_(&parent), key_(key) {}
    Path(const Path &parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}

    std::string str() const
    {
        if (!parent_)
            return {};
        std::string p = parent_->str();
        if (!p.empty())
            p += '.';
        if (isIndex_) {
            p += std::to_string(index_);
            return p;
        }
        // A key may hold any character through an escape; the message is one
        // line for a terminal, so control characters show as escapes again.
        for (const char c : key_) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                p += escaped;
            } else {
                p += c;
            }
        }
        return p;
    }

private:
    const Path *parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

[[noreturn]] void refuse(const Path &path, const std::string &fault)
{
    const std::string p = path.str();
    throw StateError(p.empty() ? fault : p + ": " + fault);
}

std::string kind(const Node &j)
{
    switch (j.type) {
    case Type::Null: return "a null";
    case Type::Boolean: return "a boolean";
    case Type::Integer: return "an integer";
    case Type::Fraction: return "a fraction";
    case Type::String: return "a string";
    case Type::Array: return "an array";
    case Type::Object: return "an object";
    }
    return "a value";
}

template <class T>
T integer(const Node &j, const Path &path)
{
    using L = std::numeric_limits<T>;
    if (j.type != Type::Integer)
        refuse(path, "expected an integer, got " + kind(j));
    std::uint64_t below = 0; // the magnitude of T's least value
    if constexpr (L::is_signed)
        below = static_cast<std::uint64_t>(-(L::min() + 1)) + 1;
    const bool inRange = !j.huge && (j.negative ? j.magnitude <= below : j.magnitude <= static_cast<std::uint64_t>(L::max()));
    if (!inRange)
        refuse(path, dump(j) + " is out of range " + std::to_string(L::min()) + ".." + std::to_string(L::max()));
    // Modular: exact for every value in range.
    return static_cast<T>(j.negative ? static_cast<std::int64_t>(0 - j.magnitude) : static_cast<std::int64_t>(j.magnitude));
}

// Literal keys given twice: a JSON reader would settle for the last one
// silently, and the file would then lie.
void onceEach(const Node &j, const Path &path)
{
    for (const Node *m = j.first; m; m = m->next)
        for (const Node *earlier = j.first; earlier != m; earlier = earlier->next)
            if (earlier->key == m->key)
                refuse(Path(path, m->key), "the same key is given twice");
}

void needObject(const Node &j, const Path &path)
{
    if (j.type != Type::Object)
        refuse(path, "expected an object, got " + kind(j));
}

// An object whose keys are all in `keys`; the members present are handed on.
class Object {
public:
    Object(const Node &j, const Path &path, std::initializer_list<std::string_view> keys) : j_(j), path_(path)
    {
        needObject(j, path);
        onceEach(j, path);
        for (const Node &m : j.items())
            if (std::find(keys.begin(), keys.end(), m.key) == keys.end())
                refuse(Path(path, m.key), "unknown key");
    }

    template <class Fn>
    void with(std::string_view key, Fn &&fn) const
    {
        if (const Node *m = member(j_, key))
            fn(*m, Path(path_, m->key));
    }

    template <class T>
    void read(std::string_view key, T &out) const
    {
        with(key, [&](const Node &v, const Path &path) { out = integer<T>(v, path); });
    }

private:
    const Node &j_;
    const Path &path_;
};

std::string hexKey(std::uint32_t v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%04x", static_cast<unsigned>(v));
    return s;
}

// A map's key: decimal, or for registers 0x and hex digits.
std::uint32_t keyNumber(std::string_view key, const Path &path, bool hex, std::uint32_t first,
                        std::uint32_t last)
{
    std::string_view digits = key;
    if (hex && (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X"))
        digits.remove_prefix(2);
    else if (hex)
        refuse(path, "expected a key 0x followed by hex digits");
    // Digits only, leading zeros allowed, as std::from_chars reads them; a
    // map holds hundreds of keys, and this loop is several times faster.
    const unsigned base = hex ? 16 : 10;
    std::uint64_t v = 0;
    bool digitsOnly = !digits.empty();
    for (const char c : digits) {
        const unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                           : hex && c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                           : hex && c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                         : base;
        if (d >= base || (v >= std::uint64_t{1} << 59 && v > (std::numeric_limits<std::uint64_t>::max() - d) / base)) {
            digitsOnly = false;
            break;
        }
        v = v * base + d;
    }
    if (!digitsOnly)
        refuse(path, hex ? "expected a key 0x followed by hex digits" : "expected a decimal key");
    if (v < first || v > last)
        refuse(path, "key out of range " + (hex ? hexKey(first) + ".." + hexKey(last)
                                                : std::to_string(first) + ".." + std::to_string(last)));
    return static_cast<std::uint32_t>(v);
}

// fn(key, value, path) for every member of a map keyed by numbers first..last.
template <class Fn>
void eachKey(const Node &j, const Path &path, std::uint32_t first, std::uint32_t last, Fn &&fn,
             bool hex = false)
{
    needObject(j, path);
    std::vector<bool> seen(last - first + 1); // "7" and "07" are one key
    for (const Node &m : j.items()) {
        const Path at(path, m.key);
        const std::uint32_t k = keyNumber(m.key, at, hex, first, last);
        if (seen[k - first]) {
            // Named by the later of the two spellings in key order, as a sorted reading meets them.
            std::string_view name = m.key;
            for (const Node *other = j.first; other != &m; other = other->next)
                if (keyNumber(other->key, at, hex, first, last) == k)
                    name = std::max(name, other->key);
            refuse(Path(path, name), "the same key is given twice");
        }
        seen[k - first] = true;
        fn(k, m, at);
    }
}

template <class T, std::size_t N>
void fixedArray(const Node &j, const Path &path, std::array<T, N> &out)
{
    if (j.type != Type::Array || j.size != N)
        refuse(path, "expected an array of " + std::to_string(N) + " integers");
    std::size_t i = 0;
    for (const Node &item : j.items()) {
        out[i] = integer<T>(item, Path(path, i));
        ++i;
    }
}

/* Byte strings: "aa:bb:cc" for a field, one run of hex digits for the unnamed Pers bytes. */

constexpr char hexDigits[] = "0123456789abcdef";

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hexBytes(const std::uint8_t *bytes, std::size_t n, bool colons)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (colons && i)
            s += ':';
        s += hexDigits[bytes[i] >> 4];
        s += hexDigits[bytes[i] & 15];
    }
    return s;
}

void parseHexBytes(const Node &j, const Path &path, std::uint8_t *out, std::size_t n, bool colons)
{
    const std::string what = colons ? std::to_string(n) + " hex bytes like " + hexBytes(out, n, true)
                                    : std::to_string(2 * n) + " hex digits";
    if (j.type != Type::String)
        refuse(path, "expected " + what + ", got " + kind(j));
    const std::string_view s = j.text;
    const std::size_t step = colons ? 3 : 2;
    if (s.size() != n * step - (colons ? 1 : 0))
        refuse(path, "expected " + what);
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hexValue(s[i * step]), lo = hexValue(s[i * step + 1]);
        if (hi < 0 || lo < 0 || (colons && i + 1 < n && s[i * step + 2] != ':'))
            refuse(path, "expected " + what);
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
}

/* The Pers block: its named fields from the command table, and the bytes no field names. */

std::span<const Field> persFields()
{
    return command(EPON_CMD_PERS)->layouts.front().buffer->entry;
}

std::vector<std::size_t> unnamedPersBytes()
{
    std::array<bool, persBlockSize> named{};
    for (const Field &f : persFields())
        for (std::size_t i = 0; i < f.width; ++i)
            named[f.at + i] = true;
    std::vector<std::size_t> unnamed;
    for (std::size_t i = 0; i < persBlockSize; ++i)
        if (!named[i])
            unnamed.push_back(i);
    return unnamed;
}

const std::vector<std::size_t> &unnamed()
{
    static const std::vector<std::size_t> bytes = unnamedPersBytes();
    return bytes;
}

bool isNumber(const Field &f)
{
    return f.width == 1 || f.width == 2 || f.width == 4;
}

void persFromJson(const Node &j, const Path &path, std::array<std::uint8_t, persBlockSize> &pers)
{
    needObject(j, path);
    onceEach(j, path);
    for (const Node &m : j.items()) {
        const Path at(path, m.key);
        if (m.key == "unnamed") {
            std::vector<std::uint8_t> rest(unnamed().size());
            parseHexBytes(m, at, rest.data(), rest.size(), false);
            for (std::size_t i = 0; i < rest.size(); ++i)
                pers[unnamed()[i]] = rest[i];
            continue;
        }
        const Field *f = nullptr;
        for (const Field &x : persFields())
            if (x.name == m.key)
                f = &x;
        if (!f)
            refuse(at, "unknown key");
        switch (f->width) {
        case 1: putField(pers.data(), *f, integer<std::uint8_t>(m, at)); break;
        case 2: putField(pers.data(), *f, integer<std::uint16_t>(m, at)); break;
        case 4: putField(pers.data(), *f, integer<std::uint32_t>(m, at)); break;
        default: parseHexBytes(m, at, &pers[f->at], f->width, true); break;
        }
    }
}

bool registerAddress(std::uint32_t a)
{
    return a >= registerFirst && a < registerEnd && a % 4 == 0;
}

/* Writing: one member per line; an entry of a map, or a record of a few
   numbers, on one line of its own. */

// A number's digits, for keys and values alike.
class Digits {
public:
    template <class T>
    explicit Digits(T v) : size_(static_cast<std::size_t>(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr - buf_))
    {
    }
    operator std::string_view() const { return {buf_, size_}; }

private:
    char buf_[24];
    std::size_t size_;
};

class Writer {
public:
    Writer() { out_.reserve(16384); }

    // A member (or the document) that holds others: in a block each on a
    // line of its own, otherwise all on the member's line.
    void open(std::string_view key, char bracket = '{', bool block = true)
    {
        start(key);
        out_ += bracket;
        open_.push_back({bracket == '{' ? '}' : ']', block, false});
    }
    void close()
    {
        const Open o = open_.back();
        open_.pop_back();
        if (o.block && o.any)
            newline();
        out_ += o.closer;
    }

    template <class T>
    void number(std::string_view key, T v)
    {
        start(key);
        out_ += Digits(v);
    }
    void boolean(std::string_view key, bool v)
    {
        start(key);
        out_ += v ? "true" : "false";
    }
    // Names and hex digits only: nothing to escape.
    void string(std::string_view key, std::string_view v)
    {
        start(key);
        out_ += '"';
        out_ += v;
        out_ += '"';
    }

    std::string text()
    {
        out_ += '\n';
        return std::move(out_);
    }

private:
    struct Open {
        char closer;
        bool block;
        bool any; // a member written
    };

    void newline()
    {
        out_ += '\n';
        out_.append(2 * open_.size(), ' ');
    }

    void start(std::string_view key)
    {
        if (open_.empty())
            return;
        Open &o = open_.back();
        if (o.any)
            out_ += ',';
        if (o.block)
            newline();
        else if (o.any)
            out_ += ' ';
        o.any = true;
        if (o.closer == '}') {
            out_ += '"';
            out_ += key;
            out_ += "\": ";
        }
    }

    std::string out_;
    std::vector<Open> open_;
};

void persToJson(Writer &w, const std::array<std::uint8_t, persBlockSize> &pers)
{
    w.open("pers");
    for (const Field &f : persFields())
        if (isNumber(f))
            w.number(f.name, getField(pers.data(), f));
        else
            w.string(f.name, hexBytes(&pers[f.at], f.width, true));
    std::vector<std::uint8_t> rest;
    for (std::size_t at : unnamed())
        rest.push_back(pers[at]);
    w.string("unnamed", hexBytes(rest.data(), rest.size(), false));
    w.close();
}

// A map keyed by numbers, one entry per line, in key order.
template <class Map, class Fn>
void keyed(Writer &w, std::string_view key, const Map &map, Fn &&value)
{
    w.open(key);
    for (const auto *item : map.sorted())
        value(Digits(item->first), item->second);
    w.close();
}

template <class Map>
void numbers(Writer &w, std::string_view key, const Map &map)
{
    keyed(w, key, map, [&](std::string_view k, const auto &v) { w.number(k, v); });
}

} // namespace

std::string toJson(const Onu &onu)
{
    Writer w;
    w.open({});
    w.string("format", stateFormat);
    w.number("version", stateVersion);

    w.open("links");
    for (std::size_t i = 0; i < linkCount; ++i) {
        w.open(Digits(i), '{', false);
        w.number("llid", onu.links[i].llid);
        w.boolean("registered", onu.links[i].registered);
        w.close();
    }
    w.close();

    persToJson(w, onu.pers);

    const Settings &s = onu.settings;
    w.open("settings");
    numbers(w, "debug", s.debug);
    w.number("report", s.report);
    w.number("link_num", s.linkNum);
    w.open("fec");
    for (std::size_t i = 0; i < linkCount; ++i) {
        w.open(Digits(i), '{', false);
        w.number("upstream", s.fec[i][0]);
        w.number("downstream", s.fec[i][1]);
        w.close();
    }
    w.close();
    w.number("protect_switch", s.protectSwitch);
    w.open("holdover", '{', false);
    w.number("value8", s.holdover8);
    w.number("value16", s.holdover16);
    w.close();
    w.open("los_check_time", '{', false);
    w.number("first", s.losCheckTime[0]);
    w.number("second", s.losCheckTime[1]);
    w.close();
    w.open("l2_pon_state", '{', false);
    w.number("byte0", s.l2PonState[0]);
    w.number("byte1", s.l2PonState[1]);
    w.close();
    w.close();

    w.open("registers");
    for (const auto *item : onu.registers.sorted())
        w.number(hexKey(item->first), item->second);
    w.close();

    w.open("stats");
    for (const StatsKind &k : statsKinds()) {
        w.open(k.name);
        const auto &values = onu.stats[k.kind - 1];
        for (std::size_t i = 0; i < k.counters.size() && i < values.size(); ++i)
            w.number(k.counters[i].name, values[i]);
        w.close();
    }
    w.close();

    const Ctc &c = onu.ctc;
    w.open("ctc");
    numbers(w, "alarm_states", c.alarmStates);
    keyed(w, "alarm_thresholds", c.thresholds, [&](std::string_view id, const std::array<std::uint32_t, 2> &t) {
        w.open(id, '{', false);
        w.number("first", t[0]);
        w.number("second", t[1]);
        w.close();
    });
    w.number("period", c.period);
    // Counters are keyed selector << 8 | id: in order, grouped by selector.
    w.open("counters");
    const auto counters = c.counters.sorted();
    for (auto it = counters.begin(); it != counters.end();) {
        const unsigned selector = (*it)->first >> 8;
        w.open(Digits(selector));
        for (; it != counters.end() && (*it)->first >> 8 == selector; ++it)
            w.number(Digits((*it)->first & 0xFF), (*it)->second);
        w.close();
    }
    w.close();
    w.close();

    const Queues &q = onu.queues;
    w.open("queues");
    w.open("links");
    for (std::size_t i = 0; i < linkCount; ++i) {
        w.open(Digits(i), '{', false);
        w.number("value", q.value[i]);
        w.open("table", '[', false);
        for (std::uint8_t v : q.table[i])
            w.number({}, v);
        w.close();
        w.close();
    }
    w.close();
    keyed(w, "burst_cap", q.burst, [&](std::string_view selector, const std::vector<std::uint16_t> &caps) {
        w.open(selector, '[', false);
        for (std::uint16_t v : caps)
            w.number({}, v);
        w.close();
    });
    w.close();

    keyed(w, "shapers", onu.shapers, [&](std::string_view id, const Shaper &sh) {
        w.open(id, '{', false);
        w.number("first", sh.first);
        w.number("second", sh.second);
        w.number("third", sh.third);
        w.close();
    });

    w.open("transmitter", '{', false);
    w.number("power", onu.tx.power);
    w.number("laser", onu.tx.laser);
    w.number("silence", onu.tx.silence);
    w.close();

    w.open("keys");
    w.open("mode", '{', false);
    w.number("first", onu.keys.modeFirst);
    w.number("second", onu.keys.modeSecond);
    w.number("third", onu.keys.modeThird);
    w.close();
    numbers(w, "key_inuse", onu.keys.inUse);
    w.close();

    w.number("pid", onu.pid);
    w.close();
    return w.text();
}

Onu fromJson(std::string_view text)
{
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        throw StateError("empty, not a state file");
    const Tree tree(text);
    const Node &j = tree.root();
    const std::string foreign = "not a " + std::string(stateFormat) + " file";
    const Node *format = j.type == Type::Object ? member(j, "format") : nullptr;
    if (!format)
        throw StateError(foreign + " (no \"format\" key)");
    if (format->type != Type::String || format->text != stateFormat)
        throw StateError(foreign + " (format " + dump(*format) + ")");
    const Path top;
    const Node *version = member(j, "version");
    if (!version)
        refuse(Path(top, "version"), "missing");
    if (version->type != Type::Integer || version->negative || version->huge ||
        version->magnitude != static_cast<std::uint64_t>(stateVersion))
        refuse(Path(top, "version"), dump(*version) + " is not supported; this simulator reads version " +
                                         std::to_string(stateVersion));

    Onu onu = defaults();
    const Object o(j, top, {"format", "version", "links", "pers", "settings", "registers", "stats", "ctc",
                            "queues", "shapers", "transmitter", "keys", "pid"});

    o.with("links", [&](const Node &v, const Path &path) {
        eachKey(v, path, 0, linkCount - 1, [&](std::uint32_t link, const Node &l, const Path &at) {
            const Object x(l, at, {"llid", "registered"});
            x.read("llid", onu.links[link].llid);
            x.with("registered", [&](const Node &r, const Path &p) {
                if (r.type != Type::Boolean)
                    refuse(p, "expected true or false, got " + kind(r));
                onu.links[link].registered = r.boolean;
            });
        });
    });

    o.with("pers", [&](const Node &v, const Path &path) { persFromJson(v, path, onu.pers); });

    o.with("settings", [&](const Node &v, const Path &path) {
        Settings &s = onu.settings;
        const Object x(v, path, {"debug", "report", "link_num", "fec", "protect_switch", "holdover",
                                 "los_check_time", "l2_pon_state"});
        x.with("debug", [&](const Node &m, const Path &p) {
            eachKey(m, p, 0, 255, [&](std::uint32_t module, const Node &level, const Path &at) {
                s.debug[static_cast<std::uint8_t>(module)] = integer<std::uint8_t>(level, at);
            });
        });
        x.read("report", s.report);
        x.read("link_num", s.linkNum);
        x.with("fec", [&](const Node &m, const Path &p) {
            eachKey(m, p, 0, linkCount - 1, [&](std::uint32_t link, const Node &e, const Path &at) {
                const Object f(e, at, {"upstream", "downstream"});
                f.read("upstream", s.fec[link][0]);
                f.read("downstream", s.fec[link][1]);
            });
        });
        x.read("protect_switch", s.protectSwitch);
        x.with("holdover", [&](const Node &e, const Path &p) {
            const Object h(e, p, {"value8", "value16"});
            h.read("value8", s.holdover8);
            h.read("value16", s.holdover16);
        });
        x.with("los_check_time", [&](const Node &e, const Path &p) {
            const Object l(e, p, {"first", "second"});
            l.read("first", s.losCheckTime[0]);
            l.read("second", s.losCheckTime[1]);
        });
        x.with("l2_pon_state", [&](const Node &e, const Path &p) {
            const Object l(e, p, {"byte0", "byte1"});
            l.read("byte0", s.l2PonState[0]);
            l.read("byte1", s.l2PonState[1]);
        });
    });

    o.with("registers", [&](const Node &v, const Path &path) {
        eachKey(
            v, path, registerFirst, registerEnd - 4,
            [&](std::uint32_t address, const Node &x, const Path &at) {
                if (!registerAddress(address))
                    refuse(at, "not a register address (a multiple of 4)");
                onu.registers[address] = integer<std::uint32_t>(x, at);
            },
            true);
    });

    o.with("stats", [&](const Node &v, const Path &path) {
        needObject(v, path);
        onceEach(v, path);
        for (const Node &m : v.items()) {
            const Path at(path, m.key);
            const StatsKind *k = nullptr;
            for (const StatsKind &x : statsKinds())
                if (x.name == m.key)
                    k = &x;
            if (!k)
                refuse(at, "unknown key");
            needObject(m, at);
            onceEach(m, at);
            for (const Node &c : m.items()) {
                const Path where(at, c.key);
                std::size_t i = 0;
                while (i < k->counters.size() && k->counters[i].name != c.key)
                    ++i;
                if (i == k->counters.size())
                    refuse(where, "unknown key");
                onu.stats[k->kind - 1][i] = integer<std::uint64_t>(c, where);
            }
        }
    });

    o.with("ctc", [&](const Node &v, const Path &path) {
        Ctc &c = onu.ctc;
        const Object x(v, path, {"alarm_states", "alarm_thresholds", "period", "counters"});
        x.with("alarm_states", [&](const Node &m, const Path &p) {
            eachKey(m, p, 0, 0xFFFF, [&](std::uint32_t id, const Node &e, const Path &at) {
                c.alarmStates[static_cast<std::uint16_t>(id)] = integer<std::uint8_t>(e, at);
            });
        });
        x.with("alarm_thresholds", [&](const Node &m, const Path &p) {
            eachKey(m, p, 0, 0xFFFF, [&](std::uint32_t id, const Node &e, const Path &at) {
                const Object t(e, at, {"first", "second"});
                auto &pair = c.thresholds[static_cast<std::uint16_t>(id)];
                t.read("first", pair[0]);
                t.read("second", pair[1]);
            });
        });
        x.read("period", c.period);
        x.with("counters", [&](const Node &m, const Path &p) {
            eachKey(m, p, 0, 255, [&](std::uint32_t selector, const Node &ids, const Path &at) {
                eachKey(ids, at, 0, 255, [&](std::uint32_t id, const Node &e, const Path &where) {
                    c.counters[static_cast<std::uint16_t>(selector << 8 | id)] = integer<std::uint64_t>(e, where);
                });
            });
        });
    });

    o.with("queues", [&](const Node &v, const Path &path) {
        Queues &q = onu.queues;
        const Object x(v, path, {"links", "burst_cap"});
        x.with("links", [&](const Node &m, const Path &p) {
            eachKey(m, p, 0, linkCount - 1, [&](std::uint32_t link, const Node &e, const Path &at) {
                const Object l(e, at, {"value", "table"});
                l.read("value", q.value[link]);
                l.with("table", [&](const Node &t, const Path &tp) { fixedArray(t, tp, q.table[link]); });
            });
        });
        x.with("burst_cap", [&](const Node &m, const Path &p) {
            eachKey(m, p, 0, 255, [&](std::uint32_t selector, const Node &e, const Path &at) {
                if (e.type != Type::Array || e.size > burstCapMax)
                    refuse(at, "expected an array of at most " + std::to_string(burstCapMax) + " integers");
                auto &caps = q.burst[static_cast<std::uint8_t>(selector)];
                for (const Node &item : e.items())
                    caps.push_back(integer<std::uint16_t>(item, Path(at, caps.size())));
            });
        });
    });

    o.with("shapers", [&](const Node &v, const Path &path) {
        eachKey(v, path, 1, shaperMax, [&](std::uint32_t id, const Node &e, const Path &at) {
            const Object x(e, at, {"first", "second", "third"});
            Shaper &sh = onu.shapers[static_cast<std::uint8_t>(id)];
            x.read("first", sh.first);
            x.read("second", sh.second);
            x.read("third", sh.third);
        });
    });

    o.with("transmitter", [&](const Node &v, const Path &path) {
        const Object x(v, path, {"power", "laser", "silence"});
        x.read("power", onu.tx.power);
        x.read("laser", onu.tx.laser);
        x.read("silence", onu.tx.silence);
    });

    o.with("keys", [&](const Node &v, const Path &path) {
        const Object x(v, path, {"mode", "key_inuse"});
        x.with("mode", [&](const Node &m, const Path &p) {
            const Object mode(m, p, {"first", "second", "third"});
            mode.read("first", onu.keys.modeFirst);
            mode.read("second", onu.keys.modeSecond);
            mode.read("third", onu.keys.modeThird);
        });
        x.with("key_inuse", [&](const Node &m, const Path &p) {
            eachKey(m, p, 0, 255, [&](std::uint32_t selector, const Node &e, const Path &at) {
                onu.keys.inUse[static_cast<std::uint8_t>(selector)] = integer<std::uint8_t>(e, at);
            });
        });
    });

    o.read("pid", onu.pid);
    return onu;
}

/* The file: locked per exchange, written aside and renamed over. */

namespace {

[[noreturn]] void systemFault(const std::string &path, const char *what, int error)
{
    throw StateError(path + ": " + what + ": " + std::strerror(error));
}

struct Text {
    std::string bytes;
    mode_t mode = 0;
};

// The whole file; `missing` set instead of throwing when it does not exist.
Text readFile(const std::string &path, bool *missing = nullptr)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (missing && errno == ENOENT) {
            *missing = true;
            return {};
        }
        systemFault(path, "cannot read", errno);
    }
    Text t;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        t.mode = st.st_mode & 07777;
        t.bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            systemFault(path, "cannot read", error);
        }
        t.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return t;
}

// Writes `text` beside `path`, under a name no other thread or process uses,
// with `mode` (0: as the umask makes it); returns that name. Nothing is left
// behind when it fails.
std::string writeAside(const std::string &path, const std::string &text, mode_t mode)
{
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        systemFault(tmp, "cannot write", errno);
    int error = 0;
    if (mode && ::fchmod(fd, mode) != 0)
        error = errno;
    for (std::size_t done = 0; !error && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !error)
        error = errno;
    if (error) {
        ::unlink(tmp.c_str());
        systemFault(tmp, "cannot write", error);
    }
    return tmp;
}

void replace(const std::string &path, const std::string &text, mode_t mode)
{
    const std::string tmp = writeAside(path, text, mode);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        systemFault(path, "cannot replace", error);
    }
}

int openLock(const std::string &path)
{
    const std::string name = path + ".lock";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        systemFault(name, "cannot open the lock", errno);
    return fd;
}

class Flock {
public:
    Flock(int fd, const std::string &path) : fd_(fd)
    {
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR)
                systemFault(path + ".lock", "cannot lock", errno);
    }
    ~Flock() { ::flock(fd_, LOCK_UN); }
    Flock(const Flock &) = delete;
    Flock &operator=(const Flock &) = delete;

private:
    int fd_;
};

// A lock file of its own, for prepare and reset.
class Locked {
public:
    explicit Locked(const std::string &path) : fd_(openLock(path)), lock_(fd_, path) {}
    ~Locked() { ::close(fd_); }

private:
    int fd_;
    Flock lock_;
};

Onu check(const std::string &path, const std::string &text)
{
    try {
        return fromJson(text);
    } catch (const StateError &e) {
        throw StateError(path + ": " + e.what());
    }
}

} // namespace

StateFile::StateFile(std::string path) : path_(std::move(path)) {}

StateFile::~StateFile()
{
    if (lock_ >= 0 && lockOwner_ == ::getpid())
        ::close(lock_);
}

int StateFile::lockFd()
{
    // flock belongs to the open file, which a forked child shares: it would
    // hold the parent's lock as its own.
    const int self = ::getpid();
    if (lock_ >= 0 && lockOwner_ != self) {
        ::close(lock_);
        lock_ = -1;
    }
    if (lock_ < 0) {
        lock_ = openLock(path_);
        lockOwner_ = self;
    }
    return lock_;
}

std::uint8_t StateFile::exchange(const std::function<std::uint8_t(Onu &, bool &changed)> &fn)
{
    std::lock_guard guard(mutex_);
    const Flock lock(lockFd(), path_);
    Text text = readFile(path_);
    if (text.bytes != cachedText_) {
        cachedText_.clear();
        cached_ = check(path_, text.bytes);
        cachedText_ = std::move(text.bytes);
    }
    bool changed = false;
    std::uint8_t result;
    try {
        result = fn(cached_, changed);
        if (changed) {
            std::string out = toJson(cached_);
            replace(path_, out, text.mode);
            cachedText_ = std::move(out);
        }
    } catch (...) {
        cachedText_.clear(); // the ONU in memory may be half-changed: the file is the truth
        throw;
    }
    return result;
}

void StateFile::prepare(const std::string &path)
{
    bool missing = false;
    const Text existing = readFile(path, &missing);
    if (!missing) {
        check(path, existing.bytes);
        return;
    }
    const Locked lock(path);
    // Linked, not renamed, into place: a file that appeared meanwhile is
    // kept, and checked.
    const std::string tmp = writeAside(path, toJson(defaults()), 0);
    if (::link(tmp.c_str(), path.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return;
    }
    const int error = errno;
    if (error == EEXIST) {
        ::unlink(tmp.c_str());
        check(path, readFile(path).bytes);
        return;
    }
    // A file system without hard links: the lock keeps the wrappers out.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        systemFault(path, "cannot create", error);
    }
}

void StateFile::reset(const std::string &path)
{
    const Locked lock(path);
    struct stat st;
    replace(path, toJson(defaults()), ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0);
}

} // namespace sim
