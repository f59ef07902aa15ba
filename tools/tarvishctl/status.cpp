// One screen of the stack's state; an item the driver refuses shows as
// refused in its place and the screen goes on.
#include "families.hpp"

namespace tarvishctl {

void status(Command &c)
{
    // Link numbers are 8 bits; how many the driver has is its own.
    constexpr unsigned linksMax = 256;
    unsigned links = c.names.links() < linksMax ? c.names.links() : linksMax;
    if (c[0].given)
        links = static_cast<unsigned>(c[0].u);
    else if (!links)
        c.facts.headline = "links: link 0 alone; how many there are is the driver's (--links=N, --profile)";
    const unsigned count = links ? links : 1;

    Facts &f = c.facts;
    f.open("links", Kind::Table, "Links");
    for (unsigned n = 0; n < count; ++n) {
        const auto link = static_cast<std::uint8_t>(n);
        std::uint16_t llid = 0;
        std::uint8_t mpcp = 0;
        std::uint8_t fec[3] = {link, 0, 0};
        const Call llidCall = TARVISHCTL_CALL(c, eponStack_CtlGetLLID, link, &llid);
        const Call mpcpCall = TARVISHCTL_CALL(c, eponStack_CtlGetLinkMpcpStatus, link, &mpcp);
        const Call fecCall = TARVISHCTL_CALL(c, eponStack_CtlCfgFec, EPON_OP_GET, fec);
        f.open(nullptr, Kind::Record);
        f.number("link", link);
        if (c.cell(llidCall, "llid"))
            llidFact(f, llid);
        if (c.cell(mpcpCall, "mpcp"))
            mpcpFact(c, mpcp);
        if (c.cell(fecCall, "fec_upstream", "fec up"))
            f.number("fec_upstream", fec[1], "fec up");
        if (c.cell(fecCall, "fec_downstream", "fec down"))
            f.number("fec_downstream", fec[2], "fec down");
        f.close();
    }
    f.close();

    auto *pers = static_cast<std::uint8_t *>(f.allocate(TARVISH_PERS_BLOCK_SIZE));
    if (c.cell(TARVISHCTL_CALL(c, eponStack_CtlCfgPers, EPON_OP_GET, pers), "pers", "Pers block")) {
        f.open("pers", Kind::Record, "Pers block");
        persFields(f, pers);
        f.close();
    }
    Holdover h{};
    if (c.cell(getHoldover(c, h), "holdover", "Holdover")) {
        f.open("holdover", Kind::Inline, "Holdover");
        holdoverFacts(f, h);
        f.close();
    }
    Period p{};
    if (c.cell(getPeriod(c, p), "ctc_stats_period", "CTC statistics period")) {
        f.open("ctc_stats_period", Kind::Inline, "CTC statistics period");
        periodFacts(f, p);
        f.close();
    }
}

} // namespace tarvishctl
