// Channel: registering a process id with the driver. (The channel itself
// is opened by main before any command runs.)
#include <unistd.h>

#include "tool.hpp"

namespace tarvishctl {

void addChannel(Cli &cli)
{
    Node &pid = cli.leaf(cli.root(), "pid", "Register a process id with the driver");
    const std::string &text =
        cli.optionalArg(pid, "PID", "signed 32 bits; default the tool's own process id");
    cli.plan(pid, [&] {
        using Pid = Param<eponStack_CtlSetPid, 0>;
        const Pid p = text.empty() ? static_cast<Pid>(::getpid()) : parse::signedOf<Pid>(text, "PID");
        return Plan{[p] {
            const Call c = TARVISHCTL_CALL(eponStack_CtlSetPid, p);
            return reportOf(c, Facts().add("pid", Value::signedNumber(p)));
        }};
    });
}

} // namespace tarvishctl
