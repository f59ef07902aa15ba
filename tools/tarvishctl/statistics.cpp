// Statistics: PON, link and LIF fetches, decoded by the profile's layout;
// the dump and the gathering.
#include <algorithm>
#include <cstring>

#include "tool.hpp"

namespace tarvishctl {
namespace {

// The three fetches differ in their kind alone; a kind is named as profiles name it.
struct Kind {
    EponStatsKind kind;
    const char *help;
    // The function gets a buffer and a count of entries but no size in bytes, so the caller alone
    // must see to it that the buffer is large enough.
    int (*fetch)(void *, std::uint8_t);
    const char *operation;

    std::uint8_t number() const { return static_cast<std::uint8_t>(kind); }
    // Kinds count from 1 and the names from 0, so kind 1 takes name 0. A kind of 0 would wrap
    // round and index far outside the names.
    std::string name() const { return std::string(profile::kindNames[number() - 1u]); }
};
constexpr Kind kinds[] = {
    {EPON_STATS_PON, "PON statistics", eponStack_CtlPonStatsGet, "eponStack_CtlPonStatsGet"},
    {EPON_STATS_LINK, "Link statistics", eponStack_CtlLinkStatsGet, "eponStack_CtlLinkStatsGet"},
    {EPON_STATS_LIF, "LIF statistics", eponStack_CtlLifStatsGet, "eponStack_CtlLifStatsGet"},
};

// This is both the upper limit of --entry-size and the least room set aside for one entry, so the
// two cannot drift apart.
constexpr std::uint64_t entrySizeMax = 256;

// Entries as the profile lays out the kind's: one per counter it names, so
// no more are shown; a counter the profile does not name shows unnamed.
Facts decoded(const Kind &k, const profile::Stats &layout, const std::vector<std::uint8_t> &buffer,
              std::size_t count)
{
    // With 99 entries asked for and a layout of 40 counters, 40 rows are shown.
    const std::size_t shown = std::min<std::size_t>(count, layout.counterCount);
    std::vector<Facts> rows;
    for (std::size_t i = 0; i < shown; ++i) {
        std::uint32_t counter = 0;
        std::uint64_t value = 0;
        // Entries lie entrySize bytes apart. The index goes along with the bytes, and the
        // counter's number comes back from decode instead of being taken as i.
        layout.decode(buffer.data() + i * layout.entrySize, i, counter, value);
        const profile::Counter *c = layout.counter(counter);
        rows.push_back(Facts()
                           .add("counter", Value::number(counter))
                           .add("name", Value::text(c ? std::string(c->name.view()) : ""))
                           .add("value", Value::number(value)));
    }
    return Facts()
        .jsonOnly("kind", Value::text(k.name()))
        .add("entries", Value::table(std::move(rows)), std::string(untitled));
}

// Any driver's entries, as 32-bit words in host order.
Facts words(const Kind &k, const std::vector<std::uint8_t> &buffer, std::size_t count, std::size_t size)
{
    std::vector<Facts> rows;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<Value> w;
        // The size must be a multiple of 4, which the plan checks beforehand; otherwise the last
        // word would reach past its entry. A size of 12 gives offsets 0, 4 and 8, so three words.
        for (std::size_t at = 0; at < size; at += 4) {
            std::uint32_t v;
            // Copying the bytes avoids reading a 32-bit word through a pointer into a byte buffer,
            // where neither alignment nor type would be right.
            std::memcpy(&v, buffer.data() + i * size + at, sizeof v);
            w.push_back(Value::hex(v, 8));
        }
        rows.push_back(Facts().add("entry", Value::number(i)).add("words", Value::list(std::move(w))));
    }
    return Facts()
        .jsonOnly("kind", Value::text(k.name()))
        .jsonOnly("entry_size", Value::number(size))
        .add("entries", Value::table(std::move(rows)), std::string(untitled));
}

// Why the entries show undecoded, for people.
std::string undecoded(const Driver &driver)
{
    if (!driver.profile())
        return "layout: the driver's, unknown without a profile (--profile)";
    return "layout: the driver's, not in profile " + std::string(driver.profile()->name.view());
}

} // namespace

