// What tarvish.hpp adds to a call: each wrapped call in its error_code form
// and its throwing form beside the C call it wraps, as a C caller makes it
// (its result tested, failures handled out of line, the answer read from its
// variable), against a driver in this process that accepts every record at
// once, so that the library's own work is all there is to compare. Batches
// are the largest, 99 entries. That the forms send the C call's records is
// the tests' business (tests/cpp); here each variant is only checked to
// succeed before anything runs.
//
//   tarvish_cpp_bench [Google Benchmark's options]
//                     NAME/c, NAME/error_code and NAME/throwing per call
//   tarvish_cpp_bench --count=NAME/VARIANT [--iterations=N]
//                     N calls in tarvish_cpp_bench_counted, for callgrind
//                     (VARIANT: c, error_code or throwing), as tarvish_bench
//
// The forms' cost is held by their instruction counts (scripts/bench
// --instructions), which are exact; their times are a call's few cycles,
// within the machine's noise, and are printed, not held.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "device.hpp"
#include "tarvish.hpp"

namespace {

// The timed driver: accepts every record at once and writes nothing.
class Immediate : public preload::Driver {
public:
    int ioctl(int, unsigned long, void *, preload::IoctlBelow) override { return 0; }
};

// A statistics entry of some driver's layout; the call sees its size only.
struct Entry {
    std::uint8_t bytes[16];
};

constexpr std::size_t batch = tarvish::batch_max;

struct Caller {
    tarvish::pers_block block;
    std::array<std::uint8_t, 6> mac;
    std::array<std::uint8_t, 2> debug, l2;
    std::array<std::uint8_t, 3> fec;
    std::array<std::uint16_t, 2> los;
    std::uint8_t byte, enable, capCount, shaperId;
    std::uint16_t word, hold16;
    std::uint32_t reg, period;
    tarvish::holdover hold;
    tarvish::shaper shaper;
    std::array<std::uint32_t, batch> regs, first, second;
    std::array<Entry, batch> stats;
    std::array<std::uint16_t, batch> alarmIds;
    std::array<std::uint8_t, batch> states, statIds;
    std::array<std::uint32_t, 2 * batch> counters;
    std::array<std::uint8_t, 8> queueTable;
    std::array<std::uint16_t, tarvish::burst_cap_max> caps;
    tarvish::key_material key;
};

Caller c{};
std::error_code ec;
bool failed = false;

// The C caller's side of the convention: a test of every result, and
// whatever it does with a failure out of line.
__attribute__((cold, noinline)) void onFailure(int rc)
{
    std::fprintf(stderr, "tarvish_cpp_bench: a C call returned %d\n", rc);
    std::abort();
}

inline void checked(int rc)
{
    if (__builtin_expect(rc != 0, 0))
        onFailure(rc);
}

// What a caller does with an answer: reads it, from its own variable after
// a C call, from the returned value after a wrapped one, field by field into
// registers. Copying an aggregate whole instead would time how wide loads
// meet the narrower stores that just wrote it, on either side.
template <class T>
    requires std::is_arithmetic_v<T>
void read(const T &value)
{
    T v = value;
    asm volatile("" : : "r"(v));
}

// A range as far as it was answered: std::array, std::span, tarvish::burst_caps.
template <class R>
    requires requires(const R &r) { std::begin(r); }
void read(const R &range)
{
    for (const auto &value : range)
        read(value);
}

void read(const tarvish::holdover &h)
{
    read(h.value16);
    read(h.value8);
}

void read(const tarvish::shaper &s)
{
    read(s.first);
    read(s.second);
    read(s.third);
}

void read(const tarvish::ctc_stats_period &p)
{
    read(p.enable);
    read(p.period);
}

template <class... T>
void use(const T &...answers)
{
    (read(answers), ...);
}

// The C call's result, after its caller read the answer it asked for.
template <class... T>
int answered(int rc, const T &...answers)
{
    use(answers...);
    return rc;
}

// n calls of one variant.
using Loop = void (*)(long n);

struct Call {
    std::string name;
    Loop c, code, throwing;
};
std::vector<Call> calls;

// The three variants of one call: `cpp` is one lambda for both forms,
// taking the error_code or nothing. Each is run once before it is measured.
template <class C, class Cpp>
void add(const char *name, C cCall, Cpp cpp)
{
    const Call &call = calls.emplace_back(Call{name,
                                               [](long n) {
                                                   for (long i = 0; i < n; ++i)
                                                       checked(C{}());
                                               },
                                               [](long n) {
                                                   for (long i = 0; i < n; ++i)
                                                       Cpp{}(ec);
                                               },
                                               [](long n) {
                                                   for (long i = 0; i < n; ++i)
                                                       Cpp{}();
                                               }});
    for (const auto &[variant, loop] :
         {std::pair{"/c", call.c}, std::pair{"/error_code", call.code}, std::pair{"/throwing", call.throwing}})
        benchmark::RegisterBenchmark((call.name + variant).c_str(), [loop = loop](benchmark::State &state) {
            while (state.KeepRunningBatch(64))
                loop(64);
        });
    if (cCall() != 0) {
        std::fprintf(stderr, "tarvish_cpp_bench: %s: the C call failed\n", name);
        failed = true;
    }
    cpp(ec);
    if (ec) {
        std::fprintf(stderr, "tarvish_cpp_bench: %s: %s\n", name, ec.message().c_str());
        failed = true;
    }
    try {
        cpp();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarvish_cpp_bench: %s\n", e.what());
        failed = true;
    }
}

using tarvish::stats_kind;

void addAll()
{
    add("set_pid", [] { return eponStack_CtlSetPid(0x12345678); },
        [](auto &...e) { tarvish::set_pid(0x12345678, e...); });

    add("get_pers", [] { return eponStack_CtlCfgPers(EPON_OP_GET, c.block.data()); },
        [](auto &...e) { tarvish::get_pers(c.block, e...); });
    add("set_pers", [] { return eponStack_CtlCfgPers(EPON_OP_SET, c.block.data()); },
        [](auto &...e) { tarvish::set_pers(c.block, e...); });
    // A get of the whole block, then a set of it.
    add("set_pers_field", [] { return eponStack_CtlSetPersField(11, c.mac.data()); },
        [](auto &...e) { tarvish::set_pers_field(11, c.mac, e...); });
    add("load_pers", [] { return eponStack_CtlLoadPers(0); }, [](auto &...e) { tarvish::load_pers(0, e...); });

    add("set_debug", [] { return eponStack_CtlCfgDebug(EPON_OP_SET, c.debug.data()); },
        [](auto &...e) { tarvish::set_debug(c.debug, e...); });
    add("get_debug", [] { return answered(eponStack_CtlCfgDebug(EPON_OP_GET, c.debug.data()), c.debug); },
        [](auto &...e) { use(tarvish::get_debug(c.debug, e...)); });
    add("set_report", [] { return eponStack_CtlCfgReport(EPON_OP_SET, &c.byte); },
        [](auto &...e) { tarvish::set_report(c.byte, e...); });
    add("get_report", [] { return answered(eponStack_CtlCfgReport(EPON_OP_GET, &c.byte), c.byte); },
        [](auto &...e) { use(tarvish::get_report(e...)); });
    add("set_link_num", [] { return eponStack_CfgLinkNum(EPON_OP_SET, &c.byte); },
        [](auto &...e) { tarvish::set_link_num(c.byte, e...); });
    add("get_link_num", [] { return answered(eponStack_CfgLinkNum(EPON_OP_GET, &c.byte), c.byte); },
        [](auto &...e) { use(tarvish::get_link_num(e...)); });
    add("set_fec", [] { return eponStack_CtlCfgFec(EPON_OP_SET, c.fec.data()); },
        [](auto &...e) { tarvish::set_fec(c.fec, e...); });
    add("get_fec", [] { return answered(eponStack_CtlCfgFec(EPON_OP_GET, c.fec.data()), c.fec); },
        [](auto &...e) { use(tarvish::get_fec(c.fec[0], e...)); });
    add("set_protect_switch", [] { return eponStack_CtlCfgProtectSwitch(EPON_OP_SET, &c.word); },
        [](auto &...e) { tarvish::set_protect_switch(c.word, e...); });
    add("get_protect_switch", [] { return answered(eponStack_CtlCfgProtectSwitch(EPON_OP_GET, &c.word), c.word); },
        [](auto &...e) { use(tarvish::get_protect_switch(e...)); });
    add("set_holdover", [] { return eponStack_CtlCfgHoldover(EPON_OP_SET, &c.hold16, &c.byte); },
        [](auto &...e) { tarvish::set_holdover(c.hold16, c.byte, e...); });
    add("get_holdover",
        [] { return answered(eponStack_CtlCfgHoldover(EPON_OP_GET, &c.hold.value16, &c.hold.value8), c.hold); },
        [](auto &...e) { use(tarvish::get_holdover(e...)); });
    add("set_los_check_time",
        [] { return eponStack_CtlCfgLosCheckTime(EPON_OP_SET, reinterpret_cast<std::uint8_t *>(c.los.data())); },
        [](auto &...e) { tarvish::set_los_check_time(c.los, e...); });
    add("get_los_check_time",
        [] {
            return answered(eponStack_CtlCfgLosCheckTime(EPON_OP_GET, reinterpret_cast<std::uint8_t *>(c.los.data())),
                            c.los);
        },
        [](auto &...e) { use(tarvish::get_los_check_time(e...)); });
    add("set_l2_pon_state", [] { return eponStack_CfgL2PonState(EPON_OP_SET, c.l2.data()); },
        [](auto &...e) { tarvish::set_l2_pon_state(c.l2, e...); });
    add("get_l2_pon_state", [] { return answered(eponStack_CfgL2PonState(EPON_OP_GET, c.l2.data()), c.l2); },
        [](auto &...e) { use(tarvish::get_l2_pon_state(e...)); });

    add("set_register", [] { return eponStack_CtlCfgRegister(EPON_OP_SET, 0x1000, 1, &c.reg); },
        [](auto &...e) { tarvish::set_register(0x1000, c.reg, e...); });
    add("get_register", [] { return answered(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 1, &c.reg), c.reg); },
        [](auto &...e) { use(tarvish::get_register(0x1000, e...)); });
    add("set_registers/99", [] { return eponStack_CtlCfgRegister(EPON_OP_SET, 0x1000, batch, c.regs.data()); },
        [](auto &...e) { tarvish::set_registers(0x1000, c.regs, e...); });
    add("get_registers/99", [] { return eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, batch, c.regs.data()); },
        [](auto &...e) { tarvish::get_registers(0x1000, c.regs, e...); });

    add("get_llid", [] { return answered(eponStack_CtlGetLLID(0, &c.word), c.word); },
        [](auto &...e) { use(tarvish::get_llid(0, e...)); });
    add("get_link_mpcp_status", [] { return answered(eponStack_CtlGetLinkMpcpStatus(0, &c.byte), c.byte); },
        [](auto &...e) { use(tarvish::get_link_mpcp_status(0, e...)); });

    add("get_pon_stats/99", [] { return eponStack_CtlPonStatsGet(c.stats.data(), batch); },
        [](auto &...e) { tarvish::get_pon_stats(c.stats, e...); });
    add("get_link_stats/99", [] { return eponStack_CtlLinkStatsGet(c.stats.data(), batch); },
        [](auto &...e) { tarvish::get_link_stats(c.stats, e...); });
    add("get_lif_stats/99", [] { return eponStack_CtlLifStatsGet(c.stats.data(), batch); },
        [](auto &...e) { tarvish::get_lif_stats(c.stats, e...); });
    add("get_stats/99", [] { return eponStack_CtlLifStatsGet(c.stats.data(), batch); },
        [](auto &...e) { tarvish::get_stats(stats_kind::lif, c.stats, e...); });
    add("dump_stats", [] { return eponStack_DumpStats(0); }, [](auto &...e) { tarvish::dump_stats(0, e...); });
    add("gather_stats", [] { return eponStack_StatsGather(0); }, [](auto &...e) { tarvish::gather_stats(0, e...); });

    add("set_ctc_alarm_states/99",
        [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, c.alarmIds.data(), batch, c.states.data()); },
        [](auto &...e) { tarvish::set_ctc_alarm_states(c.alarmIds, c.states, e...); });
    add("get_ctc_alarm_states/99",
        [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, c.alarmIds.data(), batch, c.states.data()); },
        [](auto &...e) { tarvish::get_ctc_alarm_states(c.alarmIds, c.states, e...); });
    add("set_ctc_alarm_thresholds/99",
        [] {
            return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, c.alarmIds.data(), batch, c.first.data(),
                                                     c.second.data());
        },
        [](auto &...e) { tarvish::set_ctc_alarm_thresholds(c.alarmIds, c.first, c.second, e...); });
    add("get_ctc_alarm_thresholds/99",
        [] {
            return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, c.alarmIds.data(), batch, c.first.data(),
                                                     c.second.data());
        },
        [](auto &...e) { tarvish::get_ctc_alarm_thresholds(c.alarmIds, c.first, c.second, e...); });

    add("set_ctc_stats_period", [] { return eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &c.enable, &c.period); },
        [](auto &...e) { tarvish::set_ctc_stats_period(c.enable != 0, c.period, e...); });
    add("get_ctc_stats_period",
        [] { return answered(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &c.enable, &c.period), c.enable, c.period); },
        [](auto &...e) { use(tarvish::get_ctc_stats_period(e...)); });
    add("get_ctc_stats/99", [] { return eponStack_CtlGetCtcStats(0, c.statIds.data(), batch, c.counters.data()); },
        [](auto &...e) { tarvish::get_ctc_stats(0, c.statIds, c.counters, e...); });
    add("clear_ctc_stats", [] { return eponStack_CtlClearCtcStats(); },
        [](auto &...e) { tarvish::clear_ctc_stats(e...); });

    add("set_link_queue", [] { return eponStack_CtlCfgLinkQueue(EPON_OP_SET, 0, c.queueTable.data(), &c.byte); },
        [](auto &...e) { tarvish::set_link_queue(0, c.queueTable.data(), c.byte, e...); });
    add("get_link_queue",
        [] { return answered(eponStack_CtlCfgLinkQueue(EPON_OP_GET, 0, c.queueTable.data(), &c.byte), c.byte); },
        [](auto &...e) { use(tarvish::get_link_queue(0, c.queueTable.data(), e...)); });
    add("set_burst_caps/8",
        [] {
            c.capCount = tarvish::burst_cap_max;
            return eponStack_CtCfgBurstCap(EPON_OP_SET, 0, c.caps.data(), &c.capCount);
        },
        [](auto &...e) { tarvish::set_burst_caps(0, c.caps, e...); });
    add("get_burst_caps",
        [] {
            const int rc = eponStack_CtCfgBurstCap(EPON_OP_GET, 0, c.caps.data(), &c.capCount);
            return answered(rc, std::span(c.caps.data(), c.capCount));
        },
        [](auto &...e) { use(tarvish::get_burst_caps(0, e...)); });

    add("add_shaper",
        [] {
            return answered(eponStack_CtlCfgShaper(EPON_OP_SET, &c.shaper.first, &c.shaper.second, &c.shaper.third,
                                                   &c.shaperId),
                            c.shaperId);
        },
        [](auto &...e) { use(tarvish::add_shaper(c.shaper, e...)); });
    add("get_shaper",
        [] {
            return answered(eponStack_CtlCfgShaper(EPON_OP_GET, &c.shaper.first, &c.shaper.second, &c.shaper.third,
                                                   &c.shaperId),
                            c.shaper);
        },
        [](auto &...e) { use(tarvish::get_shaper(c.shaperId, e...)); });
    add("delete_shaper", [] { return eponStack_CtlDelShaper(1); }, [](auto &...e) { tarvish::delete_shaper(1, e...); });

    add("set_tx_power", [] { return eponStack_CtlSetTxPower(0, 258); },
        [](auto &...e) { tarvish::set_tx_power(0, 258, e...); });
    add("set_laser_enable", [] { return eponStack_CtlSetLaserEnable(0, 1); },
        [](auto &...e) { tarvish::set_laser_enable(0, 1, e...); });
    add("set_silence", [] { return eponStack_CtlSetSilence(0, 0); },
        [](auto &...e) { tarvish::set_silence(0, 0, e...); });

    add("get_key_inuse", [] { return answered(eponStack_CtlGetKeyInuse(0, &c.byte), c.byte); },
        [](auto &...e) { use(tarvish::get_key_inuse(0, e...)); });
    add("set_key_mode", [] { return eponStack_CtlSetKeyMode(1, 2, 258); },
        [](auto &...e) { tarvish::set_key_mode(1, 2, 258, e...); });
    add("set_key_data", [] { return eponStack_CtlSetKeyData(1, 2, 3, c.key.data(), 5); },
        [](auto &...e) { tarvish::set_key_data(1, 2, 3, c.key, 5, e...); });
}

// Callgrind counts inside this function only.
extern "C" __attribute__((noinline)) void tarvish_cpp_bench_counted(Loop loop, long n)
{
    loop(n);
}

int count(const std::string &which, long iterations)
{
    for (const Call &call : calls)
        for (const auto &[variant, loop] : {std::pair{"c", call.c}, std::pair{"error_code", call.code},
                                            std::pair{"throwing", call.throwing}})
            if (which == call.name + "/" + variant) {
                tarvish_cpp_bench_counted(loop, iterations);
                return 0;
            }
    std::fprintf(stderr, "tarvish_cpp_bench: no call %s\n", which.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Immediate immediate;
    preload::device().attach(&immediate);
    for (std::size_t i = 0; i < batch; ++i) {
        c.alarmIds[i] = static_cast<std::uint16_t>(0x0100 + i);
        c.statIds[i] = static_cast<std::uint8_t>(i + 1);
    }
    addAll();
    if (failed)
        return 1;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--count=", 8) == 0) {
            long iterations = 1000;
            for (int j = 1; j < argc; ++j)
                if (std::strncmp(argv[j], "--iterations=", 13) == 0)
                    iterations = std::atol(argv[j] + 13);
            return count(argv[i] + 8, iterations);
        }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
