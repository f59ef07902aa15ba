/* The public header must stand alone in a pedantic C99 unit. */
#include "tarvish.h"

int header_c99_uses(void)
{
    EponStackParam param = {0, EPON_OP_GET, {0}};
    return param.op + EPON_CMD_LASER_ENABLE + TARVISH_LOG_LEVEL_MAX;
}
