#include "state.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "printable.hpp"
#include "snapshot.hpp"

namespace sim {
namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json; // keys in the documented order

/* Reading: every value is checked where it is taken, and a fault names its key path. */

[[noreturn]] void refuse(const std::string &path, const std::string &fault)
{
    throw StateError(path.empty() ? fault : path + ": " + fault);
}

std::string join(const std::string &path, std::string_view key)
{
    return path.empty() ? shown(key) : path + "." + shown(key);
}

std::string kind(const Json &j)
{
    if (j.is_number_float())
        return "a fraction";
    if (j.is_number_integer())
        return "an integer";
    return std::string(j.is_array() || j.is_object() ? "an " : "a ") + j.type_name();
}

template <class T>
T integer(const Json &j, const std::string &path)
{
    using L = std::numeric_limits<T>;
    if (!j.is_number_integer())
        refuse(path, "expected an integer, got " + kind(j));
    const bool inRange = j.is_number_unsigned()
                             ? j.get<std::uint64_t>() <= static_cast<std::uint64_t>(L::max())
                             : j.get<std::int64_t>() >= static_cast<std::int64_t>(L::min());
    if (!inRange)
        refuse(path, j.dump() + " is out of range " + std::to_string(L::min()) + ".." +
                         std::to_string(L::max()));
    return j.get<T>();
}

// An object whose keys are all in `keys`; the members present are handed on.
class Object {
public:
    Object(const Json &j, std::string path, std::initializer_list<std::string_view> keys)
        : j_(j), path_(std::move(path))
    {
        if (!j.is_object())
            refuse(path_, "expected an object, got " + kind(j));
        for (const auto &item : j.items())
            if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
                refuse(join(path_, item.key()), "unknown key");
    }

    template <class Fn>
    void with(std::string_view key, Fn &&fn) const
    {
        if (auto it = j_.find(key); it != j_.end())
            fn(*it, join(path_, key));
    }

