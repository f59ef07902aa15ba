/*
 * Turns the JSON text of a profile into a fixed-size Profile and answers lookups on the result.
 * load() reads a bounded regular file into a heap buffer and hands it to parse(), which clears the
 * output and runs a Reader over the text. The Reader walks one cursor, first for format and
 * version and then for all keys, writing values straight into the Profile while Part objects keep
 * the current key path for error messages. A failed parse clears the Profile again, so
 * half-written tables do not reach the caller. The lookups scan just the counted front of each
 * table and lean on the uniqueness the Reader enforces.
 */
#include "profile.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <span>
#include <type_traits>
#include <unistd.h>

#include "commands.hpp"
#include "json.hpp"

namespace profile {

// Reset by memset, which leaves every member as its initialiser does.
static_assert(std::is_trivially_copyable_v<Profile>);
// A zeroed field slot therefore reads as a Counter, which does no harm as long as loops stop at
// fieldCount.
static_assert(static_cast<int>(Role::Counter) == 0);

namespace {

using json::Line;
using json::Text;
using json::Type;

inline constexpr std::uint64_t u32Max = 0xffffffff;

// The key path of what is read: known keys, positions, and at most one
// outside key at its end (an unknown key is not read into).
class Path {
public:
    // Not NUL-terminated, and good only until the next Part begins or ends.
    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    friend class Part;
    std::array<char, 192> bytes_{};
    std::size_t size_ = 0;
};

// One component of the path, for its lifetime.
class Part {
public:
    Part(Path &path, std::string_view key) : Part(path) { add(key); }
    Part(Path &path, std::uint64_t index) : Part(path)
    {
        // UINT64_MAX has 20 digits, so the text and its NUL fit.
        char digits[24];
        Line(digits, sizeof digits) << index;
        add(digits);
    }
    Part(Path &path, const Text &key) : Part(path)
    {
        // A key from the file can be of any length; 64 bytes of it go on the path, with room for
        // the dots that mark a cut.
        char shown[64 + sizeof "..."];
        Line(shown, sizeof shown).shown(key.kept(), 64, !key.whole());
        add(shown);
    }
    // saved_ was taken before add(), so the separating dot goes as well. Parts have to end in the
    // reverse order of their making, which scoped locals ensure.
    ~Part() { path_.size_ = saved_; }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;

private:
    explicit Part(Path &path) : path_(path), saved_(path.size_) {}
    void add(std::string_view text)
    {
        auto &b = path_.bytes_;
        if (path_.size_ && path_.size_ < b.size())
            b[path_.size_++] = '.';
        // A path longer than the 192 bytes is cut, not refused: just the message suffers. With the
        // path full, room is 0 and nothing is copied.
        const std::size_t room = b.size() - path_.size_;
        const std::size_t n = text.size() < room ? text.size() : room;
        std::memcpy(b.data() + path_.size_, text.data(), n);
        path_.size_ += n;
    }

