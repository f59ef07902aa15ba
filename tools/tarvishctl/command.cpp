// The rules every argument passes, whatever its source: numbers, words, Pers
// fields, byte strings, entries and lists, with the widths the table gives.
#include <cstdlib>
#include <cstring>

#include "text.hpp"
#include "operations.hpp"

namespace tarvishctl {
namespace {

std::uint64_t widthMax(std::uint8_t bits)
{
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

std::uint64_t maxOf(const Arg &a)
{
    return a.max && !(a.flags & list) ? a.max : widthMax(a.bits);
}

std::uint64_t minOf(const Arg &a)
{
    return a.flags & list ? 0 : a.min;
}

// Digits only: decimal (leading zeros stay decimal) or 0x/0X hexadecimal; no
// sign, blank or suffix. `tooLarge` past 64 bits.
bool digits(const char *text, std::uint64_t &out, bool &tooLarge)
{
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text[2]) {
        base = 16;
        text += 2;
    }
    if (!*text)
        return false;
    out = 0;
    tooLarge = false;
    for (; *text; ++text) {
        const int d = base == 16 ? text::hexValue(*text) : (*text >= '0' && *text <= '9' ? *text - '0' : -1);
        if (d < 0)
            return false;
        if (out > (~std::uint64_t{0} - static_cast<unsigned>(d)) / base)
            tooLarge = true;
        out = out * base + static_cast<unsigned>(d);
    }
    return true;
}

void quoted(Sink &to, const char *text)
{
    to.put('\'');
    to.shown(text);
    to.put('\'');
}

void range(Sink &to, std::uint64_t min, std::uint64_t max)
{
    to.number(min);
    to.put("..");
    to.number(max);
}

void signedRange(Sink &to, std::uint8_t bits)
{
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    to.put('-');
    to.number(half);
    to.put("..");
    to.number(half - 1);
}

std::uint8_t fieldLength(std::uint32_t index)
{
    return PersMoPara[index].length;
}

void *store(void *items, std::uint32_t i, std::uint8_t bits, std::uint64_t v)
{
    auto *at = static_cast<unsigned char *>(items) + std::size_t{i} * (bits / 8u);
    if (bits == 8) {
        *at = static_cast<std::uint8_t>(v);
    } else if (bits == 16) {
        const auto x = static_cast<std::uint16_t>(v);
        std::memcpy(at, &x, 2);
    } else {
        const auto x = static_cast<std::uint32_t>(v);
        std::memcpy(at, &x, 4);
    }
    return at;
}

} // namespace

const char *persFieldName(std::uint32_t index)
{
    return index < TARVISH_PERS_FIELD_COUNT ? PersMoPara[index].name : nullptr;
}

void argLabel(const Arg &a, Sink &to)
{
    if (a.flags & option) {
        to.put("--");
        for (const char *c = a.name; *c; ++c)
            to.put(*c == '_' ? '-' : *c);
    } else {
        to.put(a.meta);
    }
}

void accepted(const Arg &a, Sink &to)
{
    switch (a.kind) {
    case ArgKind::Number: range(to, minOf(a), maxOf(a)); break;
    case ArgKind::Signed: signedRange(to, a.bits); break;
    case ArgKind::NumberOrOff:
        range(to, 0, widthMax(a.bits));
        to.put(", or off");
        break;
    case ArgKind::Word:
        for (const char *const *w = a.words; *w; ++w) {
            if (w != a.words)
                to.put(", ");
            to.put(*w);
        }
        break;
    case ArgKind::Field:
        to.put("a Pers field's name or number 0..");
        to.number(TARVISH_PERS_FIELD_COUNT - 1);
        break;
    case ArgKind::FieldValue: to.put("a number as wide as the field, or xx:xx:... hex bytes for a wider one"); break;
    case ArgKind::Entry:
        for (int p = 0; p < 3 && a.words[p]; ++p) {
            if (p)
                to.put(", ");
            to.put(a.words[p]);
            to.put(' ');
            range(to, 0, widthMax(a.partBits[p]));
        }
        break;
    case ArgKind::File: to.put("a file, - for standard input"); break;
    }
}

Sink &Command::bad()
{
    badInput_ = true;
    message_.clear();
    return message_;
}

Sink &Command::bad(std::size_t arg)
{
    Sink &m = bad();
    argLabel(op.args[arg], m);
    m.put(": ");
    return m;
}

bool Command::number(std::size_t i, const char *text, const char *what, std::uint64_t min, std::uint64_t max,
                     std::uint64_t &out)
{
    bool tooLarge = false;
    const bool isNumber = digits(text, out, tooLarge);
    if (isNumber && !tooLarge && out >= min && out <= max)
        return true;
    // A part of an entry is named by its own name.
    Sink &m = what ? bad() : bad(i);
    if (what) {
        m.put(what);
        m.put(": ");
    }
    if (!isNumber) {
        quoted(m, text);
        m.put(" is not a number (decimal, or hexadecimal with 0x): ");
        if (op.args[i].kind == ArgKind::NumberOrOff)
            accepted(op.args[i], m);
        else
            range(m, min, max);
    } else {
        m.shown(text);
        m.put(" is out of range ");
        range(m, min, max);
    }
    return false;
}

bool Command::checkOne(std::size_t i, const Given &g)
{
    const Arg &a = op.args[i];
    Value &v = values_[i];
    v = Value();
    v.given = g.given;
    if (a.flags & list) {
        const std::uint32_t n = g.given ? g.count : 0;
        if (n < a.min || n > a.max) {
            Sink &m = bad(i);
            m.number(n);
            m.put(" given, ");
            if (a.min == a.max)
                m.number(a.min);
            else
                range(m, a.min, a.max);
            m.put(" expected");
            return false;
        }
        v.count = n;
        const int parts = a.kind == ArgKind::Entry ? (a.words[2] ? 3 : 2) : 1;
        for (int p = 0; p < parts; ++p) {
            const std::uint8_t bits = a.kind == ArgKind::Entry ? a.partBits[p] : a.bits;
            v.items[p] = facts.allocate(std::size_t{n} * (bits / 8u) + 1);
            if (!v.items[p]) {
                bad(i).put("too many items");
                return false;
            }
        }
        for (std::uint32_t k = 0; k < n; ++k) {
            const char *word = g.items[k];
            if (a.kind != ArgKind::Entry) {
                std::uint64_t x;
                if (!number(i, word, nullptr, 0, widthMax(a.bits), x))
                    return false;
                store(v.items[0], k, a.bits, x);
                continue;
            }
            // "ID=STATE" or "ID=FIRST,SECOND": each part a number of its width.
            const std::size_t length = std::strlen(word);
            char *copy = static_cast<char *>(facts.allocate(length + 1));
            if (!copy) {
                bad(i).put("too many items");
                return false;
            }
            std::memcpy(copy, word, length + 1);
            char *part[3] = {copy, nullptr, nullptr};
            bool formed = true;
            for (int p = 1; p < parts && formed; ++p) {
                char *sep = std::strchr(part[p - 1], p == 1 ? '=' : ',');
                formed = sep != nullptr;
                if (formed) {
                    *sep = 0;
                    part[p] = sep + 1;
                }
            }
            for (int p = 0; p < parts && formed; ++p)
                formed = part[p][0] != 0;
            if (!formed) {
                Sink &m = bad(i);
                quoted(m, word);
                m.put(" is not of the form ");
                m.put(a.meta);
                return false;
            }
            for (int p = 0; p < parts; ++p) {
                std::uint64_t x;
                if (!number(i, part[p], a.words[p], 0, widthMax(a.partBits[p]), x))
                    return false;
                store(v.items[p], k, a.partBits[p], x);
            }
        }
        return true;
    }
    if (!g.given) {
        if (a.flags & (optional | option))
            return true;
        Sink &m = bad(i);
        m.put("missing; ");
        accepted(a, m);
        m.put(" expected");
        return false;
    }
    const char *text = g.text ? g.text : "";
    v.text = text;
    switch (a.kind) {
    case ArgKind::Number: return number(i, text, nullptr, minOf(a), maxOf(a), v.u);
    case ArgKind::NumberOrOff:
        if (std::strcmp(text, "off") == 0)
            return true;
        return number(i, text, nullptr, 0, widthMax(a.bits), v.u);
    case ArgKind::Signed: {
        const bool negative = text[0] == '-';
        const std::uint64_t half = std::uint64_t{1} << (a.bits - 1);
        std::uint64_t magnitude = 0;
        bool tooLarge = false;
        if (!digits(text + negative, magnitude, tooLarge)) {
            Sink &m = bad(i);
            quoted(m, text);
            m.put(" is not a number (decimal, or hexadecimal with 0x, optionally negative): ");
            signedRange(m, a.bits);
            return false;
        }
        if (tooLarge || magnitude > (negative ? half : half - 1)) {
            Sink &m = bad(i);
            m.shown(text);
            m.put(" is out of range ");
            signedRange(m, a.bits);
            return false;
        }
        v.s = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return true;
    }
    case ArgKind::Word:
        for (const char *const *w = a.words; *w; ++w)
            if (std::strcmp(*w, text) == 0) {
                v.u = static_cast<std::uint64_t>(w - a.words);
                return true;
            }
        {
            Sink &m = bad(i);
            quoted(m, text);
            m.put(" is not one of: ");
            accepted(a, m);
        }
        return false;
    case ArgKind::Field:
        for (std::uint32_t f = 0; f < TARVISH_PERS_FIELD_COUNT; ++f)
            if (std::strcmp(PersMoPara[f].name, text) == 0) {
                v.u = f;
                return true;
            }
        if (text[0] >= '0' && text[0] <= '9')
            return number(i, text, nullptr, 0, TARVISH_PERS_FIELD_COUNT - 1, v.u);
        {
            Sink &m = bad(i);
            quoted(m, text);
            m.put(" is not a Pers field: ");
            for (std::uint32_t f = 0; f < TARVISH_PERS_FIELD_COUNT; ++f) {
                m.put(PersMoPara[f].name);
                m.put(", ");
            }
            m.put("or a field's number 0..");
            m.number(TARVISH_PERS_FIELD_COUNT - 1);
        }
        return false;
    case ArgKind::FieldValue: {
        // The field is the argument before.
        const std::uint8_t length = fieldLength(static_cast<std::uint32_t>(values_[i - 1].u));
        if (length == 1 || length == 2 || length == 4) {
            std::uint64_t x;
            if (!number(i, text, nullptr, 0, widthMax(8 * length), x))
                return false;
            store(v.bytes, 0, static_cast<std::uint8_t>(8 * length), x);
            v.u = x;
            return true;
        }
        std::size_t got = 0;
        const char *at = text;
        while (got < length && got < sizeof v.bytes) {
            const int high = text::hexValue(at[0]);
            const int low = high < 0 ? -1 : text::hexValue(at[1]);
            if (high < 0 || low < 0)
                break;
            v.bytes[got++] = static_cast<std::uint8_t>(high << 4 | low);
            at += 2;
            if (got < length) {
                if (*at != ':')
                    break;
                ++at;
            }
        }
        if (got != length || *at) {
            Sink &m = bad(i);
            quoted(m, text);
            m.put(" is not ");
            m.number(length);
            m.put(" hex bytes as ");
            for (std::size_t k = 0; k < length; ++k)
                m.put(k ? ":xx" : "xx");
            return false;
        }
        return true;
    }
    case ArgKind::File: return true;
    case ArgKind::Entry: break;
    }
    return true;
}

bool Command::check(const Given *given)
{
    for (std::size_t i = 0; i < op.argCount; ++i)
        if (!checkOne(i, given[i]))
            return false;
    return true;
}

// The facts' keys keep the order the row declares them in (some may be left out).
void Command::declared() const
{
    if (op.facts[0] == '*' || badInput_ || stopped_ || openFailed())
        return;
    const char *at = op.facts;
    for (const Node *f = facts.root().first; f; f = f->next) {
        const std::size_t n = std::strlen(f->key);
        while (*at && !(std::strncmp(at, f->key, n) == 0 && (at[n] == ' ' || at[n] == 0))) {
            at = std::strchr(at, ' ');
            at = at ? at + 1 : "";
        }
        if (!*at) {
            std::fprintf(stderr, "tarvishctl: internal fault: fact %s not declared, or out of order\n", f->key);
            std::abort();
        }
    }
}

void Command::run(const Given *given)
{
    if (!check(given))
        return;
    op.run(*this);
    declared();
}

bool Command::open()
{
    if (!opened_) {
        opened_ = true;
        // Told before the first call, once the arguments have all passed.
        if (tarvish_logLevelIsEnabled(1))
            std::fprintf(stderr, "tarvishctl: log level %u\n", tarvish_getLogLevel());
        errno = 0;
        openCall_ = Call{"EponStatckCtlInit", EponStatckCtlInit(), 0};
        openCall_.error = errno;
        narrate(openCall_);
    }
    return openCall_.done();
}

void Command::narrate(const Call &c)
{
    if (!tarvish_logLevelIsEnabled(1))
        return;
    if (c.failed())
        std::fprintf(stderr, "tarvishctl: %s -> %d (%s)\n", c.operation, c.rc, std::strerror(c.error));
    else
        std::fprintf(stderr, "tarvishctl: %s -> %d\n", c.operation, c.rc);
}

bool Command::emit()
{
    if (!emitter_)
        return false;
    declared();
    emitter_(*this, context_);
    emitted_ = true;
    facts.reset();
    return true;
}

bool Command::answered(const Call &c)
{
    if (c.done())
        return true;
    if (!stopped_) {
        stopped_ = true;
        stop_ = c;
    }
    return false;
}

bool Command::cell(const Call &c, const char *key, const char *label)
{
    if (c.done())
        return true;
    facts.outcome(key, c, label);
    return false;
}

int Command::status() const
{
    if (badInput_)
        return 2;
    if (openFailed())
        return 3;
    if (stopped_)
        return stop_.refused() ? 1 : 3;
    Call seen[16];
    const std::size_t n = outcomes(facts.root(), seen, 16);
    bool refused = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (seen[i].failed())
            return 3;
        refused = true;
    }
    return refused ? 1 : 0;
}

} // namespace tarvishctl
