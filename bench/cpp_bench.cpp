// What tarvish.hpp adds to a call: each wrapped call in its error_code form
// and its throwing form beside the C call it wraps, as a C caller makes it
// (its result tested, failures handled out of line, the answer read from its
// variable), against a driver in this process that accepts every record at
// once, so that the library's own work is all there is to compare. Batches are the largest, 99 entries. That
// the forms send the C call's records is the tests' business (tests/cpp);
// here each variant is only checked to succeed before anything is timed.
//
//   tarvish_cpp_bench [--processes=P] [--rounds=N] [--slice-us=U] [--filter=TEXT]
//                     per call, the fastest time of each variant (wall-clock
//                     time, which interference only ever adds to), each
//                     form's ratio to the C call, the median of the ratios
//                     within a round, and the ratios' geometric means. P
//                     fresh processes (default 11) run N rounds each (default
//                     300); a round runs every call (those whose name holds
//                     TEXT) in an order drawn anew, each call's three
//                     variants back to back in an order drawn anew, each for
//                     about U microseconds (default 50). The fastest is the
//                     fastest over all processes; the median, the median of
//                     the processes' medians.
//   tarvish_cpp_bench --count=NAME/VARIANT [--iterations=N]
//                     N calls in tarvish_cpp_bench_counted, for callgrind
//                     (VARIANT: c, error_code or throwing), as tarvish_bench

// Every loop at the start of a cache line: where code falls otherwise moves
// a loop by a cycle either way, whichever variant it happens to.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("align-functions=64", "align-loops=64")
#endif

#include <algorithm>
#include <chrono>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The figures of one call: per variant the fastest time of a call over the
// rounds, and the ratios of the forms to the C call within each round.
struct Figures {
    std::array<double, 3> fastest{1e300, 1e300, 1e300};
    std::array<std::vector<double>, 2> ratios;
};

double nowNs()
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Nanoseconds per call of `n` calls, after a few untimed ones that bring the
// variant's own loop and the library's path back into the caches. The stack
// below is moved by `shift` bytes: where the library's buffers fall beside
// the caller's data, 4 KiB apart or not, costs a variant cycles, and where
// that is changes from one process to the next; moved anew each time, every
// variant meets every placement.
__attribute__((noinline)) double timed(Loop loop, long n, std::size_t shift)
{
    auto *moved = static_cast<volatile char *>(__builtin_alloca(shift + 1));
    moved[0] = 0;
    loop(n / 16 + 1);
    const double start = nowNs();
    loop(n);
    return (nowNs() - start) / static_cast<double>(n);
}

double median(std::vector<double> values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Rounds of every call, each round running the three variants of a call
// back to back in an order drawn anew: what the machine's load does to one
// variant it does to the other two within microseconds, and no variant
// always runs first or last.
std::vector<Figures> measure(const std::vector<const Call *> &chosen, int rounds, double sliceNs)
{
    std::vector<long> n(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const double perCall = std::min(timed(chosen[i]->c, 1000, 0), timed(chosen[i]->c, 1000, 0));
        n[i] = std::max(100L, static_cast<long>(sliceNs / perCall));
    }
    std::vector<Figures> figures(chosen.size());
    std::vector<std::size_t> order(chosen.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::array<int, 3> variants{0, 1, 2};
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> shifts(0, 4096 / 16 - 1);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t i : order) {
            const Call &call = *chosen[i];
            const std::array<Loop, 3> loops{call.c, call.code, call.throwing};
            std::array<double, 3> ns{};
            std::shuffle(variants.begin(), variants.end(), random);
            for (int v : variants)
                ns[static_cast<std::size_t>(v)] = timed(loops[static_cast<std::size_t>(v)], n[i], 16 * shifts(random));
            Figures &f = figures[i];
            for (std::size_t v = 0; v < 3; ++v)
                f.fastest[v] = std::min(f.fastest[v], ns[v]);
            f.ratios[0].push_back(ns[1] / ns[0]);
            f.ratios[1].push_back(ns[2] / ns[0]);
        }
    }
    return figures;
}

// The figures of one call over the processes: the fastest of each variant,
// and each process's medians of the ratios.
struct Combined {
    std::array<double, 3> fastest{1e300, 1e300, 1e300};
    std::array<std::vector<double>, 2> medians;
};

