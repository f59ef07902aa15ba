// Link status: LLID and MPCP status of one link.
#include "families.hpp"

namespace tarvishctl {

void llidFact(Facts &f, std::uint16_t llid)
{
    f.hex("llid", llid, 4);
}

void mpcpFact(Command &c, std::uint8_t status)
{
    c.facts.number("mpcp", status).name = c.names.mpcp(status);
}

void linkLlid(Command &c)
{
    const auto link = static_cast<std::uint8_t>(c[0].u);
    std::uint16_t llid = 0;
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlGetLLID, link, &llid)))
        return;
    c.facts.number("link", link);
    llidFact(c.facts, llid);
}

void linkMpcp(Command &c)
{
    const auto link = static_cast<std::uint8_t>(c[0].u);
    std::uint8_t status = 0;
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlGetLinkMpcpStatus, link, &status)))
        return;
    c.facts.number("link", link);
    mpcpFact(c, status);
}

} // namespace tarvishctl
