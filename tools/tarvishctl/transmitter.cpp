// Transmitter: power, laser and silence, set only.
#include <cstring>

#include "families.hpp"

namespace tarvishctl {

void txPower(Command &c)
{
    const auto selector = static_cast<std::uint8_t>(c[0].u);
    const auto power = static_cast<std::uint16_t>(c[1].u);
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlSetTxPower, selector, power)))
        return;
    c.facts.number("selector", selector);
    c.facts.number("power", power);
}

// Laser and silence take one byte each, sent as 1 for on and 0 for off.
void txSwitch(Command &c)
{
    const auto selector = static_cast<std::uint8_t>(c[0].u);
    const auto on = static_cast<std::uint8_t>(c[1].u);
    const bool laser = std::strcmp(c.op.words[1], "laser") == 0;
    const Call call = laser ? TARVISHCTL_CALL(c, eponStack_CtlSetLaserEnable, selector, on)
                            : TARVISHCTL_CALL(c, eponStack_CtlSetSilence, selector, on);
    if (!c.answered(call))
        return;
    c.facts.number("selector", selector);
    c.facts.flag(c.op.words[1], on != 0, "on", "off");
}

} // namespace tarvishctl
