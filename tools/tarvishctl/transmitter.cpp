// Transmitter: power, laser and silence, set only.
#include "tool.hpp"

namespace tarvishctl {

// Registers three leaf commands under the given node: one for power, and two built from a table.
// Each leaf works in two stages: its plan callback parses the argument text, then returns a Plan
// whose inner lambda makes the stack call and reports it. A parse that throws therefore leaves no
// Plan, and no call is made.
void addTransmitter(Cli &cli, Node &tx)
{
    Node &power = cli.leaf(tx, "power", "Set the transmit power");
    const std::string &powerSelector = cli.arg(power, "SELECTOR", "8 bits");
    const std::string &powerValue = cli.arg(power, "VALUE", "16 bits");
    cli.plan(power, [&] {
        const auto s = parse::unsignedOf<Param<eponStack_CtlSetTxPower, 0>>(powerSelector, "SELECTOR");
        const auto v = parse::unsignedOf<Param<eponStack_CtlSetTxPower, 1>>(powerValue, "VALUE");
        // Copies the parsed numbers, so the Plan does not depend on the callback's locals once it
        // returns.
        return Plan{[s, v] {
            const Call c = TARVISHCTL_CALL(eponStack_CtlSetTxPower, s, v);
            return reportOf(c, Facts().add("selector", Value::number(s)).add("power", Value::number(v)));
        }};
    });

    // Laser and silence take one byte each, sent as 1 for on and 0 for off.
    struct Switch {
        const char *name, *help;
        int (*fn)(std::uint8_t, std::uint8_t);
        const char *operation;
    };
    // Static because the lambdas below keep references to its rows, which must outlive this
    // function.
    static constexpr Switch switches[] = {
        {"laser", "Turn the laser on or off", eponStack_CtlSetLaserEnable, "eponStack_CtlSetLaserEnable"},
        {"silence", "Silence the transmitter, or let it speak again", eponStack_CtlSetSilence,
         "eponStack_CtlSetSilence"},
    };
    for (const Switch &sw : switches) {
        Node &app = cli.leaf(tx, sw.name, sw.help);
        const std::string &selector = cli.arg(app, "SELECTOR", "8 bits");
        const std::string &state = cli.arg(app, "on|off", "on sends 1, off sends 0");
        cli.plan(app, [&sw, &selector, &state] {
            const auto s = parse::unsignedOf<std::uint8_t>(selector, "SELECTOR");
            const bool on = parse::onOff(state, "on|off");
            return Plan{[&sw, s, on] {
                // A call through a pointer carries no function name, so the row supplies it; keep
                // `fn` and `operation` in step.
                const Call c = invoke(sw.operation, [&] { return sw.fn(s, on ? 1 : 0); });
                return reportOf(
                    c, Facts().add("selector", Value::number(s)).add(sw.name, Value::flag(on, "on", "off")));
            }};
        });
    }
}

} // namespace tarvishctl
