// Statistics: PON, link and LIF fetches, decoded by the profile's layout;
// the dump and the gathering.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "families.hpp"

namespace tarvishctl {
namespace {

// The three fetches differ in their kind alone; a kind is named as profiles name it.
struct Kind3 {
    std::uint8_t kind;
    // The function gets a buffer and a count of entries but no size in bytes, so the caller alone
    // must see to it that the buffer is large enough.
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

std::uint64_t now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Every SECONDS the counters again, each interval's deltas and rates handed
// over as an answer of its own. A value below the one before is a counter
// the driver reset: its delta is then what it has counted since.
void watch(Command &c, const Kind3 &k, const profile::Stats &layout, std::uint8_t count)
{
    const std::size_t shown = count < layout.counterCount ? count : layout.counterCount;
    const auto seconds = static_cast<std::uint32_t>(c[2].u);
    const std::uint64_t intervals = c[3].given ? c[3].u : 0;
    std::uint64_t before[TARVISH_BATCH_MAX] = {}, at = 0;
    for (std::uint64_t n = 0; intervals == 0 || n <= intervals; ++n) {
        if (n) {
            const timespec pause{static_cast<time_t>(seconds), 0};
            while (nanosleep(&pause, nullptr) != 0 && errno == EINTR) {
            }
        }
        auto *buffer = static_cast<std::uint8_t *>(c.facts.allocate(count * entrySizeMax));
        const std::uint64_t then = at;
        if (!c.answered(c.call(k.operation, [&] { return k.fetch(buffer, count); })))
            return;
        at = now();
        std::uint64_t values[TARVISH_BATCH_MAX];
        std::uint32_t numbers[TARVISH_BATCH_MAX];
        for (std::size_t i = 0; i < shown; ++i)
            layout.decode(buffer + i * layout.entrySize, i, numbers[i], values[i]);
        if (n) {
            const std::uint64_t elapsed = at - then; // nanoseconds
            c.facts.jsonOnly("kind", c.op.words[1]);
            c.facts.milli("seconds", elapsed / 1000000u);
            c.facts.open("entries", Kind::Table, untitled);
            for (std::size_t i = 0; i < shown; ++i) {
                const std::uint64_t delta = values[i] >= before[i] ? values[i] - before[i] : values[i];
                const profile::Counter *named = layout.counter(numbers[i]);
                c.facts.open(nullptr, Kind::Record);
                c.facts.number("counter", numbers[i]);
                c.facts.text("name", named ? named->name.bytes.data() : "");
                c.facts.number("value", values[i]);
                c.facts.number("delta", delta);
                // Per second, in thousandths; elapsed is never below the pause.
                c.facts.milli("rate", static_cast<std::uint64_t>(static_cast<double>(delta) * 1e12 / static_cast<double>(elapsed)));
                c.facts.close();
            }
            c.facts.close();
            if (!c.emit())
                return;
        } else {
            c.facts.reset();
        }
        for (std::size_t i = 0; i < shown; ++i)
            before[i] = values[i];
    }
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
    if (c[3].given && !c[2].given) {
        c.bad(3).put("counts the intervals of --watch, which is not given");
        return;
    }
    if (c[2].given && !layout) {
        Sink &m = c.bad(2);
        m.put("deltas need the entries decoded: a profile that has ");
        m.put(kind);
        m.put(" statistics (--profile), and no --entry-size");
        return;
    }
    if (c[2].given) {
        watch(c, k, *layout, count);
        return;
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
