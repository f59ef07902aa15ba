/* The benchmarked exchanges packed by hand in plain C, as a caller without
 * the library would write them: the floor for the library's packing work.
 * Same arguments and results as the library's operations, minus the
 * argument tests and the error line, on the descriptor given here. */
#ifndef TARVISH_BENCH_HAND_PACKED_H
#define TARVISH_BENCH_HAND_PACKED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void hand_useDescriptor(int fd);

int hand_CtlSetPid(int32_t pid);
int hand_CtlGetLLID(uint8_t link, uint16_t *llid);
int hand_CtlCfgHoldover(uint8_t op, uint16_t *value16, uint8_t *value8);
int hand_CtlSetPersField(uint32_t index, const uint8_t *value);
int hand_CtlCfgRegister(uint8_t op, uint32_t regAddr, uint8_t count, uint32_t *regValues);
int hand_CtlCfgCtcAlarmThreshold(uint8_t op, const uint16_t *alarmIds, uint8_t count,
                                 uint32_t *firstThresholds, uint32_t *secondThresholds);
int hand_CtlGetCtcStats(uint8_t selector, const uint8_t *statIds, uint8_t count, uint32_t *values);
int hand_CtCfgBurstCap(uint8_t op, uint8_t selector, uint16_t *burstCaps, uint8_t *count);

#ifdef __cplusplus
}
#endif

#endif
