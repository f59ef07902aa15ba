// The public header must stand alone in a pedantic C++11 unit.
#include "tarvish.h"

static_assert(sizeof(EponStackParam) == 14, "record size");

int header_cxx11_uses()
{
    EponStackParam param = {0, EPON_OP_SET, {0}};
    return param.op + EPON_CMD_PERS + TARVISH_LOG_LEVEL_MAX;
}
