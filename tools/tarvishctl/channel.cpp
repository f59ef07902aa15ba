// Channel: registering a process id with the driver. (The channel itself
// opens at a command's first call.)
#include <unistd.h>

#include "families.hpp"

namespace tarvishctl {

void pid(Command &c)
{
    const auto p = static_cast<std::int32_t>(c[0].given ? c[0].s : ::getpid());
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlSetPid, p)))
        c.facts.signedNumber("pid", p);
}

} // namespace tarvishctl
