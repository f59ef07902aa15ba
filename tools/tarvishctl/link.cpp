// Link status: LLID and MPCP state of one link.
#include "families.hpp"
#include "onu.hpp"

namespace tarvishctl {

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

Value llidValue(std::uint16_t llid)
{
    return Value::hex(llid, 4);
}

// The states the simulated driver answers; a real one's other values show bare.
Value mpcpValue(std::uint8_t status)
{
    switch (status) {
    case sim::mpcpDeregistered: return Value::number(status).named("deregistered");
    case sim::mpcpRegistering: return Value::number(status).named("registering");
    case sim::mpcpRegistered: return Value::number(status).named("registered");
    default: return Value::number(status);
    }
}

void addLinks(Cli &cli, CLI::App &link)
{
    CLI::App &llid = cli.leaf(link, "llid", "The LLID of LINK (0xffff while it is deregistered)");
    const std::string &llidLink = cli.arg(llid, "LINK", "link number, 8 bits");
    cli.plan(llid, [&] {
        const auto n = parse::unsignedOf<Param<eponStack_CtlGetLLID, 0>>(llidLink, "LINK");
        return Plan{[n](Session &) {
            const auto a = getLlid(n);
            return reportOf(a.call, Facts().add("link", Value::number(n)).add("llid", llidValue(a.value)));
        }};
    });

    CLI::App &mpcp = cli.leaf(link, "mpcp", "The MPCP state of LINK");
    const std::string &mpcpLink = cli.arg(mpcp, "LINK", "link number, 8 bits");
    cli.plan(mpcp, [&] {
        const auto n = parse::unsignedOf<Param<eponStack_CtlGetLinkMpcpStatus, 0>>(mpcpLink, "LINK");
        return Plan{[n](Session &) {
            const auto a = getMpcp(n);
            return reportOf(a.call, Facts().add("link", Value::number(n)).add("mpcp", mpcpValue(a.value)));
        }};
    });
}

} // namespace tarvishctl
