// Each family's commands, one small function per row of the table, and the
// gets that `status` shares with them.
#ifndef TARVISHCTL_FAMILIES_HPP
#define TARVISHCTL_FAMILIES_HPP

#include <cstdint>

#include "operations.hpp"

namespace tarvishctl {

void status(Command &);
/* Pers block */
void persShow(Command &);
void persGet(Command &);
void persSet(Command &);
void persLoad(Command &);
/* Scalar settings */
void debugGet(Command &);
void debugSet(Command &);
void byteGet(Command &);
void byteSet(Command &);
void fecGet(Command &);
void fecSet(Command &);
void protectGet(Command &);
void protectSet(Command &);
void holdoverGet(Command &);
void holdoverSet(Command &);
void losGet(Command &);
void losSet(Command &);
void l2StateGet(Command &);
void l2StateSet(Command &);
/* Link status */
void linkLlid(Command &);
void linkMpcp(Command &);
/* Registers */
void regRead(Command &);
void regWrite(Command &);
/* Statistics */
void statsFetch(Command &);
void statsDump(Command &);
void statsGather(Command &);
/* CTC alarms and performance statistics */
void alarmStateGet(Command &);
void alarmStateSet(Command &);
void thresholdGet(Command &);
void thresholdSet(Command &);
void periodGet(Command &);
void periodSet(Command &);
void ctcStats(Command &);
void ctcClear(Command &);
/* Queues and burst capacities */
void queueGet(Command &);
void queueSet(Command &);
void burstGet(Command &);
void burstSet(Command &);
/* Shapers */
void shaperAdd(Command &);
void shaperShow(Command &);
void shaperDel(Command &);
/* Transmitter */
void txPower(Command &);
void txSwitch(Command &);
/* Keys */
void keyInuse(Command &);
void keyMode(Command &);
void keyData(Command &);
/* Statistics of kind 1..3, COUNT entries into `buffer` (room for 256 bytes each). */
Call fetchKind(Command &c, std::uint8_t kind, std::uint8_t count, void *buffer);
/* Metrics: every statistic, in Prometheus's text format for people */
void metrics(Command &);
void metricsText(const Facts &facts, Sink &out);
/* Channel and diagnostics */
void pid(Command &);
void hexdump(Command &);

/* What status shows, each asked and named where its family is. */
void llidFact(Facts &f, std::uint16_t llid);
void mpcpFact(Command &c, std::uint8_t status);
// The Pers block's named fields into the open record.
void persFields(Facts &f, const std::uint8_t *block);
struct Holdover {
    std::uint16_t value16;
    std::uint8_t value8;
};
Call getHoldover(Command &c, Holdover &h);
void holdoverFacts(Facts &f, const Holdover &h);
struct Period {
    std::uint8_t enabled;
    std::uint32_t period;
};
Call getPeriod(Command &c, Period &p);
void periodFacts(Facts &f, const Period &p);

} // namespace tarvishctl

#endif
