// The benchmarked operations, shared by the library and simulator benchmarks:
// each call through the library and packed by hand, with the caller's
// arguments and the variables its answers land in.
#ifndef TARVISH_BENCH_OPERATIONS_HPP
#define TARVISH_BENCH_OPERATIONS_HPP

#include <cstddef>
#include <cstdint>

#include "hand_packed.h"
#include "tarvish.h"

namespace bench {

inline constexpr std::size_t batch = TARVISH_BATCH_MAX;
inline constexpr std::size_t burstCaps = 8;

struct Caller {
    std::uint32_t registers[batch];
    std::uint32_t firstThresholds[batch];
    std::uint32_t secondThresholds[batch];
    std::uint32_t stats[2 * batch];
    std::uint16_t alarmIds[batch];
    std::uint16_t caps[burstCaps];
    std::uint16_t llid;
    std::uint16_t holdover16;
    std::uint8_t holdover8;
    std::uint8_t capCount;
    std::uint8_t ponMac[6];
    std::uint8_t statIds[batch];

    bool operator==(const Caller &) const = default;
};

inline void fill(Caller &c)
{
    c = Caller{};
    for (std::size_t i = 0; i < batch; ++i) {
        c.registers[i] = 0x5a000000u + static_cast<std::uint32_t>(i);
        c.firstThresholds[i] = 0x01000000u + static_cast<std::uint32_t>(i);
        c.secondThresholds[i] = 0x02000000u + static_cast<std::uint32_t>(i);
        c.alarmIds[i] = static_cast<std::uint16_t>(0x0100 + i);
        c.statIds[i] = static_cast<std::uint8_t>(i + 1);
    }
    for (std::size_t i = 0; i < burstCaps; ++i)
        c.caps[i] = static_cast<std::uint16_t>(0x0a00 + i);
    c.capCount = burstCaps;
    c.holdover16 = 0x0203;
    c.holdover8 = 7;
    for (std::size_t i = 0; i < sizeof c.ponMac; ++i)
        c.ponMac[i] = static_cast<std::uint8_t>(0x10 + i);
}

using Call = int (*)(Caller &);

struct Operation {
    const char *name;
    std::size_t addressAt; // record offset of the buffer address; 0 when no buffer travels
    std::size_t packed;    // bytes of that buffer the call packs itself; 0 for the caller's own
    Call library;
    Call hand;
    unsigned exchanges;    // ioctls per call
    unsigned changes;      // of those, the ones that change the simulated ONU
};

inline constexpr std::int32_t pid = 0x12345678;
inline constexpr std::uint8_t link = 1;
inline constexpr std::uint8_t selector = 2;
inline constexpr std::uint32_t ponMacField = 11;     // 6 bytes at the odd offset 21
inline constexpr std::uint32_t firstRegister = 0x1abc; // 99 registers inside the simulated file
inline constexpr auto count = static_cast<std::uint8_t>(batch);

inline const Operation operations[] = {
    {"eponStack_CtlSetPid", 0, 0,
     [](Caller &) { return eponStack_CtlSetPid(pid); },
     [](Caller &) { return hand_CtlSetPid(pid); }, 1, 1},
    {"eponStack_CtlGetLLID", 0, 0,
     [](Caller &c) { return eponStack_CtlGetLLID(link, &c.llid); },
     [](Caller &c) { return hand_CtlGetLLID(link, &c.llid); }, 1, 0},
    {"eponStack_CtlCfgHoldover", 0, 0,
     [](Caller &c) { return eponStack_CtlCfgHoldover(EPON_OP_SET, &c.holdover16, &c.holdover8); },
     [](Caller &c) { return hand_CtlCfgHoldover(EPON_OP_SET, &c.holdover16, &c.holdover8); }, 1, 1},
    // A get of the whole block, then a set of it.
    {"eponStack_CtlSetPersField", 2, TARVISH_PERS_BLOCK_SIZE,
     [](Caller &c) { return eponStack_CtlSetPersField(ponMacField, c.ponMac); },
     [](Caller &c) { return hand_CtlSetPersField(ponMacField, c.ponMac); }, 2, 1},
    {"eponStack_CtlCfgRegister/99", 7, 0,
     [](Caller &c) { return eponStack_CtlCfgRegister(EPON_OP_GET, firstRegister, count, c.registers); },
     [](Caller &c) { return hand_CtlCfgRegister(EPON_OP_GET, firstRegister, count, c.registers); }, 1, 0},
    {"eponStack_CtlCfgCtcAlarmThreshold/set/99", 3, 10 * (batch + 1),
     [](Caller &c) {
         return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, c.alarmIds, count, c.firstThresholds,
                                                  c.secondThresholds);
     },
     [](Caller &c) {
         return hand_CtlCfgCtcAlarmThreshold(EPON_OP_SET, c.alarmIds, count, c.firstThresholds,
                                             c.secondThresholds);
     }, 1, 1},
    {"eponStack_CtlCfgCtcAlarmThreshold/get/99", 3, 10 * (batch + 1),
     [](Caller &c) {
         return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, c.alarmIds, count, c.firstThresholds,
                                                  c.secondThresholds);
     },
     [](Caller &c) {
         return hand_CtlCfgCtcAlarmThreshold(EPON_OP_GET, c.alarmIds, count, c.firstThresholds,
                                             c.secondThresholds);
     }, 1, 0},
    // A fetch advances the counters it answers: a change of the ONU.
    {"eponStack_CtlGetCtcStats/99", 4, 10 * (batch + 1),
     [](Caller &c) { return eponStack_CtlGetCtcStats(selector, c.statIds, count, c.stats); },
     [](Caller &c) { return hand_CtlGetCtcStats(selector, c.statIds, count, c.stats); }, 1, 1},
    {"eponStack_CtCfgBurstCap/set/8", 4, 2 * burstCaps,
     [](Caller &c) { return eponStack_CtCfgBurstCap(EPON_OP_SET, selector, c.caps, &c.capCount); },
     [](Caller &c) { return hand_CtCfgBurstCap(EPON_OP_SET, selector, c.caps, &c.capCount); }, 1, 1},
};

} // namespace bench

#endif
