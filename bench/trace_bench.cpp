// What the trace adds to an exchange: the library's operations against the
// simulator alone; with the trace stacked over it dormant, writing text or
// JSON Lines to a file, or making a recording alone, decoding by the
// simulator's profile; and, where strace is installed, under strace -f -T
// -e trace=ioctl beside them. The layers are preloaded, as a device's daemon
// has them: the program runs itself once per setting, then prints each
// operation's time per exchange and what each setting added to it (the
// fastest of the repetitions: interference only ever adds time).
//
//   tarvish_trace_bench [--sim=LIB] [--trace=LIB] [--profile=FILE] [--dir=DIR]
//                       [--strace=PROGRAM|none] [--rounds=N] [--report=FILE]
//                       [Google Benchmark flags, passed to each run]
//
// The defaults are this build's libraries, the simulator's profile and the
// strace on PATH; the trace file (or recording) and the runs' reports go to
// DIR (default: $TMPDIR or /tmp). It is emptied after every timed run.
// Each setting runs N times (default 3), in turn with the others. --report
// writes the figures as JSON, for scripts/bench.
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
    bool buffer; // whether a buffer travels: the others are the short exchanges
};

std::vector<Timed> timedOperations()
{
    std::vector<Timed> all;
    for (const bench::Operation &op : bench::operations)
        all.push_back({op.name, op.library, op.exchanges, op.addressAt != 0});
    all.push_back({"eponStack_CtlGetLinkMpcpStatus",
                   [](Caller &c) { return eponStack_CtlGetLinkMpcpStatus(bench::link, &c.holdover8); }, 1, false});
    all.push_back({"eponStack_CtlPonStatsGet/8",
                   [](Caller &c) { return eponStack_CtlPonStatsGet(c.stats, 8); }, 1, true});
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
    bool dormant;
    bool straced;  // the simulator alone, under strace
};

// Nanoseconds per call by operation, the fastest repetition of each.
std::map<std::string, double> measure(const Setting &s, const std::string &self, const std::string &sim,
                                      const std::string &trace, const std::string &profile, const std::string &dir,
                                      const std::string &strace, const std::vector<std::string> &passed)
{
    const std::string report = dir + "/tarvish_trace_bench." + s.name + ".json";
    const std::string traceFile = dir + "/tarvish_trace_bench.trace";
    const std::string preload = s.traced ? trace + " " + sim : sim;
    std::vector<std::string> args;
    if (s.straced)
        args = {strace, "-f", "-qq", "-T", "-e", "trace=ioctl", "-o", "/dev/null", "-E", "LD_PRELOAD=" + preload};
    args.insert(args.end(), {self, "--benchmark_out=" + report, "--benchmark_out_format=json"});
    args.insert(args.end(), passed.begin(), passed.end());
    std::fprintf(stderr, "== %s\n", s.name);
    const pid_t child = ::fork();
    if (child < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        ::setenv(runVariable, "1", 1);
        if (s.straced)
            ::unsetenv("LD_PRELOAD"); // for the program alone, not for strace
        else
            ::setenv("LD_PRELOAD", preload.c_str(), 1);
        if (s.dormant) {
            ::setenv("TARVISH_TRACE", "dormant", 1);
            ::setenv("TARVISH_TRACE_CONTROL", (dir + "/tarvish_trace_bench.control").c_str(), 1);
        } else {
            ::unsetenv("TARVISH_TRACE");
        }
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
        s.straced ? ::execvp(argv[0], argv.data()) : ::execv(argv[0], argv.data());
        std::perror(argv[0]);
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

// Whether execvp would find PROGRAM.
bool runnable(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    const char *path = std::getenv("PATH");
    std::string rest = path ? path : "";
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find(':', at), rest.size());
        const std::string dir = end > at ? rest.substr(at, end - at) : ".";
        if (::access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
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
    std::string strace = option(args, "--strace", "strace");
    const std::string reportFile = option(args, "--report", "");
    const int rounds = std::max(1, std::atoi(option(args, "--rounds", "3").c_str()));
    if (strace != "none" && !runnable(strace))
        strace = "none";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        die("cannot find this program: /proc/self/exe");
    self[n] = 0;

    std::vector<Setting> settings = {{"simulator", false, "text", false, false, false},
                                     {"dormant", true, "text", false, true, false},
                                     {"text", true, "text", false, false, false},
                                     {"json", true, "json", false, false, false},
                                     {"record", true, "text", true, false, false}};
    if (strace != "none")
        settings.push_back({"strace", false, "text", false, false, true});
    // Rounds of every setting in turn, the fastest of each kept: a busy spell
    // on a shared machine then falls on every setting alike.
    std::vector<std::map<std::string, double>> times(settings.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < settings.size(); ++i)
            for (const auto &[name, ns] : measure(settings[i], self, sim, trace, profile, dir, strace, args)) {
                auto [at, fresh] = times[i].emplace(name, ns);
                if (!fresh)
                    at->second = std::min(at->second, ns);
            }

    std::printf("%-42s %9s %12s", "operation", "exchanges", "simulator ns");
    for (std::size_t i = 1; i < settings.size(); ++i)
        std::printf(" %12s", (std::string(settings[i].name) + " +ns").c_str());
    if (strace != "none")
        std::printf(" %14s", "strace / text");
    std::printf("\n");
    nlohmann::json report = {{"strace", strace != "none"}, {"operations", nlohmann::json::array()}};
    for (const Timed &op : timedOperations()) {
        if (!times[0].count(op.name))
            continue; // filtered out by --benchmark_filter
        const double base = times[0][op.name] / op.exchanges;
        nlohmann::json row = {{"name", op.name}, {"exchanges", op.exchanges}, {"buffer", op.buffer},
                              {"simulator_ns", base}};
        std::printf("%-42s %9u %12.0f", op.name.c_str(), op.exchanges, base);
        for (std::size_t i = 1; i < settings.size(); ++i) {
            const double added = times[i][op.name] / op.exchanges - base;
            row[std::string(settings[i].name) + "_ns"] = added;
            std::printf(" %12.0f", added);
        }
        if (strace != "none") {
            const double ratio = row["strace_ns"].get<double>() / row["text_ns"].get<double>();
            row["strace_ratio"] = ratio;
            std::printf(" %14.0f", ratio);
        }
        std::printf("\n");
        report["operations"].push_back(row);
    }
    std::printf("+ns: what each setting added to one exchange over the simulator alone; strace: -f -T -e trace=ioctl\n");
    if (!reportFile.empty()) {
        std::ofstream out(reportFile);
        out << report.dump(2) << "\n";
        if (!out)
            die("cannot write " + reportFile);
    }
    return 0;
}
