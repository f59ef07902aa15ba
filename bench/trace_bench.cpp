// What the trace adds to an exchange: the library's operations against the
// simulator alone, and with the trace stacked over it writing text or JSON
// Lines to a file, or a recording alone, decoding by the simulator's profile. The layers are
// preloaded, as a device's daemon has them: the program runs itself once per
// setting, then prints each operation's time per exchange and what the
// trace added to it (the fastest of the repetitions: interference only ever
// adds time).
//
//   tarvish_trace_bench [--sim=LIB] [--trace=LIB] [--profile=FILE] [--dir=DIR]
//                       [Google Benchmark flags, passed to each run]
//
// The defaults are this build's libraries and the simulator's profile; the
// trace file (or recording) and the runs' reports go to DIR (default: $TMPDIR
// or /tmp). It is emptied after every timed run.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "operations.hpp"
#include "tarvish.h"

namespace {

using bench::Caller;

constexpr const char *runVariable = "TARVISH_TRACE_BENCH_RUN";

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "tarvish_trace_bench: %s\n", what.c_str());
    std::exit(1);
}

// The shared operations, and two whose answers the profile names.
struct Timed {
    std::string name;
    bench::Call call;
    unsigned exchanges;
};

std::vector<Timed> timedOperations()
{
    std::vector<Timed> all;
    for (const bench::Operation &op : bench::operations)
        all.push_back({op.name, op.library, op.exchanges});
    all.push_back({"eponStack_CtlGetLinkMpcpStatus",
                   [](Caller &c) { return eponStack_CtlGetLinkMpcpStatus(bench::link, &c.holdover8); }, 1});
    all.push_back({"eponStack_CtlPonStatsGet/8",
                   [](Caller &c) { return eponStack_CtlPonStatsGet(c.stats, 8); }, 1});
    return all;
}

// ------------------------------------------------------------ one setting

void emptyTraceFile(const benchmark::State &)
{
    for (const char *variable : {"TARVISH_TRACE_FILE", "TARVISH_RECORD_FILE"})
        if (const char *path = std::getenv(variable))
            if (::truncate(path, 0) != 0 && errno != ENOENT)
                die(std::string("cannot empty ") + path + ": " + std::strerror(errno));
}

