// CTC extensions: alarm states and thresholds in batches of up to 99 alarm
// ids; the performance statistics' period, fetches and clear.
#include "families.hpp"

namespace tarvishctl {
namespace {

using AlarmId = std::uint16_t;

template <class T>
T *room(Command &c, std::size_t n)
{
    return static_cast<T *>(c.facts.allocate(n * sizeof(T)));
}

void stateFacts(Facts &f, const AlarmId *ids, const std::uint8_t *states, std::size_t n)
{
    f.open("alarms", Kind::Table, untitled);
    for (std::size_t i = 0; i < n; ++i) {
        f.open(nullptr, Kind::Record);
        f.number("id", ids[i]);
        f.number("state", states[i]);
        f.close();
    }
    f.close();
}

// Two 32-bit words per id: from two arrays, or interleaved in one (`second` null).
void pairFacts(Facts &f, const char *key, const char *label, const void *ids, int idWidth,
               const std::uint32_t *words, const std::uint32_t *second, std::size_t n)
{
    f.open(key, Kind::Table, label);
    for (std::size_t i = 0; i < n; ++i) {
        f.open(nullptr, Kind::Record);
        f.number("id", idWidth == 2 ? static_cast<const AlarmId *>(ids)[i] : static_cast<const std::uint8_t *>(ids)[i]);
        f.number("first", second ? words[i] : words[2 * i]);
        f.number("second", second ? second[i] : words[2 * i + 1]);
        f.close();
    }
    f.close();
}

} // namespace

void alarmStateGet(Command &c)
{
    const auto *ids = static_cast<const AlarmId *>(c[0].items[0]);
    const auto n = static_cast<std::uint8_t>(c[0].count);
    auto *states = room<std::uint8_t>(c, n);
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgCtcAlarmState, EPON_OP_GET, ids, n, states)))
        stateFacts(c.facts, ids, states, n);
}

void alarmStateSet(Command &c)
{
    const auto *ids = static_cast<const AlarmId *>(c[0].items[0]);
    const auto n = static_cast<std::uint8_t>(c[0].count);
    auto *states = room<std::uint8_t>(c, n);
    __builtin_memcpy(states, c[0].items[1], n);
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgCtcAlarmState, EPON_OP_SET, ids, n, states)))
        stateFacts(c.facts, ids, static_cast<const std::uint8_t *>(c[0].items[1]), n);
}

void thresholdGet(Command &c)
{
    const auto *ids = static_cast<const AlarmId *>(c[0].items[0]);
    const auto n = static_cast<std::uint8_t>(c[0].count);
    auto *first = room<std::uint32_t>(c, n);
    auto *second = room<std::uint32_t>(c, n);
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgCtcAlarmThreshold, EPON_OP_GET, ids, n, first, second)))
        pairFacts(c.facts, "alarms", untitled, c[0].items[0], 2, first,
                  second, n);
}

void thresholdSet(Command &c)
{
    const auto *ids = static_cast<const AlarmId *>(c[0].items[0]);
    const auto n = static_cast<std::uint8_t>(c[0].count);
    auto *first = room<std::uint32_t>(c, n);
    auto *second = room<std::uint32_t>(c, n);
    __builtin_memcpy(first, c[0].items[1], n * sizeof *first);
    __builtin_memcpy(second, c[0].items[2], n * sizeof *second);
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgCtcAlarmThreshold, EPON_OP_SET, ids, n, first, second)))
        pairFacts(c.facts, "alarms", untitled, c[0].items[0], 2,
                  static_cast<const std::uint32_t *>(c[0].items[1]),
                  static_cast<const std::uint32_t *>(c[0].items[2]), n);
}

Call getPeriod(Command &c, Period &p)
{
    return TARVISHCTL_CALL(c, eponStack_CtlCfgCtcStatsPeriod, EPON_OP_GET, &p.enabled, &p.period);
}

void periodFacts(Facts &f, const Period &p)
{
    f.flag("enabled", p.enabled != 0, "yes", "no");
    f.number("period", p.period);
}

void periodGet(Command &c)
{
    Period p{};
    if (c.answered(getPeriod(c, p)))
        periodFacts(c.facts, p);
}

// `set 0` sends the same as `set off`.
void periodSet(Command &c)
{
    const auto value = static_cast<std::uint32_t>(c[0].u);
    Period sent{static_cast<std::uint8_t>(value != 0), value};
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgCtcStatsPeriod, EPON_OP_SET, &sent.enabled, &sent.period)))
        periodFacts(c.facts, {static_cast<std::uint8_t>(value != 0), value});
}

void ctcStats(Command &c)
{
    const auto selector = static_cast<std::uint8_t>(c[0].u);
    const auto *ids = static_cast<const std::uint8_t *>(c[1].items[0]);
    const auto n = static_cast<std::uint8_t>(c[1].count);
    auto *values = room<std::uint32_t>(c, 2u * n);
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlGetCtcStats, selector, ids, n, values)))
        return;
    c.facts.number("selector", selector);
    pairFacts(c.facts, "counters", nullptr, ids, 1, values, nullptr, n);
}

void ctcClear(Command &c)
{
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlClearCtcStats)))
        c.facts.headline = "CTC statistics cleared";
}

} // namespace tarvishctl