    Path &path_;
    std::size_t saved_;
};

// Gives names.size() when there is no match, so callers compare with that before they use the
// result as an index or bit number.
std::size_t indexOf(std::span<const std::string_view> names, const Text &text)
{
    std::size_t i = 0;
    while (i < names.size() && !(text == names[i]))
        ++i;
    return i;
}

bool isName(const Text &t)
{
    // At most 31 bytes pass, which leaves name() a byte for the NUL.
    if (t.size == 0 || t.size >= nameSize)
        return false;
    for (const char c : t.kept())
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// A decimal key without sign or leading zero, as a number 0..255.
bool decimalKey(const Text &key, unsigned &value)
{
    const std::string_view s = key.kept();
    // "0" and "255" pass; "", "07" and "1000" stop here, and "256" at the last line. Three digits
    // make 999 at most, so the sum below cannot overflow. On false, value may hold a partial
    // number.
    if (!key.whole() || s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0'))
        return false;
    value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 255;
}

// Which of up to 256 keys an object has given.
struct Seen {
    std::array<std::uint32_t, 8> bits{};
    bool add(unsigned i)
    {
        // Key 37 is bit 5 of word 1.
        const std::uint32_t bit = 1u << (i % 32);
        const bool fresh = !(bits[i / 32] & bit);
        bits[i / 32] |= bit;
        return fresh;
    }
};

// A callable borrowed for one call: a lambda, without the heap and the
// C++ runtime that std::function may take.
class Each {
public:
    // The constraint keeps this template from taking over the copy of an Each. Only the callable's
    // address is stored, so a lambda written in the call lives long enough, while an Each kept
    // past that call would dangle.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Each>>>
    Each(F &&f) : object_(&f), call_([](void *o, std::size_t i) { return (*static_cast<Fn<F> *>(o))(i); })
    {
    }
    bool operator()(std::size_t i) const { return call_(object_, i); }

private:
    template <class F>
    using Fn = std::remove_reference_t<F>;
    void *object_;
    bool (*call_)(void *, std::size_t);
};

// The methods share one contract: they start with the cursor at their value, and return false with
// the error already written. Callers just pass false upwards, so the first fault is the one
// reported. Values go into the Profile before later checks run, which is why parse() clears it on
// failure.
class Reader {
public:
    Reader(std::string_view text, Profile &out, Error &error) : cursor_(text, error), p_(out), error_(error) {}

    bool run()
    {
        return cursor_.document() && top();
    }

private:
    // The path is read at this moment, so the Part of the faulty key must still be alive when this
    // is called. At the top level the path is empty and "document" stands in for it.
    Line fail()
    {
        Line l(error_);
        l << (path_.view().empty() ? std::string_view("document") : path_.view()) << ": ";
        return l;
    }

    bool expect(Type type)
    {
        const Type found = cursor_.type();
        if (found == type)
            return true;
        fail() << json::typeName(type) << " expected, found " << json::typeName(found);
        return false;
    }

    // Works on the digits as written: 1.0 and 1e3 are refused although their values are whole.
    // "-0" counts as 0, and other negative numbers are out of range. On failure, value may already
    // have been changed.
    bool integer(std::uint64_t min, std::uint64_t max, std::uint64_t &value)
    {
        if (!expect(Type::Number))
            return false;
        const std::string_view t = cursor_.number();
        for (const char c : t)
            if (c == '.' || c == 'e' || c == 'E') {
                fail().shown(t) << " is not an integer";
                return false;
            }
        const bool negative = t[0] == '-';
        bool fits = true;
        value = 0;
        // For a negative number the bool is 1, which steps over the sign.
        for (std::size_t i = negative; i < t.size(); ++i) {
            const auto d = static_cast<unsigned>(t[i] - '0');
            // value * 10 + d past UINT64_MAX, with no 64-bit division (a library call on 32-bit targets).
            if (value > UINT64_MAX / 10 || (value == UINT64_MAX / 10 && d > UINT64_MAX % 10))
                fits = false;
            // UINT64_MAX ends in 5, so 18446744073709551616 clears fits at its last digit, 6. The
            // loop then goes on with a wrapped value, which does not matter because fits stays
            // false.
            value = value * 10 + d;
        }
        if (!fits || (negative && value != 0) || value < min || value > max) {
            fail().shown(t) << " is out of range " << min << ".." << max;
            return false;
        }
        return true;
    }

    // For narrower targets: the range is checked at 64 bits before the cast, so max must fit T.
    // The inner call picks the non-template overload, since v is a std::uint64_t. Unlike that
    // overload, this one leaves out untouched on failure.
    template <class T>
    bool integer(std::uint64_t min, std::uint64_t max, T &out)
    {
        std::uint64_t v;
        if (!integer(min, max, v))
            return false;
        out = static_cast<T>(v);
        return true;
    }

    bool text(Text &out)
    {
        if (!expect(Type::String))
            return false;
        cursor_.string(out);
        return true;
    }

    bool name(Name &out)
    {
        Text t;
        if (!text(t))
            return false;
        // Has to come before the copy, as it is what bounds t.size to the 31 bytes that fit beside
        // the NUL.
        if (!isName(t)) {
            fail().quoted(t) << " is not a name (1 to 31 letters, digits, '_', '.' or '-')";
            return false;
        }
        std::memcpy(out.bytes.data(), t.bytes.data(), t.size);
        out.bytes[t.size] = 0;
        return true;
    }

    // The object at the cursor with these keys, each at most once; `each`
    // reads the value of key i, with the key on the path.
    bool object(std::span<const std::string_view> keys, unsigned &seen, Each each)
    {
        if (!expect(Type::Object))
            return false;
        cursor_.enter();
        Text key;
        while (cursor_.nextKey(key)) {
            // Put on the path before the key is checked, so that an unknown or repeated key is
            // named in its own error.
            const Part part(path_, key);
            const std::size_t i = indexOf(keys, key);
            if (i == keys.size()) {
                fail() << "unknown key";
                return false;
            }
            // One bit for each key, so a list can have at most 32 keys; the longest here has nine.
            // The caller starts seen at 0 and passes it on to required().
            if (seen & 1u << i) {
                fail() << "the key is given twice";
                return false;
            }
            seen |= 1u << i;
            if (!each(i))
                return false;
        }
        return true;
    }

    // Bit i of mask stands for keys[i]: a mask of 7 asks for the first three keys and 2 for the
    // second alone. The first one missing is reported, in list order rather than file order.
    bool required(std::span<const std::string_view> keys, unsigned seen, unsigned mask)
    {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if ((mask & 1u << i) && !(seen & 1u << i)) {
                const Part part(path_, keys[i]);
                fail() << "missing (required)";
                return false;
            }
        return true;
    }

    // Two passes over the same object. The first looks at format and version wherever they stand
    // and steps over the rest, so a newer or foreign file is not reported as having an unknown
    // key. Repeated keys are left to the second pass, in object().
    bool top()
    {
        if (!expect(Type::Object))
            return false;
        // The format and version first: a file of another kind is told as such.
        bool format = false, version = false;
        cursor_.enter();
        Text key;
        while (cursor_.nextKey(key)) {
            if (key == "format") {
                const Part part(path_, key);
                Text t;
                if (!text(t))
                    return false;
                if (!(t == profile::format)) {
                    fail().quoted(t) << " is not \"" << profile::format << "\"";
                    return false;
                }
                format = true;
            } else if (key == "version") {
                const Part part(path_, key);
                std::uint64_t v;
                // Takes the full range, so that version 7 is answered with the version message and
                // not as out of range.
                if (!integer(0, UINT64_MAX, v))
                    return false;
                if (v != static_cast<unsigned>(profile::version)) {
                    fail() << v << " is not version " << static_cast<unsigned>(profile::version)
                           << ", the one this reader knows";
                    return false;
                }
                version = true;
            } else {
                cursor_.skip();
            }
        }
        // The order is shared with the case numbers below and with the bits of the masks 3 and 4;
        // a new key placed in the middle would shift both.
        static constexpr std::array<std::string_view, 9> keys = {
            "format", "version", "name", "description", "statistics", "mpcp_status", "refusals", "capacities",
            "simulation"};
        if (!required(keys, (format ? 1u : 0u) | (version ? 2u : 0u), 3))
            return false;

        // Back to the start, since the first pass has used up the object.
        cursor_.rewind();
        unsigned seen = 0;
        const bool ok = object(keys, seen, [this](std::size_t i) {
            Text t;
            switch (i) {
            case 0:
            case 1:
                cursor_.skip(); // read above
                return true;
            case 2:
                return name(p_.name);
            case 3:
                // The description is checked but not stored; Profile has no member for it.
                if (!text(t))
                    return false;
                if (t.control) {
                    fail() << "not printable text (it holds a control character)";
                    return false;
                }
                return true;
            case 4:
                return statistics();
            case 5:
                return mpcp();
            case 6:
                return refusals();
            case 7:
                return capacities();
            default:
                return simulation();
            }
        });
        // Bit 2 is name, the one further key a profile must have. The sections after it may be
        // left out and then stay zero.
        return ok && required(keys, seen, 4);
    }

    bool statistics()
    {
        unsigned seen = 0;
        // Index i serves both kindNames and stats, so "link" at index 1 lands in stats[1], which
        // statsKind() gives out as kind 2.
        return object(kindNames, seen, [this](std::size_t i) { return stats(p_.stats[i]); });
    }

    bool stats(Stats &s)
    {
        static constexpr std::array<std::string_view, 3> keys = {"entry_size", "entry", "counters"};
        // Set even for a kind that fails later; parse() then clears the whole profile.
        s.present = true;
        unsigned seen = 0;
        const bool ok = object(keys, seen, [&](std::size_t i) {
            switch (i) {
            case 0:
                return integer(1, 1024, s.entrySize);
            case 1:
                return entry(s);
            default:
                return counters(s);
            }
        });
        // consistent() compares entry_size, entry and counters with each other, so it has to wait
        // until all three are known to be there.
        return ok && required(keys, seen, 7) && consistent(s);
    }

    bool entry(Stats &s)
    {
        static constexpr std::array<std::string_view, 3> keys = {"at", "width", "role"};
        if (!expect(Type::Array))
            return false;
        cursor_.enter();
        unsigned roles = 0;
        while (cursor_.nextElement()) {
            // Tested before the slot is taken, so a fifth element is refused instead of written
            // past the table.
            if (s.fieldCount == s.fields.size()) {
                fail() << "more than " << s.fields.size() << " fields";
                return false;
            }
            const Part part(path_, s.fieldCount);
            EntryField &f = s.fields[s.fieldCount];
            unsigned seen = 0;
            const bool ok = object(keys, seen, [&](std::size_t i) {
                if (i == 0)
                    return integer(0, 1023, f.at);
                if (i == 1) {
                    // Kept at 64 bits until tested: cast to a byte first, 258 would become 2 and
                    // pass.
                    std::uint64_t width;
                    if (!integer(0, UINT64_MAX, width))
                        return false;
                    if (width != 1 && width != 2 && width != 4) {
                        fail() << width << " is not 1, 2 or 4";
                        return false;
                    }
                    f.width = static_cast<std::uint8_t>(width);
                    return true;
                }
                Text t;
                if (!text(t))
                    return false;
                const std::size_t role = indexOf(roleNames, t);
                if (role == roleNames.size()) {
                    fail().quoted(t) << " is not counter, value, high or low";
                    return false;
                }
                // roles outlives the single element, so a role repeated in a later field is
                // caught. That is what lets field() stop at its first match.
                if (roles & 1u << role) {
                    fail().quoted(t) << " is given twice";
                    return false;
                }
                roles |= 1u << role;
                // The index in roleNames becomes the enumerator, so the two lists must keep the
                // same order.
                f.role = static_cast<Role>(role);
                return true;
            });
            if (!ok || !required(keys, seen, 7))
                return false;
            // Counted once the element is complete, so fieldCount covers finished fields only.
            ++s.fieldCount;
        }
        if (s.fieldCount == 0) {
            fail() << "no fields (1 to " << s.fields.size() << ")";
            return false;
        }
        return true;
    }

    bool counters(Stats &s)
    {
        static constexpr std::array<std::string_view, 3> keys = {"number", "name", "step"};
        if (!expect(Type::Array))
            return false;
        cursor_.enter();
        while (cursor_.nextElement()) {
            if (s.counterCount == countersMax) {
                fail() << "more than " << countersMax << " counters";
                return false;
            }
            const unsigned at = s.counterCount;
            const Part part(path_, at);
            Counter &k = s.counters[at];
            // The default when the element gives no number: its position in the array. step needs
            // no such line, as reset() left it 0.
            k.number = at;
            unsigned seen = 0;
            const bool ok = object(keys, seen, [&](std::size_t i) {
                if (i == 0)
                    return integer(0, u32Max, k.number);
                if (i == 1)
                    return name(k.name);
                return integer(0, UINT64_MAX, k.step);
            });
            // Bit 1 is name; number and step may be left out.
            if (!ok || !required(keys, seen, 2))
                return false;
            // Runs after the whole element is read, so default numbers take part: a first counter
            // without a number collides with a second one that says 0. At most 98 earlier entries
            // are compared.
            for (unsigned j = 0; j < at; ++j) {
                if (s.counters[j].name.view() == k.name.view()) {
                    const Part key(path_, "name");
                    fail().quoted(k.name.view()) << " is given twice";
                    return false;
                }
                if (s.counters[j].number == k.number) {
                    const Part key(path_, "number");
                    fail() << k.number << " is given twice";
                    return false;
                }
            }
            ++s.counterCount;
        }
        return true;
    }

    // The checks across keys, which the file may give in any order.
    bool consistent(const Stats &s)
    {
        {
            const Part entry(path_, "entry");
            bool has[4] = {};
            for (unsigned i = 0; i < s.fieldCount; ++i) {
                const EntryField &a = s.fields[i];
                const Part part(path_, i);
                // In an 8-byte entry, at 4 with width 4 ends exactly at 8 and passes; at 6 with
                // width 4 would end at 10 and is refused. This bound is what keeps decode() and
                // encode() inside the entry.
                if (a.at + a.width > s.entrySize) {
                    const Part at(path_, "at");
                    fail() << a.at << " + " << a.width << " is past the entry's " << s.entrySize << " bytes";
                    return false;
                }
                for (unsigned j = 0; j < i; ++j) {
                    const EntryField &b = s.fields[j];
                    // Half-open ranges: 0..3 and 4..7 only touch, since 4 < 4 is false, while
                    // fields at 0 and 2 with width 4 share bytes 2 and 3. Comparing with earlier
                    // fields alone covers each pair once.
                    if (a.at < b.at + b.width && b.at < a.at + a.width) {
                        fail() << "bytes " << a.at << ".." << a.at + a.width - 1u << " overlap entry." << j
                               << "'s bytes " << b.at << ".." << b.at + b.width - 1u;
                        return false;
                    }
                }
                has[static_cast<unsigned>(a.role)] = true;
            }
            // The indexes are the values of Role. Two shapes pass: one value field, or high and
            // low together.
            const bool value = has[1], high = has[2], low = has[3];
            const char *fault = value && (high || low) ? "a value field together with high or low"
                              : !value && !high && !low ? "neither a value field nor high and low"
                              : high && !low            ? "high without low"
                              : low && !high            ? "low without high"
                                                        : nullptr;
            if (fault) {
                fail() << fault;
                return false;
            }
        }
        const EntryField *number = s.field(Role::Counter);
        const Part counters(path_, "counters");
        for (unsigned i = 0; i < s.counterCount; ++i) {
            const std::uint32_t n = s.counters[i].number;
            const Part part(path_, i);
            const Part key(path_, "number");
            // Without a counter field, decode() takes the entry's position as the number, so a
            // counter numbered otherwise could not be told apart on reading.
            if (!number && n != i) {
                fail() << n << " is not the counter's position " << i << ", and the entry has no counter field";
                return false;
            }
            // Width 4 is left out because a shift by 32 is undefined for a 32-bit number, and any
            // number fits there anyway. With width 1, 300 >> 8 is 1, so 300 is refused, while 255
            // >> 8 is 0.
            if (number && number->width < 4 && n >> 8 * number->width) {
                fail() << n << " does not fit the counter field's " << number->width
                       << (number->width == 1 ? " byte" : " bytes");
                return false;
            }
        }
        return true;
    }

    bool mpcp()
    {
        if (!expect(Type::Object))
            return false;
        cursor_.enter();
        Seen seen;
        Text key;
        while (cursor_.nextKey(key)) {
            const Part part(path_, key);
            unsigned value;
            if (!decimalKey(key, value)) {
                fail() << "not a status value 0..255";
                return false;
            }
            if (!seen.add(value)) {
                fail() << "the key is given twice";
                return false;
            }
            // Needs no limit check: seen lets at most 256 different values through, which is the
            // size of the table.
            Named &m = p_.mpcp[p_.mpcpCount];
            m.value = static_cast<std::uint8_t>(value);
            if (!name(m.name))
                return false;
            // Names must differ too, as mpcpValue() looks values up by name.
            for (unsigned j = 0; j < p_.mpcpCount; ++j)
                if (p_.mpcp[j].name.view() == m.name.view()) {
                    fail().quoted(m.name.view()) << " is given twice";
                    return false;
                }
            ++p_.mpcpCount;
        }
        return true;
    }

    bool refusals()
    {
        if (!expect(Type::Object))
            return false;
        cursor_.enter();
        Seen seen;
        Text key;
        while (cursor_.nextKey(key)) {
            const Part part(path_, key);
            // The key "any" files its codes under anyCommand, 0xFF, in the same table as those of
            // single commands.
            unsigned command = anyCommand;
            if (!(key == "any")) {
                const protocol::Command *found = nullptr;
                for (const protocol::Command &c : protocol::commands())
                    if (key == c.name)
                        found = &c;
                if (!found) {
                    fail() << "no such command";
                    return false;
                }
                command = found->code;
            }
            if (!seen.add(command)) {
                fail() << "the key is given twice";
                return false;
            }
            if (!codes(static_cast<std::uint8_t>(command)))
                return false;
        }
        return true;
    }

    bool codes(std::uint8_t command)
    {
        if (!expect(Type::Object))
            return false;
        cursor_.enter();
        // A command is read once, so its entries lie together from here on. Names are compared
        // from this index, which lets two commands use the same name for different codes.
        const unsigned first = p_.refusalCount;
        Seen seen;
        Text key;
        while (cursor_.nextKey(key)) {
            const Part part(path_, key);
            unsigned code;
            // Zero is kept out because refusalCode() returns it for "none".
            if (!decimalKey(key, code) || code == 0) {
                fail() << "not a refusal code 1..255";
                return false;
            }
            if (!seen.add(code)) {
                fail() << "the key is given twice";
                return false;
            }
            // The limit counts the codes of all commands together, since they share one table.
            if (p_.refusalCount == refusalsMax) {
                fail() << "more than " << refusalsMax << " refusal codes in the profile";
                return false;
            }
            Refusal &r = p_.refusals[p_.refusalCount];
            r.command = command;
            r.code = static_cast<std::uint8_t>(code);
            if (!name(r.name))
                return false;
            // The simulator picks a command's code by its name.
            for (unsigned j = first; j < p_.refusalCount; ++j)
                if (p_.refusals[j].name.view() == r.name.view()) {
                    fail().quoted(r.name.view()) << " is given twice";
                    return false;
                }
            ++p_.refusalCount;
        }
        return true;
    }

    bool capacities()
    {
        static constexpr std::array<std::string_view, 6> keys = {
            "links", "shapers", "burst_capacities", "queue_table", "registers", "ctc_statistics"};
        Capacities &c = p_.capacities;
        unsigned seen = 0;
        // No key is required here; what is left out stays 0 or false, which callers read as not
        // given.
        return object(keys, seen, [&](std::size_t i) {
            switch (i) {
            case 0:
                return integer(1, 255, c.links);
            case 1:
                return integer(1, 255, c.shapers);
            case 2:
                return integer(1, 8, c.burstCapacities);
            case 3:
                return integer(1, 4096, c.queueTable);
            case 4:
                return registers();
            default:
                return ctcIds();
            }
        });
    }

    bool registers()
    {
        static constexpr std::array<std::string_view, 3> keys = {"first", "end", "step"};
        Capacities &c = p_.capacities;
        unsigned seen = 0;
        const bool ok = object(keys, seen, [&](std::size_t i) {
            return i == 0   ? integer(0, u32Max, c.registerFirst)
                   : i == 1 ? integer(0, u32Max, c.registerEnd)
                            : integer(0, u32Max, c.registerStep);
        });
        if (!ok || !required(keys, seen, 7))
            return false;
        const std::uint32_t first = c.registerFirst, end = c.registerEnd, step = c.registerStep;
        // A power of two has a single bit set: 8 & 7 is 0, but 12 & 11 is 8, so 12 is refused.
        // Checked first, because a step of 0 would make the remainders below divide by zero.
        if (step < 4 || (step & (step - 1))) {
            const Part part(path_, "step");
            fail() << step << " is not a power of two of at least 4 (the registers are 32-bit)";
            return false;
        }
        // Must come before end - first, which would wrap for an end below first.
        if (end <= first) {
            const Part part(path_, "end");
            fail() << end << " is not above first " << first;
            return false;
        }
        if (first % step) {
            const Part part(path_, "first");
            fail() << first << " is not a multiple of step " << step;
            return false;
        }
        // first 16, end 48 and step 8 span 32 bytes, or four registers; an end of 44 would leave
        // half a step over.
        if ((end - first) % step) {
            const Part part(path_, "end");
            fail() << end << " - " << first << " is not a multiple of step " << step;
            return false;
        }
        // Set last, so the flag stands for a range that has passed the checks.
        c.registers = true;
        return true;
    }

    bool ctcIds()
    {
        static constexpr std::array<std::string_view, 2> keys = {"first_id", "last_id"};
        Capacities &c = p_.capacities;
        unsigned seen = 0;
        const bool ok = object(keys, seen, [&](std::size_t i) {
            return i == 0 ? integer(0, 255, c.ctcFirstId) : integer(0, 255, c.ctcLastId);
        });
        if (!ok || !required(keys, seen, 3))
            return false;
        // Both ends are included, so equal ids are a range of one.
        if (c.ctcLastId < c.ctcFirstId) {
            const Part part(path_, "last_id");
            fail() << c.ctcLastId << " is below first_id " << c.ctcFirstId;
            return false;
        }
        // Tells a given range 0..0 from none at all, which looks the same in the two ids.
        c.ctcIds = true;
        return true;
    }

    bool simulation()
    {
        static constexpr std::array<std::string_view, 1> keys = {"ctc_statistics_step"};
        unsigned seen = 0;
        // With a single key the index carries no information and is ignored.
        return object(keys, seen, [this](std::size_t) { return integer(0, u32Max, p_.simulation.ctcStep); });
    }

    json::Cursor cursor_;
    Profile &p_;
    Error &error_;
    Path path_;
};

void reset(Profile &p)
{
    // A member added to Profile with a nonzero initialiser would still become 0 here, and the
    // assertions at the top would not notice.
    std::memset(static_cast<void *>(&p), 0, sizeof p);
}

// The command table's host-order accessors, at the field's offset.
std::uint32_t get(const std::uint8_t *e, const EntryField &f)
{
    return protocol::getField(e + f.at, {{}, 0, f.width, protocol::Way::Out});
}

void put(std::uint8_t *e, const EntryField &f, std::uint32_t value)
{
    protocol::putField(e + f.at, {{}, 0, f.width, protocol::Way::Out}, value);
}

} // namespace

// A null result is an ordinary answer: entries without a counter field, or with a whole value
// instead of two halves, are valid.
const EntryField *Stats::field(Role role) const
{
    for (unsigned i = 0; i < fieldCount; ++i)
        if (fields[i].role == role)
            return &fields[i];
    return nullptr;
}

// Matches the number, not the position, which can differ when the profile gives numbers of its
// own.
const Counter *Stats::counter(std::uint32_t number) const
{
    for (unsigned i = 0; i < counterCount; ++i)
        if (counters[i].number == number)
            return &counters[i];
    return nullptr;
}

// Reads at the offsets of the fields without a bounds check, so e must hold entrySize bytes of a
// layout that parse() accepted.
void Stats::decode(const std::uint8_t *e, std::size_t index, std::uint32_t &number, std::uint64_t &value) const
{
    const EntryField *n = field(Role::Counter);
    number = n ? get(e, *n) : static_cast<std::uint32_t>(index);
    const EntryField *high = field(Role::High), *low = field(Role::Low);
    if (const EntryField *v = field(Role::Value))
        value = get(e, *v);
    else
        value = high && low ? std::uint64_t{get(e, *high)} << 32 | get(e, *low) : 0;
}

void Stats::encode(std::uint8_t *e, std::uint32_t number, std::uint64_t value) const
{
    // Comes before the fields are written, so that gaps between them do not carry old buffer
    // contents.
    std::memset(e, 0, entrySize);
    for (unsigned i = 0; i < fieldCount; ++i) {
        const EntryField &f = fields[i];
        // A value of 0x100000005 puts 1 in high and 5 in low. A lone 2-byte value field keeps 4464
        // of 70000.
        const std::uint64_t v = f.role == Role::Counter ? number : f.role == Role::High ? value >> 32 : value;
        // put() keeps as many low bytes as the field is wide.
        put(e, f, static_cast<std::uint32_t>(v & u32Max));
    }
}

const Stats *Profile::statsKind(std::uint8_t kind) const
{
    // Testing kind >= 1 first matters, because 0 - 1u would wrap to a huge index.
    return kind >= 1 && kind <= stats.size() && stats[kind - 1u].present ? &stats[kind - 1u] : nullptr;
}

// The pointer leads into this Profile, so it lasts until the Profile is parsed into again or goes
// away.
const char *Profile::mpcpName(std::uint8_t value) const
{
    for (unsigned i = 0; i < mpcpCount; ++i)
        if (mpcp[i].value == value)
            return mpcp[i].name.bytes.data();
    return nullptr;
}

// On false, value is left as the caller had it.
bool Profile::mpcpValue(std::string_view n, std::uint8_t &value) const
{
    for (unsigned i = 0; i < mpcpCount; ++i)
        if (mpcp[i].name.view() == n) {
            value = mpcp[i].value;
            return true;
        }
    return false;
}

const char *Profile::refusalName(unsigned command, std::uint8_t code) const
{
    // The whole table is searched for the command before anyCommand gets a turn, so a command's
    // own name wins wherever it stands in the file.
    for (const unsigned c : {command, unsigned{anyCommand}})
        for (unsigned i = 0; i < refusalCount; ++i)
            if (refusals[i].command == c && refusals[i].code == code)
                return refusals[i].name.bytes.data();
    return nullptr;
}

// Same order of search as refusalName(): a code of the command itself comes before one for every
// command.
std::uint8_t Profile::refusalCode(unsigned command, std::string_view n) const
{
    for (const unsigned c : {command, unsigned{anyCommand}})
        for (unsigned i = 0; i < refusalCount; ++i)
            if (refusals[i].command == c && refusals[i].name.view() == n)
                return refusals[i].code;
    return 0;
}

bool parse(std::string_view text, Profile &out, Error &error)
{
    // Cleared ahead of the size check, so the output is empty on that failure too and no earlier
    // profile remains.
    reset(out);
    error = Error{};
    if (text.size() > fileMax) {
        Line(error) << "larger than " << fileMax << " bytes";
        return false;
    }
    if (Reader(text, out, error).run())
        return true;
    reset(out); // no half-read profile
    return false;
}

bool load(const char *path, Profile &out, Error &error)
{
    reset(out);
    error = Error{};
    if (!path || !*path) {
        Line(error) << "no profile file named";
        return false;
    }
    // The path is cut at 160 bytes to leave part of the 256-byte message for the reason.
    const auto fault = [&]() -> Line {
        Line l(error);
        l.shown(path, 160) << ": ";
        return l;
    };
    // Non-blocking, so that a FIFO is refused rather than waited on; and no
    // terminal becomes a daemon's controlling one.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fault() << "cannot read: " << std::strerror(errno);
        return false;
    }
    struct stat st;
    char *text = nullptr;
    std::size_t size = 0;
    bool ok = false;
    // Asks about the open descriptor rather than the path, so the file examined is the one read
    // below even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        fault() << "cannot read: " << std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        fault() << "not a regular file";
    } else if (st.st_size > static_cast<off_t>(fileMax)) {
        fault() << "larger than " << fileMax << " bytes";
    } else if (!(text = static_cast<char *>(std::malloc(fileMax + 1)))) {
        fault() << "cannot read: " << std::strerror(ENOMEM);
    } else {
        // Reading one byte more than allowed tells a file that grew since fstat.
        ok = true;
        while (size <= fileMax) {
            // At least one byte is asked for on each turn, so a result of 0 can only mean the end
            // of the file.
            const ssize_t n = read(fd, text + size, fileMax + 1 - size);
            if (n == 0)
                break;
            // A signal arrived before any byte was read; the same read is tried again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                fault() << "cannot read: " << std::strerror(errno);
                ok = false;
                break;
            }
            size += static_cast<std::size_t>(n);
        }
        if (ok && size > fileMax) {
            fault() << "larger than " << fileMax << " bytes";
            ok = false;
        }
    }
    close(fd);
    // parse() clears the error once more, so its faults begin with the key path and not with the
    // file's path.
    if (ok)
        ok = parse({text, size}, out, error);
    // Names were copied into the Profile, so the text can go. On the early failures text is still
    // null, which free() accepts.
    std::free(text);
    return ok;
}

} // namespace profile
