// CTC performance statistics: the period, counter fetches and the clear.
#include "families.hpp"

namespace tarvishctl {
namespace {

using StatId = Param<eponStack_CtlGetCtcStats, 1>;
using PeriodValue = Param<eponStack_CtlCfgCtcStatsPeriod, 2>;

} // namespace

// Both variables start at 0, so a call that writes nothing yields a defined answer, disabled with
// period 0. The caller has to look at the call's result to tell that from a real one.
Answer<Period> getPeriod()
{
    Answer<Period> a;
    std::uint8_t enable = 0;
    PeriodValue period = 0;
    a.call = TARVISHCTL_CALL(eponStack_CtlCfgCtcStatsPeriod, EPON_OP_GET, &enable, &period);
    // Any nonzero byte from the driver counts as enabled.
    a.value = {enable != 0, period};
    return a;
}

Facts periodFacts(const Period &p)
{
    return Facts().add("enabled", Value::flag(p.enabled, "yes", "no")).add("period", Value::number(p.period));
}

void addCtcStats(Cli &cli, Node &ctc)
{
    Node &period = cli.group(ctc, "period", "The statistics period; 0 or off disables the statistics");
    Node &get = cli.leaf(period, "get", "Whether the statistics are enabled, and their period");
    cli.plan(get, [] {
        return Plan{[] {
            const auto p = getPeriod();
            return reportOf(p.call, periodFacts(p.value));
        }};
    });
    Node &set = cli.leaf(period, "set", "Enable the statistics with PERIOD, or disable them with off");
    const std::string &setPeriod = cli.arg(set, "PERIOD|off", "the period, 32 bits, or off");
    cli.plan(set, [&] {
        // The word off and a period of 0 become the same value, so 0 can serve as the mark for
        // disabled from here on.
        const PeriodValue value =
            setPeriod == "off" ? 0 : parse::unsignedOf<PeriodValue>(setPeriod, "PERIOD");
        return Plan{[value] {
            // The library wants a separate enable flag, derived here from the period: 300 sends 1
            // and 300, off sends 0 and 0.
            std::uint8_t enable = value != 0;
            PeriodValue sent = value;
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgCtcStatsPeriod, EPON_OP_SET, &enable, &sent);
            // Built from the captured value and not from enable and sent, which the call can
            // overwrite.
            return reportOf(c, periodFacts({value != 0, value}));
        }};
    });

    Node &stats = cli.leaf(ctc, "stats", "Fetch the counters ID... of SELECTOR, two 32-bit words each");
    const std::string &selector = cli.arg(stats, "SELECTOR", "8 bits");
    const std::vector<std::string> &statIds = cli.args(stats, "ID", "1..99 statistics ids, 8 bits each");
    cli.plan(stats, [&] {
        const auto s = parse::unsignedOf<Param<eponStack_CtlGetCtcStats, 0>>(selector, "SELECTOR");
        // Bounds the number of ids before the plan is made, since it is passed to the library in 8
        // bits.
        parse::batch(statIds.size(), 1, TARVISH_BATCH_MAX, "ID");
        std::vector<StatId> ids;
        for (const std::string &t : statIds)
            ids.push_back(parse::unsignedOf<StatId>(t, "ID"));
        return Plan{[s, ids] {
            // Two words for each id, side by side: three ids need six values, and the third (i =
            // 2) has its words at 4 and 5. This differs from the alarm thresholds, which use two
            // arrays.
            std::vector<std::uint32_t> values(2 * ids.size());
            const Call c = TARVISHCTL_CALL(eponStack_CtlGetCtcStats, s, ids.data(),
                                           static_cast<std::uint8_t>(ids.size()), values.data());
            std::vector<Facts> rows;
            for (std::size_t i = 0; i < ids.size(); ++i)
                rows.push_back(Facts()
                                   .add("id", Value::number(ids[i]))
                                   .add("first", Value::number(values[2 * i]))
                                   .add("second", Value::number(values[2 * i + 1])));
            // The selector applies to the whole fetch, so it stands once beside the table and not
            // in each row.
            return reportOf(
                c, Facts().add("selector", Value::number(s)).add("counters", Value::table(std::move(rows))));
        }};
    });

    Node &clear = cli.leaf(ctc, "clear", "Clear the CTC statistics");
    cli.plan(clear, [] {
        return Plan{[] {
            // The call returns no data, so the report carries a headline in place of named values.
            Facts f;
            f.headline = "CTC statistics cleared";
            return reportOf(TARVISHCTL_CALL(eponStack_CtlClearCtcStats), f);
        }};
    });
}

} // namespace tarvishctl
