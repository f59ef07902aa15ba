/*
 * Turns an ONU into a compact run of bytes and back, alone or bound to the text that describes it.
 * A single recursive walk over the members serves both directions: given a Writer it appends each
 * value, given a Reader it consumes the same values in the same order. Damage met while reading is
 * thrown as Cut and turned into an empty result in decode, so callers see nothing rather than a
 * partial ONU. A full snapshot is a header, the length of the text, the text itself and then the
 * encoded ONU; the header and text are compared before the ONU is decoded.
 */
#include "snapshot.hpp"

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace sim {
namespace {

// Raise with every change to the members below.
constexpr std::uint32_t layoutVersion = 1;
constexpr std::string_view magic = "tarvish-sim-snapshot\n";
constexpr std::uint32_t byteOrder = 0x01020304; // the writer's byte order, as read back

// Scalars travel in the host's byte order and width; the header refuses another host's.
class Writer {
public:
    // Tells io at compile time which branch to build where the directions differ: vectors and
    // maps.
    static constexpr bool reading = false;

    template <class T>
    void scalar(const T &v)
    {
        out.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    void count(std::size_t n) { scalar(static_cast<std::uint32_t>(n)); }

    std::string out;
};

struct Cut {}; // the bytes end, or hold what no writer writes

class Reader {
public:
    static constexpr bool reading = true;

    explicit Reader(std::string_view in) : in_(in) {}

    template <class T>
    void scalar(T &v)
    {
        // A bool is read through a byte, since copying a value other than 0 or 1 straight into a
        // bool would be undefined behaviour.
        if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t byte;
            scalar(byte);
            if (byte > 1)
                throw Cut{};
            v = byte != 0;
        } else {
            if (in_.size() < sizeof v)
                throw Cut{};
            std::memcpy(&v, in_.data(), sizeof v);
            in_.remove_prefix(sizeof v);
        }
    }
    // Every entry takes a byte at least: a count beyond the rest is damage,
    // and never becomes a huge allocation.
    std::size_t count()
    {
        std::uint32_t n;
        scalar(n);
        if (n > in_.size())
            throw Cut{};
        return n;
    }
    bool done() const { return in_.empty(); }

private:
    std::string_view in_;
};

template <class T>
constexpr bool isArray = false;
template <class T, std::size_t N>
constexpr bool isArray<std::array<T, N>> = true;
template <class T>
constexpr bool isVector = false;
template <class T>
constexpr bool isVector<std::vector<T>> = true;
template <class T>
constexpr bool isIdMap = false;
template <class K, class V>
constexpr bool isIdMap<IdMap<K, V>> = true;

// Ignores const, so one members overload takes both the const ONU being written and the mutable
// one being read.
template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// Declared ahead because io and members call each other through each.
template <class A, class T>
void io(A &a, T &v);

// The comma fold runs left to right, which fixes the byte order to the order of the arguments.
template <class A, class... T>
void each(A &a, T &...v)
{
    (io(a, v), ...);
}

// The members of each family, once for both directions.
template <class A, Is<Link> T>
void members(A &a, T &l) { each(a, l.llid, l.registered); }
template <class A, Is<Settings> T>
void members(A &a, T &s)
{
    each(a, s.debug, s.report, s.linkNum, s.fec, s.protectSwitch, s.holdover8, s.holdover16, s.losCheckTime,
         s.l2PonState);
}
template <class A, Is<Ctc> T>
void members(A &a, T &c) { each(a, c.alarmStates, c.thresholds, c.period, c.counters); }
template <class A, Is<Queues> T>
void members(A &a, T &q) { each(a, q.value, q.table, q.burst); }
template <class A, Is<Shaper> T>
void members(A &a, T &s) { each(a, s.first, s.second, s.third); }
template <class A, Is<Transmitter> T>
void members(A &a, T &t) { each(a, t.power, t.laser, t.silence); }
template <class A, Is<Keys> T>
void members(A &a, T &k) { each(a, k.modeFirst, k.modeSecond, k.modeThird, k.inUse); }
// The order listed here is the order in the bytes, so moving a member changes the layout as much
// as adding one does.
template <class A, Is<Onu> T>
void members(A &a, T &o)
{
    each(a, o.links, o.pers, o.settings, o.registers, o.stats, o.ctc, o.queues, o.shapers, o.tx, o.keys, o.pid);
}

// Picks the encoding by type. Arrays carry no count, as their type fixes the length; vectors and
// maps put a 32-bit count first, so a vector of two 16-bit numbers takes 4 + 2 * 2 = 8 bytes.
template <class A, class T>
void io(A &a, T &v)
{
    using U = std::remove_const_t<T>;
    if constexpr (std::is_arithmetic_v<U>) {
        a.scalar(v);
    } else if constexpr (isArray<U>) {
        for (auto &x : v)
            io(a, x);
    } else if constexpr (isVector<U>) {
        if constexpr (A::reading)
            v.resize(a.count());
        else
            a.count(v.size());
        for (auto &x : v)
            io(a, x);
    } else if constexpr (isIdMap<U>) {
        if constexpr (A::reading) {
            for (std::size_t n = a.count(); n > 0; --n) {
                // The key is read in place, so the map's value_type must have a key that is not
                // const.
                typename U::value_type item;
                io(a, item.first);
                io(a, item.second);
                // A writer emits each key once; without this check a repeated key would silently
                // replace the earlier entry.
                if (v.count(item.first))
                    throw Cut{};
                v[item.first] = std::move(item.second);
            }
        } else {
            a.count(v.size());
            for (const auto &item : v) {
                io(a, item.first);
                io(a, item.second);
            }
        }
    } else {
        members(a, v);
    }
}

// What the handlers take for granted, and the state file's loader ensures.
bool usable(const Onu &onu)
{
    // Built once and kept as the reference for how many counters each kind must have.
    static const Onu factory = defaults();
    for (std::size_t k = 0; k < onu.stats.size(); ++k)
        if (onu.stats[k].size() != factory.stats[k].size())
            return false;
    for (const auto &item : onu.queues.burst)
        if (item.second.size() > burstCapMax)
            return false;
    if (onu.shapers.size() > shaperMax)
        return false;
    for (const auto &item : onu.shapers)
        if (item.first < 1 || item.first > shaperMax)
            return false;
    return true;
}

// Differs between simulators whose members differ, even where the version was not raised.
std::uint64_t fingerprint()
{
    // Only the size is compared: one more 32-bit member adds 4, but swapping two members of equal
    // width changes nothing, so layoutVersion has to tell those apart.
    static const std::uint64_t size = encode(defaults()).size();
    return size;
}

// The header: magic, byte order, layout, fingerprint, then the checksum of the rest.
struct Header {
    std::uint32_t order;
    std::uint32_t layout;
    std::uint64_t fingerprint;
    std::uint64_t checksum;
};
// The literal's closing NUL is not part of magic: 21 + 24 = 45 bytes come before the body.
constexpr std::size_t bodyAt = magic.size() + sizeof(Header);

std::uint64_t checksum(std::string_view body)
{
    return std::hash<std::string_view>{}(body);
}

} // namespace

std::string encode(const Onu &onu)
{
    Writer w;
    io(w, onu);
    return std::move(w.out);
}

std::optional<Onu> decode(std::string_view bytes)
{
    try {
        Reader r(bytes);
        Onu onu;
        io(r, onu);
        // Bytes left over after the last member are refused too, as they mean another encoding.
        if (!r.done() || !usable(onu))
            return std::nullopt;
        return onu;
    } catch (const Cut &) {
        return std::nullopt;
    }
}

std::string snapshot(const Onu &onu, std::string_view text)
{
    Writer body;
    body.scalar(static_cast<std::uint64_t>(text.size()));
    body.out.append(text);
    io(body, onu);
    std::string out(magic);
    // Made after the body is complete, because the checksum covers the text length, the text and
    // the ONU.
    const Header h{byteOrder, layoutVersion, fingerprint(), checksum(body.out)};
    out.append(reinterpret_cast<const char *>(&h), sizeof h);
    out += body.out;
    // A member the encoding leaves out would be lost on the way back.
    const std::optional<Onu> back = fromSnapshot(out, text);
    return back && *back == onu ? out : std::string();
}

std::optional<Onu> fromSnapshot(std::string_view bytes, std::string_view text)
{
    if (bytes.size() < bodyAt || bytes.substr(0, magic.size()) != magic)
        return std::nullopt;
    Header h;
    // Copied out rather than cast, since the header starts at offset 21 and is not aligned.
    std::memcpy(&h, bytes.data() + magic.size(), sizeof h);
    const std::string_view body = bytes.substr(bodyAt);
    if (h.order != byteOrder || h.layout != layoutVersion || h.fingerprint != fingerprint() ||
        h.checksum != checksum(body))
        return std::nullopt;
    std::uint64_t size;
    if (body.size() < sizeof size)
        return std::nullopt;
    std::memcpy(&size, body.data(), sizeof size);
    const std::string_view rest = body.substr(sizeof size);
    // A rest shorter than the text yields a shorter substr, which compares unequal: 3 bytes left
    // against a text of 5 fails here. Past this test the rest holds at least the whole text, so
    // the next substr cannot throw.
    if (size != text.size() || rest.substr(0, text.size()) != text)
        return std::nullopt;
    return decode(rest.substr(text.size()));
}

} // namespace sim