// One measuring process, this program afresh: where the program, the
// library and the stack land changes with each (address-space
// randomisation), and with it which loops' branches share the processor's
// predictors with the library's, a cycle for whichever variant draws it.
// Its figures join `combined`, one line per call.
bool runChild(const std::vector<std::string> &args, std::vector<Combined> &combined)
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    std::vector<std::string> owned{"tarvish_cpp_bench"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        std::fprintf(stderr, "tarvish_cpp_bench: cannot start a measuring process: %s\n", std::strerror(spawned));
        return false;
    }
    FILE *lines = fdopen(out[0], "r");
    std::size_t read = 0;
    for (Combined &f : combined) {
        std::array<double, 5> v{};
        if (!lines || std::fscanf(lines, "%lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5)
            break;
        for (std::size_t k = 0; k < 3; ++k)
            f.fastest[k] = std::min(f.fastest[k], v[k]);
        f.medians[0].push_back(v[3]);
        f.medians[1].push_back(v[4]);
        ++read;
    }
    if (lines)
        std::fclose(lines);
    else
        close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (read != combined.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tarvish_cpp_bench: a measuring process failed\n");
        return false;
    }
    return true;
}

// Stay on the processor the run started on (within any mask it was given):
// a move to another one costs the variant that happens to be running.
void stayOnThisProcessor()
{
    const int cpu = sched_getcpu();
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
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

    int rounds = 300, processes = 11, sliceUs = 50;
    bool inChild = false;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--rounds="))
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg.starts_with("--processes="))
            processes = std::max(1, std::atoi(arg.c_str() + 12));
        else if (arg.starts_with("--slice-us="))
            sliceUs = std::max(1, std::atoi(arg.c_str() + 11));
        else if (arg.starts_with("--filter="))
            filter = arg.substr(9);
        else if (arg == "--child")
            inChild = true;
        else {
            std::fprintf(stderr, "tarvish_cpp_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<const Call *> chosen;
    for (const Call &call : calls)
        if (call.name.find(filter) != std::string::npos)
            chosen.push_back(&call);
    if (inChild) {
        for (const Figures &f : measure(chosen, rounds, 1000.0 * sliceUs))
            std::printf("%.17g %.17g %.17g %.17g %.17g\n", f.fastest[0], f.fastest[1], f.fastest[2],
                        median(f.ratios[0]), median(f.ratios[1]));
        return 0;
    }

    // Children run one after the other, on this processor.
    stayOnThisProcessor();
    std::vector<Combined> combined(chosen.size());
    const std::vector<std::string> childArgs{"--child", "--rounds=" + std::to_string(rounds),
                                             "--slice-us=" + std::to_string(sliceUs), "--filter=" + filter};
    for (int p = 0; p < processes; ++p)
        if (!runChild(childArgs, combined))
            return 1;

    std::printf("%-28s %9s %11s %7s %9s %7s %8s %8s\n", "call (fastest, ns)", "C", "error_code", "ratio", "throwing",
                "ratio", "median", "median");
    // Single ratios carry the machine's noise; their geometric mean much less.
    double worst = 0, worstMedian = 0;
    std::array<double, 4> logs{};
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        Combined &f = combined[i];
        const double code = f.fastest[1] / f.fastest[0], throwing = f.fastest[2] / f.fastest[0];
        const double codeMedian = median(f.medians[0]), throwMedian = median(f.medians[1]);
        worst = std::max({worst, code, throwing});
        worstMedian = std::max({worstMedian, codeMedian, throwMedian});
        logs[0] += std::log(code);
        logs[1] += std::log(throwing);
        logs[2] += std::log(codeMedian);
        logs[3] += std::log(throwMedian);
        std::printf("%-28s %9.2f %11.2f %7.3f %9.2f %7.3f %8.3f %8.3f\n", chosen[i]->name.c_str(), f.fastest[0],
                    f.fastest[1], code, f.fastest[2], throwing, codeMedian, throwMedian);
    }
    const double count = static_cast<double>(chosen.size());
    if (!chosen.empty())
        std::printf("geometric mean of the ratios: error_code %.3f, throwing %.3f; highest ratio %.3f; "
                    "of the medians: error_code %.3f, throwing %.3f; highest %.3f\n",
                    std::exp(logs[0] / count), std::exp(logs[1] / count), worst, std::exp(logs[2] / count),
                    std::exp(logs[3] / count), worstMedian);
    return 0;
}
