// Link status: LLID and MPCP status of one link.
#include "families.hpp"

namespace tarvishctl {

// The call's outcome and the value travel together in the Answer, so a caller can tell a real LLID
// from a failed read.
Answer<std::uint16_t> getLlid(std::uint8_t link)
{
    Answer<std::uint16_t> a;
    a.call = TARVISHCTL_CALL(eponStack_CtlGetLLID, link, &a.value);
    return a;
}

Answer<std::uint8_t> getMpcp(std::uint8_t link)
{
    Answer<std::uint8_t> a;
    a.call = TARVISHCTL_CALL(eponStack_CtlGetLinkMpcpStatus, link, &a.value);
    return a;
}

// Four hexadecimal digits cover the full 16 bits.
Value llidValue(std::uint16_t llid)
{
    return Value::hex(llid, 4);
}

void addLinks(Cli &cli, Node &link)
{
    // A reference, not a copy: run() loads the profile into this driver after the commands are
    // registered, and the mpcp plan has to see the loaded names.
    const Driver &driver = cli.driver();
    Node &llid = cli.leaf(link, "llid", "The LLID of LINK");
    const std::string &llidLink = cli.arg(llid, "LINK", "link number, 8 bits");
    cli.plan(llid, [&] {
        const auto n = parse::unsignedOf<Param<eponStack_CtlGetLLID, 0>>(llidLink, "LINK");
        return Plan{[n] {
            const auto a = getLlid(n);
            return reportOf(a.call, Facts().add("link", Value::number(n)).add("llid", llidValue(a.value)));
        }};
    });

    Node &mpcp = cli.leaf(link, "mpcp", "The MPCP status of LINK, named as the profile names it");
    const std::string &mpcpLink = cli.arg(mpcp, "LINK", "link number, 8 bits");
    cli.plan(mpcp, [&] {
        const auto n = parse::unsignedOf<Param<eponStack_CtlGetLinkMpcpStatus, 0>>(mpcpLink, "LINK");
        // The link number is copied, but the driver is still held by reference, so cli must
        // outlive the plan.
        return Plan{[n, &driver] {
            const auto a = getMpcp(n);
            return reportOf(a.call, Facts().add("link", Value::number(n)).add("mpcp", driver.mpcp(a.value)));
        }};
    });
}

} // namespace tarvishctl
