// One screen of the stack's state; an item the driver refuses shows as
// refused in its place and the screen goes on.
#include <algorithm>

#include "families.hpp"

namespace tarvishctl {

void addStatus(Cli &cli)
{
    Node &status = cli.leaf(
        cli.root(), "status", "Links, Pers block, FEC, holdover and the CTC statistics period on one screen");
    const std::string &linksText = cli.option(status, "--links", "N",
                                              "show links 0..N-1 (N 1..256); default: as many as the profile "
                                              "gives, else link 0 alone");
    const Driver &driver = cli.driver();
    cli.plan(status, [&] {
        // Link numbers are 8 bits; how many the driver has is its own.
        constexpr unsigned linksMax = 256;
        // A result of 0 means the profile gives no number. The cap keeps the highest link at 255,
        // the last that 8 bits can hold.
        unsigned links = std::min(driver.links(), linksMax);
        std::string note;
        // The option wins over the profile, and the note appears only when neither of them gave a
        // number.
        if (!linksText.empty())
            links = static_cast<unsigned>(parse::unsignedIn(linksText, "--links", 1, linksMax));
        else if (!links)
            note = "links: link 0 alone; how many there are is the driver's (--links=N, --profile)";
        const unsigned count = links ? links : 1;
        return Plan{[count, note, &driver] {
            std::vector<Facts> rows;
            // The counter is wider than a link number on purpose: with a count of 256, an 8-bit
            // counter would go from 255 back to 0 and the loop would not end.
            for (unsigned n = 0; n < count; ++n) {
                const auto link = static_cast<std::uint8_t>(n);
                // Each answer carries its own call, so cellOf can put a refusal in that one cell
                // while the rest of the row keeps its values.
                const auto llid = getLlid(link);
                const auto mpcp = getMpcp(link);
                // One get fills both FEC columns, so a refusal shows in both.
                const auto fec = getFec(link);
                rows.push_back(
                    Facts()
                        .add("link", Value::number(link))
                        .add("llid", cellOf(llid.call, llidValue(llid.value)))
                        .add("mpcp", cellOf(mpcp.call, driver.mpcp(mpcp.value)))
                        .add("fec_upstream", cellOf(fec.call, Value::number(fec.value.upstream)), "fec up")
                        .add("fec_downstream", cellOf(fec.call, Value::number(fec.value.downstream)),
                             "fec down"));
            }
            // These three belong to the whole stack, not to a link, and are asked for once, after
            // the links.
            const auto pers = getPers();
            const auto holdover = getHoldover();
            const auto period = getPeriod();

            Facts f;
            f.headline = note;
            f.add("links", Value::table(std::move(rows)), "Links");
            f.add("pers", cellOf(pers.call, Value::record(persFields(pers.value))), "Pers block");
            f.add("holdover", cellOf(holdover.call, Value::inlineRecord(holdoverFacts(holdover.value))),
                  "Holdover");
            f.add("ctc_stats_period", cellOf(period.call, Value::inlineRecord(periodFacts(period.value))),
                  "CTC statistics period");
            // The report is made from the facts directly, without reportOf, since no single call
            // here may replace the whole screen with its failure.
            return Report(std::move(f));
        }};
    });
}

} // namespace tarvishctl