int run(int argc, char **argv)
{
    // The ONU the timed calls meet: CTC statistics enabled, registers and thresholds set.
    Caller caller;
    bench::fill(caller);
    std::uint8_t enable = 1;
    std::uint32_t period = 60;
    if (eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &enable, &period) != 0 ||
        eponStack_CtlCfgRegister(EPON_OP_SET, bench::firstRegister, bench::count, caller.registers) != 0 ||
        eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, caller.alarmIds, bench::count, caller.firstThresholds,
                                          caller.secondThresholds) != 0)
        die("cannot prepare the simulated ONU");
    for (const Timed &op : timedOperations()) {
        Caller first;
        bench::fill(first);
        if (const int rc = op.call(first))
            die(op.name + ": returned " + std::to_string(rc));
        benchmark::RegisterBenchmark(op.name.c_str(), [call = op.call](benchmark::State &state) {
            Caller c;
            bench::fill(c);
            for (auto _ : state)
                benchmark::DoNotOptimize(call(c));
        })->Teardown(emptyTraceFile)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// ------------------------------------------------------------ the settings

struct Setting {
    const char *name;
    bool traced;
    const char *format;
    bool recorded; // a recording alone, no trace lines
};

// Nanoseconds per call by operation, the fastest repetition of each.
std::map<std::string, double> measure(const Setting &s, const std::string &self, const std::string &sim,
                                      const std::string &trace, const std::string &profile, const std::string &dir,
                                      const std::vector<std::string> &passed)
{
    const std::string report = dir + "/tarvish_trace_bench." + s.name + ".json";
    const std::string traceFile = dir + "/tarvish_trace_bench.trace";
    std::vector<std::string> args = {self, "--benchmark_out=" + report, "--benchmark_out_format=json"};
    args.insert(args.end(), passed.begin(), passed.end());
    std::fprintf(stderr, "== %s\n", s.name);
    const pid_t child = ::fork();
    if (child < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        ::setenv(runVariable, "1", 1);
        ::setenv("LD_PRELOAD", (s.traced ? trace + " " + sim : sim).c_str(), 1);
        ::setenv("TARVISH_PROFILE", profile.c_str(), 1);
        ::setenv(s.recorded ? "TARVISH_RECORD_FILE" : "TARVISH_TRACE_FILE", traceFile.c_str(), 1);
        ::unsetenv(s.recorded ? "TARVISH_TRACE_FILE" : "TARVISH_RECORD_FILE");
        ::unsetenv("TARVISH_RECORD_MAX_SIZE");
        ::setenv("TARVISH_TRACE_FORMAT", s.format, 1);
        for (const char *unset : {"TARVISH_SIM_STATE", "TARVISH_SIM_ABSENT", "TARVISH_SIM_FAIL", "TARVISH_SIM_REFUSE"})
            ::unsetenv(unset);
        // Google Benchmark's console report on standard error, the parent's table on standard output.
        ::dup2(2, 1);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(self.c_str(), argv.data());
        std::perror(self.c_str());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(std::string("the ") + s.name + " run failed");
    ::unlink(traceFile.c_str());
    std::ifstream in(report);
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object())
        die(report + ": not a Google Benchmark report");
    std::map<std::string, double> fastest;
    for (const auto &b : doc["benchmarks"]) {
        if (b.value("run_type", "") != "iteration")
            continue;
        std::string name = b["run_name"];
        name = name.substr(0, name.find("/real_time"));
        const double ns = b["real_time"].get<double>(); // the report's unit is ns
        auto [at, fresh] = fastest.emplace(name, ns);
        if (!fresh)
            at->second = std::min(at->second, ns);
    }
    return fastest;
}

std::string option(std::vector<std::string> &args, std::string_view name, std::string fallback)
{
    for (auto it = args.begin(); it != args.end(); ++it)
        if (it->rfind(std::string(name) + "=", 0) == 0) {
            fallback = it->substr(name.size() + 1);
            args.erase(it);
            break;
        }
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    if (std::getenv(runVariable))
        return run(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    const char *tmp = std::getenv("TMPDIR");
    const std::string sim = option(args, "--sim", TARVISH_BENCH_SIM);
    const std::string trace = option(args, "--trace", TARVISH_BENCH_TRACE);
    const std::string profile = option(args, "--profile", TARVISH_BENCH_PROFILE);
    const std::string dir = option(args, "--dir", tmp && *tmp ? tmp : "/tmp");
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        die("cannot find this program: /proc/self/exe");
    self[n] = 0;

    const Setting settings[] = {{"simulator", false, "text", false},
                                {"text", true, "text", false},
                                {"json", true, "json", false},
                                {"record", true, "text", true}};
    std::map<std::string, double> times[4];
    for (int i = 0; i < 4; ++i)
        times[i] = measure(settings[i], self, sim, trace, profile, dir, args);

    std::printf("%-42s %9s %14s %14s %14s %14s\n", "operation", "exchanges", "simulator ns", "trace text +ns",
                "trace json +ns", "recording +ns");
    double worst = 0, worstRecorded = 0;
    for (const Timed &op : timedOperations()) {
        if (!times[0].count(op.name))
            continue; // filtered out by --benchmark_filter
        const double base = times[0][op.name] / op.exchanges;
        const double text = times[1][op.name] / op.exchanges - base;
        const double json = times[2][op.name] / op.exchanges - base;
        const double recorded = times[3][op.name] / op.exchanges - base;
        worst = std::max({worst, text, json});
        worstRecorded = std::max(worstRecorded, recorded);
        std::printf("%-42s %9u %14.0f %14.0f %14.0f %14.0f\n", op.name.c_str(), op.exchanges, base, text, json,
                    recorded);
    }
    std::printf("the most the trace added to one exchange: %.0f ns; a recording: %.0f ns\n", worst, worstRecorded);
    return 0;
}