    template <class T>
    void read(std::string_view key, T &out) const
    {
        with(key, [&](const Json &v, const std::string &path) { out = integer<T>(v, path); });
    }

private:
    const Json &j_;
    std::string path_;
};

std::string hexKey(std::uint32_t v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%04x", static_cast<unsigned>(v));
    return s;
}

// A map's key: decimal, or for registers 0x and hex digits.
std::uint32_t keyNumber(const std::string &key, const std::string &path, bool hex, std::uint32_t first,
                        std::uint32_t last)
{
    std::string_view digits = key;
    if (hex && (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X"))
        digits.remove_prefix(2);
    else if (hex)
        refuse(path, "expected a key 0x followed by hex digits");
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        refuse(path, hex ? "expected a key 0x followed by hex digits" : "expected a decimal key");
    if (v < first || v > last)
        refuse(path, "key out of range " + (hex ? hexKey(first) + ".." + hexKey(last)
                                                : std::to_string(first) + ".." + std::to_string(last)));
    return static_cast<std::uint32_t>(v);
}

// fn(key, value, path) for every member of a map keyed by numbers first..last.
template <class Fn>
void eachKey(const Json &j, const std::string &path, std::uint32_t first, std::uint32_t last, Fn &&fn,
             bool hex = false)
{
    if (!j.is_object())
        refuse(path, "expected an object, got " + kind(j));
    std::set<std::uint32_t> seen; // "7" and "07" are one key
    for (const auto &item : j.items()) {
        const std::string at = join(path, item.key());
        const std::uint32_t k = keyNumber(item.key(), at, hex, first, last);
        if (!seen.insert(k).second)
            refuse(at, "the same key is given twice");
        fn(k, item.value(), at);
    }
}

template <class T, std::size_t N>
void fixedArray(const Json &j, const std::string &path, std::array<T, N> &out)
{
    if (!j.is_array() || j.size() != N)
        refuse(path, "expected an array of " + std::to_string(N) + " integers");
    for (std::size_t i = 0; i < N; ++i)
        out[i] = integer<T>(j[i], join(path, std::to_string(i)));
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

Out persToJson(const std::array<std::uint8_t, persBlockSize> &pers)
{
    Out out = Out::object();
    for (const Field &f : persFields())
        if (isNumber(f))
            out[std::string(f.name)] = getField(pers.data(), f);
        else
            out[std::string(f.name)] = hexBytes(&pers[f.at], f.width, true);
    std::vector<std::uint8_t> rest;
    for (std::size_t at : unnamed())
        rest.push_back(pers[at]);
    out["unnamed"] = hexBytes(rest.data(), rest.size(), false);
    return out;
}

void persFromJson(const Json &j, const std::string &path, std::array<std::uint8_t, persBlockSize> &pers)
{
    if (!j.is_object())
        refuse(path, "expected an object, got " + kind(j));
    for (const auto &item : j.items()) {
        const std::string at = join(path, item.key());
        if (item.key() == "unnamed") {
            std::vector<std::uint8_t> rest(unnamed().size());
            parseHexBytes(item.value(), at, rest.data(), rest.size(), false);
            for (std::size_t i = 0; i < rest.size(); ++i)
                pers[unnamed()[i]] = rest[i];
            continue;
        }
        const Field *f = nullptr;
        for (const Field &x : persFields())
            if (x.name == item.key())
                f = &x;
        if (!f)
            refuse(at, "unknown key");
        switch (f->width) {
        case 1: putField(pers.data(), *f, integer<std::uint8_t>(item.value(), at)); break;
        case 2: putField(pers.data(), *f, integer<std::uint16_t>(item.value(), at)); break;
        case 4: putField(pers.data(), *f, integer<std::uint32_t>(item.value(), at)); break;
        default: parseHexBytes(item.value(), at, &pers[f->at], f->width, true); break;
        }
    }
}

// Appends a member known to be new: a lookup, which the ordered object makes
// by linear search, would make large maps quadratic.
void append(Out &object, std::string key, Out value)
{
    auto &members = object.get_ref<Out::object_t &>();
    static_cast<Out::object_t::Container &>(members).emplace_back(std::move(key), std::move(value));
}

// A map keyed by numbers, in their order.
template <class Map, class Fn>
Out keyed(const Map &map, Fn &&value)
{
    Out out = Out::object();
    for (const auto *item : map.sorted())
        append(out, std::to_string(item->first), value(item->second));
    return out;
}

template <class Map>
Out numbers(const Map &map)
{
    return keyed(map, [](const auto &v) { return Out(v); });
}

bool registerAddress(std::uint32_t a)
{
    return a >= registerFirst && a < registerEnd && a % 4 == 0;
}

} // namespace

std::string toJson(const Onu &onu)
{
    Out j = Out::object();
    j["format"] = stateFormat;
    j["version"] = stateVersion;

    Out &links = j["links"] = Out::object();
    for (std::size_t i = 0; i < linkCount; ++i)
        links[std::to_string(i)] = {{"llid", onu.links[i].llid}, {"registered", onu.links[i].registered}};

    j["pers"] = persToJson(onu.pers);

    const Settings &s = onu.settings;
    Out fec = Out::object();
    for (std::size_t i = 0; i < linkCount; ++i)
        fec[std::to_string(i)] = {{"upstream", s.fec[i][0]}, {"downstream", s.fec[i][1]}};
    j["settings"] = {
        {"debug", numbers(s.debug)},
        {"report", s.report},
        {"link_num", s.linkNum},
        {"fec", fec},
        {"protect_switch", s.protectSwitch},
        {"holdover", {{"value8", s.holdover8}, {"value16", s.holdover16}}},
        {"los_check_time", {{"first", s.losCheckTime[0]}, {"second", s.losCheckTime[1]}}},
        {"l2_pon_state", {{"byte0", s.l2PonState[0]}, {"byte1", s.l2PonState[1]}}},
    };

    Out registers = Out::object();
    for (const auto *item : onu.registers.sorted())
        append(registers, hexKey(item->first), item->second);
    j["registers"] = std::move(registers);

    Out &stats = j["stats"] = Out::object();
    for (const StatsKind &k : statsKinds()) {
        Out &counters = stats[std::string(k.name)] = Out::object();
        const auto &values = onu.stats[k.kind - 1];
        for (std::size_t i = 0; i < k.counters.size() && i < values.size(); ++i)
            counters[std::string(k.counters[i].name)] = values[i];
    }

    // Counters are keyed selector << 8 | id: in order, grouped by selector.
    Out counters = Out::object();
    const auto sortedCounters = onu.ctc.counters.sorted();
    for (auto it = sortedCounters.begin(); it != sortedCounters.end();) {
        const unsigned selector = (*it)->first >> 8;
        Out ids = Out::object();
        for (; it != sortedCounters.end() && (*it)->first >> 8 == selector; ++it)
            append(ids, std::to_string((*it)->first & 0xFF), (*it)->second);
        append(counters, std::to_string(selector), std::move(ids));
    }
    j["ctc"] = {{"alarm_states", numbers(onu.ctc.alarmStates)},
                {"alarm_thresholds", keyed(onu.ctc.thresholds,
                                           [](const auto &t) { return Out{{"first", t[0]}, {"second", t[1]}}; })},
                {"period", onu.ctc.period},
                {"counters", counters}};

    Out queueLinks = Out::object();
    for (std::size_t i = 0; i < linkCount; ++i)
        queueLinks[std::to_string(i)] = {{"value", onu.queues.value[i]}, {"table", onu.queues.table[i]}};
    j["queues"] = {{"links", queueLinks}, {"burst_cap", numbers(onu.queues.burst)}};
    j["shapers"] = keyed(onu.shapers, [](const Shaper &sh) {
        return Out{{"first", sh.first}, {"second", sh.second}, {"third", sh.third}};
    });

    j["transmitter"] = {{"power", onu.tx.power}, {"laser", onu.tx.laser}, {"silence", onu.tx.silence}};
    j["keys"] = {{"mode", {{"first", onu.keys.modeFirst}, {"second", onu.keys.modeSecond},
                           {"third", onu.keys.modeThird}}},
                 {"key_inuse", numbers(onu.keys.inUse)}};
    j["pid"] = onu.pid;
    return j.dump(2) + "\n";
}

namespace {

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

    bool parse_error(std::size_t, const std::string &, const Json::exception &e) override
    {
        // Without the library's "[json.exception.parse_error.101] " tag.
        error_ = e.what();
        if (auto at = error_.find("] "); at != std::string::npos)
            error_.erase(0, at + 2);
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
        // A state file nests four deep; a deeper text is no state file, and
        // printing it in a message would recurse as deep.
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
    Json doc;
    Builder builder(doc);
    if (!Json::sax_parse(text.begin(), text.end(), &builder))
        throw StateError("not valid JSON: " + builder.error());
    return doc;
}

} // namespace

Onu fromJson(std::string_view text)
{
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        throw StateError("empty, not a state file");
    const Json j = parseStrict(text);
    const std::string foreign = "not a " + std::string(stateFormat) + " file";
    if (!j.is_object() || !j.contains("format"))
        throw StateError(foreign + " (no \"format\" key)");
    if (j["format"] != stateFormat)
        throw StateError(foreign + " (format " + j["format"].dump() + ")");
    if (!j.contains("version"))
        refuse("version", "missing");
    if (j["version"] != stateVersion)
        refuse("version", j["version"].dump() + " is not supported; this simulator reads version " +
                              std::to_string(stateVersion));

    Onu onu = defaults();
    const Object top(j, "", {"format", "version", "links", "pers", "settings", "registers", "stats", "ctc",
                             "queues", "shapers", "transmitter", "keys", "pid"});

    top.with("links", [&](const Json &v, const std::string &path) {
        eachKey(v, path, 0, linkCount - 1, [&](std::uint32_t link, const Json &l, const std::string &at) {
            const Object o(l, at, {"llid", "registered"});
            o.read("llid", onu.links[link].llid);
            o.with("registered", [&](const Json &r, const std::string &p) {
                if (!r.is_boolean())
                    refuse(p, "expected true or false, got " + kind(r));
                onu.links[link].registered = r.get<bool>();
            });
        });
    });

    top.with("pers", [&](const Json &v, const std::string &path) { persFromJson(v, path, onu.pers); });

    top.with("settings", [&](const Json &v, const std::string &path) {
        Settings &s = onu.settings;
        const Object o(v, path, {"debug", "report", "link_num", "fec", "protect_switch", "holdover",
                                 "los_check_time", "l2_pon_state"});
        o.with("debug", [&](const Json &m, const std::string &p) {
            eachKey(m, p, 0, 255, [&](std::uint32_t module, const Json &level, const std::string &at) {
                s.debug[static_cast<std::uint8_t>(module)] = integer<std::uint8_t>(level, at);
            });
        });
        o.read("report", s.report);
        o.read("link_num", s.linkNum);
        o.with("fec", [&](const Json &m, const std::string &p) {
            eachKey(m, p, 0, linkCount - 1, [&](std::uint32_t link, const Json &x, const std::string &at) {
                const Object f(x, at, {"upstream", "downstream"});
                f.read("upstream", s.fec[link][0]);
                f.read("downstream", s.fec[link][1]);
            });
        });
        o.read("protect_switch", s.protectSwitch);
        o.with("holdover", [&](const Json &x, const std::string &p) {
            const Object h(x, p, {"value8", "value16"});
            h.read("value8", s.holdover8);
            h.read("value16", s.holdover16);
        });
        o.with("los_check_time", [&](const Json &x, const std::string &p) {
            const Object l(x, p, {"first", "second"});
            l.read("first", s.losCheckTime[0]);
            l.read("second", s.losCheckTime[1]);
        });
        o.with("l2_pon_state", [&](const Json &x, const std::string &p) {
            const Object l(x, p, {"byte0", "byte1"});
            l.read("byte0", s.l2PonState[0]);
            l.read("byte1", s.l2PonState[1]);
        });
    });

    top.with("registers", [&](const Json &v, const std::string &path) {
        eachKey(
            v, path, registerFirst, registerEnd - 4,
            [&](std::uint32_t address, const Json &x, const std::string &at) {
                if (!registerAddress(address))
                    refuse(at, "not a register address (a multiple of 4)");
                onu.registers[address] = integer<std::uint32_t>(x, at);
            },
            true);
    });

    top.with("stats", [&](const Json &v, const std::string &path) {
        if (!v.is_object())
            refuse(path, "expected an object, got " + kind(v));
        for (const auto &item : v.items()) {
            const std::string at = join(path, item.key());
            const StatsKind *k = nullptr;
            for (const StatsKind &x : statsKinds())
                if (x.name == item.key())
                    k = &x;
            if (!k)
                refuse(at, "unknown key");
            if (!item.value().is_object())
                refuse(at, "expected an object, got " + kind(item.value()));
            for (const auto &c : item.value().items()) {
                std::size_t i = 0;
                while (i < k->counters.size() && k->counters[i].name != c.key())
                    ++i;
                if (i == k->counters.size())
                    refuse(join(at, c.key()), "unknown key");
                onu.stats[k->kind - 1][i] = integer<std::uint64_t>(c.value(), join(at, c.key()));
            }
        }
    });

    top.with("ctc", [&](const Json &v, const std::string &path) {
        Ctc &c = onu.ctc;
        const Object o(v, path, {"alarm_states", "alarm_thresholds", "period", "counters"});
        o.with("alarm_states", [&](const Json &m, const std::string &p) {
            eachKey(m, p, 0, 0xFFFF, [&](std::uint32_t id, const Json &x, const std::string &at) {
                c.alarmStates[static_cast<std::uint16_t>(id)] = integer<std::uint8_t>(x, at);
            });
        });
        o.with("alarm_thresholds", [&](const Json &m, const std::string &p) {
            eachKey(m, p, 0, 0xFFFF, [&](std::uint32_t id, const Json &x, const std::string &at) {
                const Object t(x, at, {"first", "second"});
                auto &pair = c.thresholds[static_cast<std::uint16_t>(id)];
                t.read("first", pair[0]);
                t.read("second", pair[1]);
            });
        });
        o.read("period", c.period);
        o.with("counters", [&](const Json &m, const std::string &p) {
            eachKey(m, p, 0, 255, [&](std::uint32_t selector, const Json &ids, const std::string &at) {
                eachKey(ids, at, 0, 255, [&](std::uint32_t id, const Json &x, const std::string &where) {
                    c.counters[static_cast<std::uint16_t>(selector << 8 | id)] =
                        integer<std::uint64_t>(x, where);
                });
            });
        });
    });

    top.with("queues", [&](const Json &v, const std::string &path) {
        Queues &q = onu.queues;
        const Object o(v, path, {"links", "burst_cap"});
        o.with("links", [&](const Json &m, const std::string &p) {
            eachKey(m, p, 0, linkCount - 1, [&](std::uint32_t link, const Json &x, const std::string &at) {
                const Object l(x, at, {"value", "table"});
                l.read("value", q.value[link]);
                l.with("table", [&](const Json &t, const std::string &tp) { fixedArray(t, tp, q.table[link]); });
            });
        });
        o.with("burst_cap", [&](const Json &m, const std::string &p) {
            eachKey(m, p, 0, 255, [&](std::uint32_t selector, const Json &x, const std::string &at) {
                if (!x.is_array() || x.size() > burstCapMax)
                    refuse(at, "expected an array of at most " + std::to_string(burstCapMax) + " integers");
                auto &caps = q.burst[static_cast<std::uint8_t>(selector)];
                for (std::size_t i = 0; i < x.size(); ++i)
                    caps.push_back(integer<std::uint16_t>(x[i], join(at, std::to_string(i))));
            });
        });
    });

    top.with("shapers", [&](const Json &v, const std::string &path) {
        eachKey(v, path, 1, shaperMax, [&](std::uint32_t id, const Json &x, const std::string &at) {
            const Object o(x, at, {"first", "second", "third"});
            Shaper &sh = onu.shapers[static_cast<std::uint8_t>(id)];
            o.read("first", sh.first);
            o.read("second", sh.second);
            o.read("third", sh.third);
        });
    });

    top.with("transmitter", [&](const Json &v, const std::string &path) {
        const Object o(v, path, {"power", "laser", "silence"});
        o.read("power", onu.tx.power);
        o.read("laser", onu.tx.laser);
        o.read("silence", onu.tx.silence);
    });

    top.with("keys", [&](const Json &v, const std::string &path) {
        const Object o(v, path, {"mode", "key_inuse"});
        o.with("mode", [&](const Json &m, const std::string &p) {
            const Object mode(m, p, {"first", "second", "third"});
            mode.read("first", onu.keys.modeFirst);
            mode.read("second", onu.keys.modeSecond);
            mode.read("third", onu.keys.modeThird);
        });
        o.with("key_inuse", [&](const Json &m, const std::string &p) {
            eachKey(m, p, 0, 255, [&](std::uint32_t selector, const Json &x, const std::string &at) {
                onu.keys.inUse[static_cast<std::uint8_t>(selector)] = integer<std::uint8_t>(x, at);
            });
        });
    });

    top.read("pid", onu.pid);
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

// All of an open file, from its start.
std::string readAll(int fd)
{
    std::string bytes;
    struct stat st;
    if (::fstat(fd, &st) == 0)
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
        if (n == 0)
            return bytes;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category());
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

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
    if (::fstat(fd, &st) == 0)
        t.mode = st.st_mode & 07777;
    try {
        t.bytes = readAll(fd);
    } catch (const std::system_error &e) {
        ::close(fd);
        systemFault(path, "cannot read", e.code().value());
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

// The lock file also carries the snapshot of the last text a process wrote
// or parsed. Only a speed-up: when it cannot be kept, the next process parses.
std::optional<Onu> fromLockFile(int fd, const std::string &text)
{
    try {
        return fromSnapshot(readAll(fd), text);
    } catch (const std::system_error &) {
        return std::nullopt;
    }
}

void keepSnapshot(int fd, const Onu &onu, const std::string &text)
{
    const std::string bytes = snapshot(onu, text);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // A partial write or old bytes behind the new ones fail the checksum; cutting is tidiness.
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(done == bytes.size() ? done : 0));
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
    const int fd = lockFd();
    const Flock lock(fd, path_);
    Text text = readFile(path_);
    if (text.bytes != cachedText_) {
        cachedText_.clear();
        if (std::optional<Onu> onu = fromLockFile(fd, text.bytes)) {
            cached_ = std::move(*onu);
        } else {
            cached_ = check(path_, text.bytes);
            keepSnapshot(fd, cached_, text.bytes);
        }
        cachedText_ = std::move(text.bytes);
    }
    bool changed = false;
    std::uint8_t result;
    try {
        result = fn(cached_, changed);
        if (changed) {
            std::string out = toJson(cached_);
            replace(path_, out, text.mode);
            keepSnapshot(fd, cached_, out);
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
