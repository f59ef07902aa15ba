#include "state_schema.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hex.hpp"
#include "printable.hpp"
#include "profile.hpp"

namespace sim {
namespace {

using profile::Profile;
using Json = nlohmann::json;
using Out = nlohmann::ordered_json; // keys in the documented order

/* Messages: every fault names its key path; text from the file is shown cut and escaped. */

[[noreturn]] void refuse(const std::string &path, const std::string &fault)
{
    throw StateError(path.empty() ? fault : path + ": " + fault);
}

// At most 64 characters of outside text, control bytes escaped: a message
// stays one short line whatever the file holds.
std::string excerpt(std::string_view text)
{
    constexpr std::size_t most = 64;
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < most; ++chars)
        do
            ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    return shown(text.substr(0, end)) + (end < text.size() ? "..." : "");
}

std::string join(const std::string &path, std::string_view key)
{
    return path.empty() ? excerpt(key) : path + "." + excerpt(key);
}

std::string kind(const Json &j)
{
    if (j.is_number_float())
        return "a fraction";
    if (j.is_number_integer())
        return "an integer";
    return std::string(j.is_array() || j.is_object() ? "an " : "a ") + j.type_name();
}

// Where a bound comes from the profile, a message says so.
std::string of(const Profile &p)
{
    return " (profile \"" + std::string(p.name.view()) + "\")";
}

template <class T>
T integer(const Json &j, const std::string &path)
{
    using L = std::numeric_limits<T>;
    // The JSON reader keeps an integer beyond 64 bits as a float: it is out
    // of range, not a fraction.
    if (j.is_number_float() && std::isfinite(j.get<double>()) && std::fabs(j.get<double>()) >= 0x1p63 &&
        std::floor(j.get<double>()) == j.get<double>())
        refuse(path, "an integer out of range " + std::to_string(L::min()) + ".." + std::to_string(L::max()));
    if (!j.is_number_integer())
        refuse(path, "expected an integer, got " + kind(j));
    const bool inRange = j.is_number_unsigned()
                             ? j.get<std::uint64_t>() <= static_cast<std::uint64_t>(L::max())
                             : j.get<std::int64_t>() >= static_cast<std::int64_t>(L::min());
    if (!inRange)
        refuse(path, j.dump() + " is out of range " + std::to_string(L::min()) + ".." + std::to_string(L::max()));
    return j.get<T>();
}

/* Keys of maps: decimal, or for registers 0x and hex digits. */

// The keys a map takes.
struct KeyRange {
    std::uint32_t first, last;
    const Profile *from = nullptr; // the profile that sets the range, for messages
    std::uint32_t step = 1;        // keys are multiples of it
    bool hex = false;
};

std::string hexKey(std::uint32_t v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%04x", static_cast<unsigned>(v));
    return s;
}

std::string keyText(const KeyRange &r, std::uint32_t v)
{
    return r.hex ? hexKey(v) : std::to_string(v);
}

std::uint32_t keyNumber(const std::string &key, const std::string &path, const KeyRange &r)
{
    const char *expected = r.hex ? "expected a key 0x followed by hex digits" : "expected a decimal key";
    std::string_view digits = key;
    if (r.hex && (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X"))
        digits.remove_prefix(2);
    else if (r.hex)
        refuse(path, expected);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, r.hex ? 16 : 10);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        refuse(path, expected);
    if (v < r.first || v > r.last)
        refuse(path, "key out of range " + keyText(r, r.first) + ".." + keyText(r, r.last) +
                         (r.from ? of(*r.from) : ""));
    if (v % r.step != 0)
        refuse(path, "not a register address (a multiple of " + std::to_string(r.step) + ")");
    return static_cast<std::uint32_t>(v);
}

// How many entries a JSON array holds: exactly, or at most.
struct Exactly {
    std::size_t n;
    const Profile &from;
};
struct AtMost {
    std::size_t n;
    const Profile &from;
};

/* The Pers block: its named fields from the command table, and the bytes no field names. */

std::span<const Field> persFields()
{
    return command(EPON_CMD_PERS)->layouts.front().buffer->entry;
}

const std::vector<std::size_t> &unnamed()
{
    static const std::vector<std::size_t> bytes = [] {
        std::array<bool, persBlockSize> named{};
        for (const Field &f : persFields())
            for (std::size_t i = 0; i < f.width; ++i)
                named[f.at + i] = true;
        std::vector<std::size_t> rest;
        for (std::size_t i = 0; i < persBlockSize; ++i)
            if (!named[i])
                rest.push_back(i);
        return rest;
    }();
    return bytes;
}

bool isNumber(const Field &f)
{
    return f.width == 1 || f.width == 2 || f.width == 4;
}

std::string hexBytes(const std::uint8_t *bytes, std::size_t n, bool colons)
{
    std::string s(hexSize(n, colons ? ':' : 0), '\0');
    s.resize(static_cast<std::size_t>(hex(s.data(), bytes, n, colons ? ':' : 0) - s.data()));
    return s;
}

// "aa:bb:cc" for a field, one run of hex digits for the unnamed bytes.
void parseHexBytes(const Json &j, const std::string &path, std::uint8_t *out, std::size_t n, bool colons)
{
    const std::string what = colons ? std::to_string(n) + " hex bytes like " + hexBytes(out, n, true)
                                    : std::to_string(2 * n) + " hex digits";
    if (!j.is_string())
        refuse(path, "expected " + what + ", got " + kind(j));
    const auto &s = j.get_ref<const std::string &>();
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

/* The description: every key of the file once, with its member and range. */

template <class T, class Of>
concept Is = std::same_as<std::remove_const_t<T>, Of>;

template <class V>
void describe(V &v, Is<Link> auto &l)
{
    v("llid", l.llid);
    v("registered", l.registered);
}

template <class V>
void describe(V &v, Is<Fec> auto &f)
{
    v("upstream", f.upstream);
    v("downstream", f.downstream);
}

template <class V>
void describe(V &v, Is<Holdover> auto &h)
{
    v("value8", h.value8);
    v("value16", h.value16);
}

template <class V>
void describe(V &v, Is<LosCheckTime> auto &t)
{
    v("first", t.first);
    v("second", t.second);
}

template <class V>
void describe(V &v, Is<L2PonState> auto &s)
{
    v("byte0", s.byte0);
    v("byte1", s.byte1);
}

template <class V>
void describe(V &v, Is<Settings> auto &s)
{
    v("debug", s.debug, KeyRange{0, 255});
    v("report", s.report);
    v("link_num", s.linkNum);
    v("fec", s.fec);
    v("protect_switch", s.protectSwitch);
    v("holdover", s.holdover);
    v("los_check_time", s.losCheckTime);
    v("l2_pon_state", s.l2PonState);
}

template <class V>
void describe(V &v, Is<Threshold> auto &t)
{
    v("first", t.first);
    v("second", t.second);
}

template <class V>
void describe(V &v, Is<Ctc> auto &c)
{
    const profile::Capacities &cap = v.profile().capacities;
    v("alarm_states", c.alarmStates, KeyRange{0, 0xFFFF});
    v("alarm_thresholds", c.thresholds, KeyRange{0, 0xFFFF});
    v("period", c.period);
    v("counters", c.counters, KeyRange{0, 255}, KeyRange{cap.ctcFirstId, cap.ctcLastId, &v.profile()});
}

template <class V>
void describe(V &v, Is<QueueLink> auto &q)
{
    v("value", q.value);
    v("table", q.table, Exactly{v.profile().capacities.queueTable, v.profile()});
}

template <class V>
void describe(V &v, Is<Queues> auto &q)
{
    v("links", q.links);
    v("burst_cap", q.burst, KeyRange{0, 255}, AtMost{v.profile().capacities.burstCapacities, v.profile()});
}

template <class V>
void describe(V &v, Is<Shaper> auto &s)
{
    v("first", s.first);
    v("second", s.second);
    v("third", s.third);
}

template <class V>
void describe(V &v, Is<Transmitter> auto &t)
{
    v("power", t.power);
    v("laser", t.laser);
    v("silence", t.silence);
}

template <class V>
void describe(V &v, Is<KeyMode> auto &m)
{
    v("first", m.first);
    v("second", m.second);
    v("third", m.third);
}

template <class V>
void describe(V &v, Is<Keys> auto &k)
{
    v("mode", k.mode);
    v("key_inuse", k.inUse, KeyRange{0, 255});
}

template <class V>
void describe(V &v, Is<Onu> auto &onu)
{
    const Profile &p = v.profile();
    const KeyRange registers{p.capacities.registerFirst, lastRegister(p.capacities), &p, p.capacities.registerStep, true};
    v("links", onu.links);
    v("pers", onu.pers);
    v("settings", onu.settings);
    v("registers", onu.registers, registers);
    v("stats", onu.stats);
    v("ctc", onu.ctc);
    v("queues", onu.queues);
    v("shapers", onu.shapers, KeyRange{1, p.capacities.shapers, &p});
    v("transmitter", onu.tx);
    v("keys", onu.keys);
    v("pid", onu.pid);
}

// Vectors of records are keyed by their index (links); vectors of numbers
// are JSON arrays.
template <class T>
concept Record = !std::integral<T>;

/* Saving */

class Saver {
public:
    Saver(const Profile &p, Out &into) : profile_(p), into_(&into) {}
    const Profile &profile() const { return profile_; }

    template <class T, class... Inner>
    void operator()(std::string_view key, const T &x, const Inner &...inner)
    {
        append(*into_, std::string(key), value(x, inner...));
    }

private:
    // Appends a member known to be new: a lookup, which the ordered object
    // makes by linear search, would make large maps quadratic.
    static void append(Out &object, std::string key, Out value)
    {
        auto &members = object.get_ref<Out::object_t &>();
        static_cast<Out::object_t::Container &>(members).emplace_back(std::move(key), std::move(value));
    }

    template <std::integral T>
    Out value(const T &x)
    {
        return x;
    }

    template <class T>
    Out value(const T &x)
    {
        Out o = Out::object();
        Out *outer = std::exchange(into_, &o);
        describe(*this, x);
        into_ = outer;
        return o;
    }

    template <Record T>
    Out value(const std::vector<T> &items)
    {
        Out o = Out::object();
        for (std::size_t i = 0; i < items.size(); ++i)
            append(o, std::to_string(i), value(items[i]));
        return o;
    }

    template <std::integral T, class Count>
    Out value(const std::vector<T> &items, const Count &)
    {
        return items;
    }

    template <class K, class T, class... Inner>
    Out value(const std::map<K, T> &map, const KeyRange &keys, const Inner &...inner)
    {
        Out o = Out::object();
        for (const auto &[k, v] : map)
            append(o, keyText(keys, k), value(v, inner...));
        return o;
    }

    Out value(const Pers &pers)
    {
        Out o = Out::object();
        for (const Field &f : persFields())
            if (isNumber(f))
                append(o, std::string(f.name), getField(pers.data(), f));
            else
                append(o, std::string(f.name), hexBytes(&pers[f.at], f.width, true));
        std::vector<std::uint8_t> rest;
        for (std::size_t at : unnamed())
            rest.push_back(pers[at]);
        append(o, "unnamed", hexBytes(rest.data(), rest.size(), false));
        return o;
    }

    Out value(const Counters &stats)
    {
        Out o = Out::object();
        for (std::uint8_t kind = 1; kind <= 3; ++kind)
            if (const profile::Stats *s = profile_.statsKind(kind)) {
                Out counters = Out::object();
                for (std::size_t i = 0; i < s->counterCount; ++i)
                    append(counters, std::string(s->counters[i].name.view()), stats.byKind[kind - 1][i]);
                append(o, std::string(profile::kindNames[kind - 1]), std::move(counters));
            }
        return o;
    }

    const Profile &profile_;
    Out *into_;
};

/* Loading: every value is checked where it is taken, and a fault names its key path. */

// The keys a record's description names.
class Names {
public:
    explicit Names(const Profile &p) : profile_(p) {}
    const Profile &profile() const { return profile_; }
    template <class... Rest>
    void operator()(std::string_view key, Rest &&...)
    {
        keys_.push_back(key);
    }
    bool has(std::string_view key) const { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); }

private:
    const Profile &profile_;
    std::vector<std::string_view> keys_;
};

// With `increase`, every integer given is added to the value in place,
// wrapping as a counter does; anything that is no integer is refused.
class Loader {
public:
    explicit Loader(const Profile &p, bool increase = false) : profile_(p), increase_(increase) {}
    const Profile &profile() const { return profile_; }

    // A record from an object whose keys its description names (or `extra` does).
    template <class T>
    void record(const Json &j, const std::string &path, T &x, std::initializer_list<std::string_view> extra = {})
    {
        if (!j.is_object())
            refuse(path, "expected an object, got " + kind(j));
        Names names(profile_);
        describe(names, x);
        for (const auto &item : j.items())
            if (!names.has(item.key()) && std::find(extra.begin(), extra.end(), item.key()) == extra.end())
                refuse(join(path, item.key()), "unknown key");
        const Json *outer = std::exchange(node_, &j);
        std::string outerPath = std::exchange(path_, path);
        describe(*this, x);
        node_ = outer;
        path_ = std::move(outerPath);
    }

    template <class T, class... Inner>
    void operator()(std::string_view key, T &x, const Inner &...inner)
    {
        if (const auto it = node_->find(std::string(key)); it != node_->end())
            value(*it, join(path_, key), x, inner...);
    }

private:
    template <std::integral T>
    void value(const Json &j, const std::string &path, T &x)
    {
        x = increased(x, integer<T>(j, path));
    }

    template <std::integral T>
    T increased(T was, T by) const
    {
        using U = std::make_unsigned_t<T>;
        return increase_ ? static_cast<T>(static_cast<U>(static_cast<U>(was) + static_cast<U>(by))) : by;
    }

    void notIncreased(const std::string &path, const char *what) const
    {
        if (increase_)
            refuse(path, std::string(what) + " cannot be increased");
    }

    void value(const Json &j, const std::string &path, bool &x)
    {
        notIncreased(path, "true or false");
        if (!j.is_boolean())
            refuse(path, "expected true or false, got " + kind(j));
        x = j.get<bool>();
    }

    template <class T>
    void value(const Json &j, const std::string &path, T &x)
    {
        record(j, path, x);
    }

    // fn(key, value, path) for every member of a map keyed in `keys`.
    template <class Fn>
    void each(const Json &j, const std::string &path, const KeyRange &keys, Fn &&fn)
    {
        if (!j.is_object())
            refuse(path, "expected an object, got " + kind(j));
        std::set<std::uint32_t> seen; // "7" and "07" are one key
        for (const auto &item : j.items()) {
            const std::string at = join(path, item.key());
            const std::uint32_t k = keyNumber(item.key(), at, keys);
            if (!seen.insert(k).second)
                refuse(at, "the same key is given twice");
            fn(k, item.value(), at);
        }
    }

    template <Record T>
    void value(const Json &j, const std::string &path, std::vector<T> &items)
    {
        const auto last = static_cast<std::uint32_t>(items.size() - 1);
        each(j, path, KeyRange{0, last, &profile_},
             [&](std::uint32_t i, const Json &x, const std::string &at) { value(x, at, items[i]); });
    }

    template <std::integral T>
    void value(const Json &j, const std::string &path, std::vector<T> &items, const Exactly &count)
    {
        if (!j.is_array() || j.size() != count.n)
            refuse(path, "expected an array of " + std::to_string(count.n) + " integers" + of(count.from));
        numbers(j, path, items);
    }

    template <std::integral T>
    void value(const Json &j, const std::string &path, std::vector<T> &items, const AtMost &count)
    {
        if (!j.is_array() || j.size() > count.n)
            refuse(path, "expected an array of at most " + std::to_string(count.n) + " integers" + of(count.from));
        numbers(j, path, items);
    }

    template <std::integral T>
    void numbers(const Json &j, const std::string &path, std::vector<T> &items)
    {
        notIncreased(path, "an array");
        items.resize(j.size());
        for (std::size_t i = 0; i < j.size(); ++i)
            items[i] = integer<T>(j[i], join(path, std::to_string(i)));
    }

    template <class K, class T, class... Inner>
    void value(const Json &j, const std::string &path, std::map<K, T> &map, const KeyRange &keys,
               const Inner &...inner)
    {
        each(j, path, keys, [&](std::uint32_t k, const Json &x, const std::string &at) {
            value(x, at, map[static_cast<K>(k)], inner...);
        });
    }

    void value(const Json &j, const std::string &path, Pers &pers)
    {
        if (!j.is_object())
            refuse(path, "expected an object, got " + kind(j));
        for (const auto &item : j.items()) {
            const std::string at = join(path, item.key());
            if (item.key() == "unnamed") {
                notIncreased(at, "the unnamed bytes");
                std::vector<std::uint8_t> rest(unnamed().size());
                parseHexBytes(item.value(), at, rest.data(), rest.size(), false);
                for (std::size_t i = 0; i < rest.size(); ++i)
                    pers[unnamed()[i]] = rest[i];
                continue;
            }
            const auto f = std::find_if(persFields().begin(), persFields().end(),
                                        [&](const Field &x) { return x.name == item.key(); });
            if (f == persFields().end())
                refuse(at, "unknown key");
            const auto number = [&]<class T>(T) {
                const T was = static_cast<T>(getField(pers.data(), *f));
                putField(pers.data(), *f, increased(was, integer<T>(item.value(), at)));
            };
            switch (f->width) {
            case 1: number(std::uint8_t{}); break;
            case 2: number(std::uint16_t{}); break;
            case 4: number(std::uint32_t{}); break;
            default:
                notIncreased(at, "a text");
                parseHexBytes(item.value(), at, &pers[f->at], f->width, true);
                break;
            }
        }
    }

    // Kinds and counters by the profile's names.
    void value(const Json &j, const std::string &path, Counters &stats)
    {
        if (!j.is_object())
            refuse(path, "expected an object, got " + kind(j));
        const std::string profileName = "\"" + std::string(profile_.name.view()) + "\"";
        for (const auto &item : j.items()) {
            const std::string at = join(path, item.key());
            const auto name = std::find(profile::kindNames.begin(), profile::kindNames.end(), item.key());
            if (name == profile::kindNames.end())
                refuse(at, "unknown key");
            const auto k = static_cast<std::uint8_t>(name - profile::kindNames.begin() + 1);
            const profile::Stats *s = profile_.statsKind(k);
            if (!s)
                refuse(at, "no such statistics kind in profile " + profileName);
            if (!item.value().is_object())
                refuse(at, "expected an object, got " + kind(item.value()));
            for (const auto &c : item.value().items()) {
                std::size_t i = 0;
                while (i < s->counterCount && s->counters[i].name.view() != c.key())
                    ++i;
                if (i == s->counterCount)
                    refuse(join(at, c.key()), "no such counter in profile " + profileName);
                std::uint64_t &counter = stats.byKind[k - 1][i];
                counter = increased(counter, integer<std::uint64_t>(c.value(), join(at, c.key())));
            }
        }
    }

    const Profile &profile_;
    const bool increase_;
    const Json *node_ = nullptr;
    std::string path_;
};

/* Parsing */

// Builds the document as the library's own parser would, but refuses a key
// given twice in one object, which that parser settles silently for the last.
class Builder : public Json::json_sax_t {
public:
    explicit Builder(Json &root) : root_(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t &) override { return put(v); }
    bool string(string_t &v) override { return put(std::move(v)); }
    bool binary(binary_t &) override { return false; } // no such thing in a JSON text
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &k) override
    {
        if (open_.back().node->contains(k))
            refuse(path(k), "the same key is given twice");
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string &token, const Json::exception &e) override
    {
        // Without the library's "[json.exception.parse_error.101] " tag, and
        // with the last token read cut as any text a message shows.
        error_ = e.what();
        if (auto at = error_.find("] "); at != std::string::npos)
            error_.erase(0, at + 2);
        if (auto at = error_.find("'" + token + "'"); !token.empty() && at != std::string::npos)
            error_.replace(at + 1, token.size(), excerpt(token));
        return false;
    }

    const std::string &error() const { return error_; }

private:
    struct Open {
        Json *node;
        std::string name; // the key it sits under; empty in an array
    };

    Json &place(Json value)
    {
        if (open_.empty())
            return root_ = std::move(value);
        Json &top = *open_.back().node;
        if (top.is_array()) {
            top.push_back(std::move(value));
            return top.back();
        }
        return top[key_] = std::move(value);
    }

    bool put(Json value)
    {
        place(std::move(value));
        return true;
    }

    bool open(Json container)
    {
        // A state file nests a few levels deep; a text past maxDepth is no
        // state file, and printing it in a message would recurse as deep.
        if (open_.size() >= maxDepth)
            refuse("", "nested more than " + std::to_string(maxDepth) + " deep");
        const bool inObject = !open_.empty() && open_.back().node->is_object();
        std::string name = inObject ? key_ : std::string();
        Json *node = &place(std::move(container));
        open_.push_back({node, std::move(name)});
        return true;
    }

    bool close()
    {
        open_.pop_back();
        return true;
    }

    std::string path(const std::string &last) const
    {
        std::string p;
        for (const Open &o : open_)
            if (!o.name.empty())
                p = join(p, o.name);
        return join(p, last);
    }

    static constexpr std::size_t maxDepth = 64;
    Json &root_;
    std::vector<Open> open_; // the containers being filled, outermost first
    std::string key_;
    std::string error_;
};

Json parseStrict(std::string_view text)
{
    if (text.size() > stateSizeMost)
        throw StateError(stateTooLarge(text.size()));
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        throw StateError("empty, not a state file");
    // The JSON library would skip the mark and stop at a NUL, taking what
    // follows for no part of the file.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        throw StateError("not valid JSON: a byte-order mark before the document");
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw StateError("not valid JSON: a NUL byte at offset " + std::to_string(nul));
    Json doc;
    Builder builder(doc);
    if (!Json::sax_parse(text.begin(), text.end(), &builder))
        throw StateError("not valid JSON: " + builder.error());
    return doc;
}

} // namespace

