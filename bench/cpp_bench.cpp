// What tarvish.hpp adds to a call: each wrapped call in its error_code form
// and its throwing form beside the C call it wraps, as a C caller makes it
// (its result tested, failures handled out of line, the answer read from its
// variable), against a driver in this process that accepts every record at
// once, so that the library's own work is all there is to compare. Batches are the largest, 99 entries. That
// the forms send the C call's records is the tests' business (tests/cpp);
// here each variant is only checked to succeed before anything is timed.
//
//   tarvish_cpp_bench [Google Benchmark flags]
//                     per call, the fastest time of each variant over its
//                     repetitions (CPU time; interference only ever adds
//                     time), each form's ratio to the C call, and the
//                     ratios' geometric mean. Defaults: 5 repetitions of at
//                     least 0.2 s, interleaved at random.
//   tarvish_cpp_bench --count=NAME/VARIANT [--iterations=N]
//                     N calls in tarvish_cpp_bench_counted, for callgrind
//                     (VARIANT: c, error_code or throwing), as tarvish_bench
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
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
// a C call, from the returned value after a wrapped one.
template <class... T>
void use(const T &...answers)
{
    (benchmark::DoNotOptimize(T(answers)), ...);
}

// The C call's result, after its caller read the answer it asked for.
template <class... T>
int answered(int rc, const T &...answers)
{
    use(answers...);
    return rc;
}

// Fastest CPU time per benchmark, in nanoseconds.
class Figures : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const double ns = run.GetAdjustedCPUTime();
            auto [at, fresh] = fastest.try_emplace(run.run_name.function_name, ns);
            if (!fresh)
                at->second = std::min(at->second, ns);
        }
    }
    std::map<std::string, double> fastest;
};

// n calls of one variant.
using Loop = void (*)(long n);

struct Call {
    std::string name;
    Loop c, code, throwing;
};
std::vector<Call> calls;

// The three variants of one call: `cpp` is one lambda for both forms,
// taking the error_code or nothing. Each is run once before timing.
template <class C, class Cpp>
void add(const char *name, C cCall, Cpp cpp)
{
    calls.push_back({name,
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
    const std::string n = name;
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
    benchmark::RegisterBenchmark((n + "/c").c_str(), [cCall](benchmark::State &state) {
        for (auto _ : state)
            checked(cCall());
    });
    benchmark::RegisterBenchmark((n + "/error_code").c_str(), [cpp](benchmark::State &state) {
        for (auto _ : state)
            cpp(ec);
    });
    benchmark::RegisterBenchmark((n + "/throwing").c_str(), [cpp](benchmark::State &state) {
        for (auto _ : state)
            cpp();
    });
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
        [] { return answered(eponStack_CtCfgBurstCap(EPON_OP_GET, 0, c.caps.data(), &c.capCount), c.capCount, c.caps); },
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

bool given(int argc, char **argv, const char *flag)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            return true;
    return false;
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

    // The defaults, unless the command line says otherwise.
    std::vector<char *> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5", minTime = "--benchmark_min_time=0.2",
                interleave = "--benchmark_enable_random_interleaving=true";
    if (!given(argc, argv, "--benchmark_repetitions"))
        args.push_back(repetitions.data());
    if (!given(argc, argv, "--benchmark_min_time"))
        args.push_back(minTime.data());
    if (!given(argc, argv, "--benchmark_enable_random_interleaving"))
        args.push_back(interleave.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    Figures figures;
    benchmark::RunSpecifiedBenchmarks(&figures);
    benchmark::Shutdown();

    std::printf("%-28s %9s %14s %7s %12s %7s\n", "call (fastest, ns)", "C", "error_code", "ratio", "throwing",
                "ratio");
    // Single ratios carry the machine's noise; their geometric mean much less.
    double worst = 0, logCode = 0, logThrow = 0;
    int measured = 0;
    for (const Call &call : calls) {
        const std::string &name = call.name;
        const auto at = [&](const char *form) {
            const auto f = figures.fastest.find(name + "/" + form);
            return f == figures.fastest.end() ? 0.0 : f->second;
        };
        const double cNs = at("c"), codeNs = at("error_code"), throwNs = at("throwing");
        if (cNs <= 0 || codeNs <= 0 || throwNs <= 0)
            continue;
        worst = std::max({worst, codeNs / cNs, throwNs / cNs});
        logCode += std::log(codeNs / cNs);
        logThrow += std::log(throwNs / cNs);
        ++measured;
        std::printf("%-28s %9.1f %14.1f %7.3f %12.1f %7.3f\n", name.c_str(), cNs, codeNs, codeNs / cNs, throwNs,
                    throwNs / cNs);
    }
    if (measured > 0)
        std::printf("geometric mean of the ratios: error_code %.3f, throwing %.3f; highest ratio %.3f\n",
                    std::exp(logCode / measured), std::exp(logThrow / measured), worst);
    return 0;
}
