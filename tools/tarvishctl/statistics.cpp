// Statistics: PON, link and LIF fetches, decoded by the profile's layout;
// the dump and the gathering.
#include <cstring>

#include "families.hpp"

namespace tarvishctl {
namespace {

// The three fetches differ in their kind alone; a kind is named as profiles name it.
struct Kind3 {
    std::uint8_t kind;
    int (*fetch)(void *, std::uint8_t);
    const char *operation;
};
constexpr Kind3 kinds[] = {
    {EPON_STATS_PON, eponStack_CtlPonStatsGet, "eponStack_CtlPonStatsGet"},
    {EPON_STATS_LINK, eponStack_CtlLinkStatsGet, "eponStack_CtlLinkStatsGet"},
    {EPON_STATS_LIF, eponStack_CtlLifStatsGet, "eponStack_CtlLifStatsGet"},
};

constexpr std::size_t entrySizeMax = 256;

const Kind3 &kindOf(const Command &c)
{
    for (const Kind3 &k : kinds)
        if (profile::kindNames[k.kind - 1u] == c.op.words[1])
            return k;
    return kinds[0];
}

// Entries as the profile lays out the kind's: one per counter it names, so
// no more are shown; a counter the profile does not name shows unnamed.
void decoded(Facts &f, const profile::Stats &layout, const std::uint8_t *buffer, std::size_t count)
{
    const std::size_t shown = count < layout.counterCount ? count : layout.counterCount;
    f.open("entries", Kind::Table, untitled);
    for (std::size_t i = 0; i < shown; ++i) {
        std::uint32_t counter = 0;
        std::uint64_t value = 0;
        layout.decode(buffer + i * layout.entrySize, i, counter, value);
        const profile::Counter *named = layout.counter(counter);
        f.open(nullptr, Kind::Record);
        f.number("counter", counter);
        f.text("name", named ? named->name.bytes.data() : "");
        f.number("value", value);
        f.close();
    }
    f.close();
}

// Any driver's entries, as 32-bit words in host order.
void words(Facts &f, const std::uint8_t *buffer, std::size_t count, std::size_t size)
{
    f.number("entry_size", size, "");
    f.open("entries", Kind::Table, untitled);
    for (std::size_t i = 0; i < count; ++i) {
        f.open(nullptr, Kind::Record);
        f.number("entry", i);
        f.numbers("words", buffer + i * size, size / 4, 4, true);
        f.close();
    }
    f.close();
}

void request(Command &c, int (*fn)(std::uint8_t), const char *operation, const char *headline)
{
    const auto selector = static_cast<std::uint8_t>(c[0].u);
    if (!c.answered(c.call(operation, [&] { return fn(selector); })))
        return;
    c.facts.headline = headline;
    c.facts.number("selector", selector);
}

} // namespace

Call fetchKind(Command &c, std::uint8_t kind, std::uint8_t count, void *buffer)
{
    const Kind3 &k = kinds[kind - 1u];
    return c.call(k.operation, [&] { return k.fetch(buffer, count); });
}

void statsFetch(Command &c)
{
    const Kind3 &k = kindOf(c);
    const char *kind = c.op.words[1];
    const auto count = static_cast<std::uint8_t>(c[0].given ? c[0].u : 1);
    const profile::Stats *known = c.names.stats(k.kind);
    const profile::Stats *layout = c[1].given ? nullptr : known;
    std::size_t size = layout ? layout->entrySize : 0;
    if (c[1].given) {
        size = static_cast<std::size_t>(c[1].u);
        if (size % 4) {
            Sink &m = c.bad(1);
            m.shown(c[1].text);
            m.put(" is not a multiple of 4");
            return;
        }
    }
    if (!size) {
        Sink &m = c.bad();
        m.put("the size of an entry is the driver's: give --entry-size=BYTES, or a profile that has ");
        m.put(kind);
        m.put(" statistics (--profile)");
        return;
    }
    if (!known) {
        // Why the entries show undecoded, for people.
        const profile::Profile *p = c.names.profile();
        char *note = static_cast<char *>(c.facts.allocate(128));
        Sink n(note, 128);
        n.put(p ? "layout: the driver's, not in profile " : "layout: the driver's, unknown without a profile (--profile)");
        if (p)
            n.put(p->name.bytes.data());
        c.facts.headline = note;
    }
    // Room for COUNT entries of the largest size --entry-size can name: a size
    // that is wrong shows wrong words, never lets the driver write past the array.
    auto *buffer = static_cast<std::uint8_t *>(c.facts.allocate(count * (size > entrySizeMax ? size : entrySizeMax)));
    if (!c.answered(c.call(k.operation, [&] { return k.fetch(buffer, count); })))
        return;
    c.facts.jsonOnly("kind", kind);
    if (layout)
        decoded(c.facts, *layout, buffer, count);
    else
        words(c.facts, buffer, count, size);
}

void statsDump(Command &c)
{
    request(c, eponStack_DumpStats, "eponStack_DumpStats", "statistics dump requested");
}

void statsGather(Command &c)
{
    request(c, eponStack_StatsGather, "eponStack_StatsGather", "statistics gathered");
}

} // namespace tarvishctl