std::string stateTooLarge(std::uint64_t size)
{
    return "larger than 1 MiB (" + std::to_string(size) + " bytes), not a state file";
}

std::string toJson(const Onu &onu, const Profile &p)
{
    Out j = Out::object();
    j["format"] = stateFormat;
    j["version"] = stateVersion;
    Saver saver(p, j);
    describe(saver, onu);
    return j.dump(2) + "\n";
}

void mergeJson(Onu &onu, std::string_view part, const Profile &p, Merge how, const std::string &path)
{
    Loader(p, how == Merge::increase).record(parseStrict(part), path, onu);
}

Onu fromJson(std::string_view text, const Profile &p)
{
    const Json j = parseStrict(text);
    const std::string foreign = "not a " + std::string(stateFormat) + " file";
    if (!j.is_object() || !j.contains("format"))
        throw StateError(foreign + " (no \"format\" key)");
    if (j.at("format") != stateFormat)
        throw StateError(foreign + " (format " + excerpt(j.at("format").dump()) + ")");
    if (!j.contains("version"))
        refuse("version", "missing");
    if (const Json &v = j.at("version"); !v.is_number_integer() || v != stateVersion)
        refuse("version", excerpt(v.dump()) + " is not supported; this simulator reads version " +
                              std::to_string(stateVersion));
    Onu onu = defaults(p);
    Loader(p).record(j, "", onu, {"format", "version"});
    return onu;
}

} // namespace sim
