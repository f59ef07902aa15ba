/* A register get of one register into a value with a canary behind it: a
 * replay that wrote more than the one register the request asked for
 * would change the canary. */
#include <stdio.h>
#include <string.h>

#include "tarvish.h"

int main(void)
{
    struct {
        uint32_t value;
        char canary[64];
    } s;
    memset(s.canary, 'c', sizeof s.canary);
    s.value = 0;
    const int rc = eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 1, &s.value);
    size_t intact = 0;
    while (intact < sizeof s.canary && s.canary[intact] == 'c')
        ++intact;
    printf("rc=%d value=0x%08x canary=%s\n", rc, (unsigned)s.value, intact == sizeof s.canary ? "intact" : "changed");
    return 0;
}
