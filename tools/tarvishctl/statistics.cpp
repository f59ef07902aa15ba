// Statistics: PON, link and LIF fetches, the dump and the gathering.
#include <algorithm>
#include <cstring>

#include "commands.hpp"
#include "tool.hpp"

namespace tarvishctl {
namespace {

// The three fetches differ in their kind alone.
struct Kind {
    EponStatsKind kind;
    const char *name, *help;
    int (*fetch)(void *, std::uint8_t);
    const char *operation;
};
constexpr Kind kinds[] = {
    {EPON_STATS_PON, "pon", "PON statistics", eponStack_CtlPonStatsGet, "eponStack_CtlPonStatsGet"},
    {EPON_STATS_LINK, "link", "Link statistics", eponStack_CtlLinkStatsGet, "eponStack_CtlLinkStatsGet"},
    {EPON_STATS_LIF, "lif", "LIF statistics", eponStack_CtlLifStatsGet, "eponStack_CtlLifStatsGet"},
};

constexpr std::uint64_t entrySizeMax = 256;

const protocol::Field &entryField(std::string_view name)
{
    return protocol::field(EPON_CMD_STATS, "", name);
}

// Entries as the simulated driver lays them out: counter number, high and
// low word. It writes one per counter of the kind, so no more are shown.
Facts decoded(const Kind &k, const std::vector<std::uint8_t> &buffer, std::size_t count)
{
    const protocol::StatsKind *table = protocol::statsKind(static_cast<std::uint8_t>(k.kind));
    const std::size_t shown = std::min(count, table ? table->counters.size() : 0);
    std::vector<Facts> rows;
    for (std::size_t i = 0; i < shown; ++i) {
        const std::uint8_t *e = buffer.data() + i * protocol::statsEntrySize;
        const std::uint32_t counter = protocol::getField(e, entryField("counter"));
        const std::uint64_t value =
            std::uint64_t{protocol::getField(e, entryField("high"))} << 32 | protocol::getField(e, entryField("low"));
        const std::string name =
            counter < table->counters.size() ? std::string(table->counters[counter].name) : "";
        rows.push_back(Facts()
                           .add("counter", Value::number(counter))
                           .add("name", Value::text(name))
                           .add("value", Value::number(value)));
    }
    return Facts()
        .jsonOnly("kind", Value::text(k.name))
        .add("entries", Value::table(std::move(rows)), std::string(untitled));
}

// Any driver's entries, as 32-bit words in host order.
Facts words(const Kind &k, const std::vector<std::uint8_t> &buffer, std::size_t count, std::size_t size)
{
    std::vector<Facts> rows;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<Value> w;
        for (std::size_t at = 0; at < size; at += 4) {
            std::uint32_t v;
            std::memcpy(&v, buffer.data() + i * size + at, sizeof v);
            w.push_back(Value::hex(v, 8));
        }
        rows.push_back(Facts().add("entry", Value::number(i)).add("words", Value::list(std::move(w))));
    }
    return Facts()
        .jsonOnly("kind", Value::text(k.name))
        .jsonOnly("entry_size", Value::number(size))
        .add("entries", Value::table(std::move(rows)), std::string(untitled));
}

} // namespace

void addStatistics(Cli &cli, CLI::App &stats)
{
    for (const Kind &k : kinds) {
        CLI::App &fetch = cli.leaf(stats, k.name, std::string(k.help) + ": the first COUNT counters");
        const std::string &count = cli.optionalArg(fetch, "COUNT", "1..99, default 1");
        const std::string &entrySize = cli.option(fetch, "--entry-size", "BYTES",
                                                  "show COUNT entries of BYTES (a multiple of 4, at most "
                                                  "256) as hex words, for a driver whose entries differ");
        cli.plan(fetch, [&k, &count, &entrySize] {
            const auto n =
                count.empty()
                    ? std::uint8_t{1}
                    : static_cast<std::uint8_t>(parse::unsignedIn(count, "COUNT", 1, TARVISH_BATCH_MAX));
            std::size_t size = 0;
            if (!entrySize.empty()) {
                size =
                    static_cast<std::size_t>(parse::unsignedIn(entrySize, "--entry-size", 4, entrySizeMax));
                if (size % 4)
                    throw BadInput("--entry-size: " + entrySize + " is not a multiple of 4");
            }
            return Plan{[&k, n, size](Session &) {
                std::vector<std::uint8_t> buffer(n * (size ? size : protocol::statsEntrySize));
                const Call c = invoke(k.operation, [&] { return k.fetch(buffer.data(), n); });
                return reportOf(c, size ? words(k, buffer, n, size) : decoded(k, buffer, n));
            }};
        });
    }

    struct Request {
        const char *name, *help, *headline;
        int (*fn)(std::uint8_t);
        const char *operation;
    };
    static constexpr Request requests[] = {
        {"dump", "Ask the driver to dump its statistics (where to is the driver's)",
         "statistics dump requested", eponStack_DumpStats, "eponStack_DumpStats"},
        {"gather", "Pass SELECTOR to the driver's statistics gathering", "statistics gathered",
         eponStack_StatsGather, "eponStack_StatsGather"},
    };
    for (const Request &r : requests) {
        CLI::App &app = cli.leaf(stats, r.name, r.help);
        const std::string &selector = cli.arg(app, "SELECTOR", "8 bits");
        cli.plan(app, [&r, &selector] {
            const auto s = parse::unsignedOf<std::uint8_t>(selector, "SELECTOR");
            return Plan{[&r, s](Session &) {
                Facts f;
                f.headline = r.headline;
                const Call c = invoke(r.operation, [&] { return r.fn(s); });
                return reportOf(c, f.add("selector", Value::number(s)));
            }};
        });
    }
}

} // namespace tarvishctl
