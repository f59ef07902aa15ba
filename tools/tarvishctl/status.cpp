// One screen of the stack's state; an item the driver refuses shows as
// refused in its place and the screen goes on.
#include "families.hpp"
#include "onu.hpp"

namespace tarvishctl {

void addStatus(Cli &cli)
{
    CLI::App &status = cli.leaf(
        cli.root(), "status", "Links, Pers block, FEC, holdover and the CTC statistics period on one screen");
    cli.plan(status, [] {
        return Plan{[](Session &) {
            std::vector<Facts> links;
            for (std::uint8_t link = 0; link < sim::linkCount; ++link) {
                const auto llid = getLlid(link);
                const auto mpcp = getMpcp(link);
                const auto fec = getFec(link);
                links.push_back(
                    Facts()
                        .add("link", Value::number(link))
                        .add("llid", cellOf(llid.call, llidValue(llid.value)))
                        .add("mpcp", cellOf(mpcp.call, mpcpValue(mpcp.value)))
                        .add("fec_upstream", cellOf(fec.call, Value::number(fec.value.upstream)), "fec up")
                        .add("fec_downstream", cellOf(fec.call, Value::number(fec.value.downstream)),
                             "fec down"));
            }
            const auto pers = getPers();
            const auto holdover = getHoldover();
            const auto period = getPeriod();

            Facts f;
            f.add("links", Value::table(std::move(links)), "Links");
            f.add("pers", cellOf(pers.call, Value::record(persFields(pers.value))), "Pers block");
            f.add("holdover", cellOf(holdover.call, Value::inlineRecord(holdoverFacts(holdover.value))),
                  "Holdover");
            f.add("ctc_stats_period", cellOf(period.call, Value::inlineRecord(periodFacts(period.value))),
                  "CTC statistics period");
            return Report(std::move(f));
        }};
    });
}

} // namespace tarvishctl