void addStatistics(Cli &cli, Node &stats)
{
    // Only the reference is taken here. The profile is loaded after the parse, so the driver may
    // be asked about layouts only inside the prepare lambda.
    const Driver &driver = cli.driver();
    for (const Kind &k : kinds) {
        Node &fetch = cli.leaf(stats, k.name(), std::string(k.help) + ": the first COUNT counters");
        const std::string &count = cli.optionalArg(fetch, "COUNT", "1..99, default 1");
        const std::string &entrySize = cli.option(fetch, "--entry-size", "BYTES",
                                                  "show COUNT entries of BYTES (a multiple of 4, at most "
                                                  "256) as hex words, undecoded; needed without a profile");
        // k lies in an array of static lifetime and the two strings in the Cli, so these
        // references still hold when the lambda runs, long after the loop has moved on.
        cli.plan(fetch, [&k, &count, &entrySize, &driver] {
            // The range check comes before the cast, so the narrowing loses nothing as long as
            // TARVISH_BATCH_MAX fits in 8 bits.
            const auto n =
                count.empty()
                    ? std::uint8_t{1}
                    : static_cast<std::uint8_t>(parse::unsignedIn(count, "COUNT", 1, TARVISH_BATCH_MAX));
            const profile::Stats *known = driver.stats(k.number());
            // An explicit --entry-size sets the profile's layout aside, so the entries come out as
            // raw words even where the profile could decode them.
            const profile::Stats *layout = entrySize.empty() ? known : nullptr;
            std::size_t size = layout ? layout->entrySize : 0;
            if (!entrySize.empty()) {
                size =
                    static_cast<std::size_t>(parse::unsignedIn(entrySize, "--entry-size", 4, entrySizeMax));
                if (size % 4)
                    throw BadInput("--entry-size: " + entrySize + " is not a multiple of 4");
            }
            // The size is still 0 when neither the option nor a profile gave one. Throwing here,
            // while the plan is being prepared, means that nothing has been sent yet.
            if (!size)
                throw BadInput("the size of an entry is the driver's: give --entry-size=BYTES, or a profile "
                               "that has " + k.name() + " statistics (--profile)");
            // The note depends on what the profile knows, not on how the entries are shown: with a
            // known layout and --entry-size the words appear without it.
            const std::string note = known ? "" : undecoded(driver);
            return Plan{[&k, n, size, layout, note] {
                // Room for COUNT entries of the largest size --entry-size can name: a size
                // that is wrong shows wrong words, never lets the driver write past the array.
                std::vector<std::uint8_t> buffer(n * std::max<std::size_t>(size, entrySizeMax));
                const Call c = invoke(k.operation, [&] { return k.fetch(buffer.data(), n); });
                // This runs after a failed call too, on whatever the buffer holds; reportOf then
                // discards the facts.
                Facts f = layout ? decoded(k, *layout, buffer, n) : words(k, buffer, n, size);
                f.headline = note;
                return reportOf(c, std::move(f));
            }};
        });
    }

    struct Request {
        const char *name, *help, *headline;
        int (*fn)(std::uint8_t);
        const char *operation;
    };
    // The plans keep references to these entries and run after this function has returned, so the
    // array has to be static.
    static constexpr Request requests[] = {
        {"dump", "Ask the driver to dump its statistics (where to is the driver's)",
         "statistics dump requested", eponStack_DumpStats, "eponStack_DumpStats"},
        {"gather", "Pass SELECTOR to the driver's statistics gathering", "statistics gathered",
         eponStack_StatsGather, "eponStack_StatsGather"},
    };
    for (const Request &r : requests) {
        Node &app = cli.leaf(stats, r.name, r.help);
        const std::string &selector = cli.arg(app, "SELECTOR", "8 bits");
        cli.plan(app, [&r, &selector] {
            const auto s = parse::unsignedOf<std::uint8_t>(selector, "SELECTOR");
            return Plan{[&r, s] {
                Facts f;
                f.headline = r.headline;
                const Call c = invoke(r.operation, [&] { return r.fn(s); });
                return reportOf(c, f.add("selector", Value::number(s)));
            }};
        });
    }
}

} // namespace tarvishctl
