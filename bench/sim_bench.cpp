// What the simulator costs: the library's operations against the simulated
// driver, with the ONU in the process's own memory, or with --state=FILE in
// a state file as processes share it (locking, reading and rewriting
// included). Before anything is timed every operation is checked to succeed
// and, with a state file, to rewrite it exactly when it changes the ONU.
//
//   tarvish_sim_bench [--state=FILE] [Google Benchmark flags]   the timings
//   tarvish_sim_bench --state=FILE --defaults [Google Benchmark flags]
//                                     the ONU as it leaves the factory: only
//                                     the get after another process's change
//   tarvish_sim_bench [--state=FILE] --count=NAME [--iterations=N]
//                                     N calls in tarvish_sim_bench_counted, for callgrind
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "operations.hpp"
#include "state.hpp"
#include "tarvish.h"

namespace {

using bench::Caller;
using bench::Operation;
using bench::operations;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "tarvish_sim_bench: %s\n", what.c_str());
    std::exit(1);
}

// The ONU the timed calls meet: CTC statistics enabled, and the registers
// and thresholds they read set before, as a caller's program would have.
void prepare(Caller &caller)
{
    std::uint8_t enable = 1;
    std::uint32_t period = 60;
    if (eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &enable, &period) != 0)
        die("cannot enable the CTC statistics");
    if (eponStack_CtlCfgRegister(EPON_OP_SET, bench::firstRegister, bench::count, caller.registers) != 0)
        die("cannot set the registers");
    if (eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, caller.alarmIds, bench::count, caller.firstThresholds,
                                          caller.secondThresholds) != 0)
        die("cannot set the alarm thresholds");
}

ino_t inode(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        die(path + ": " + std::strerror(errno));
    return st.st_ino;
}

// Each call succeeds; a state file is replaced by the calls that change the
// ONU, and only by those.
void verify(const std::string &state)
{
    for (const Operation &op : operations) {
        Caller caller;
        bench::fill(caller);
        const ino_t before = state.empty() ? 0 : inode(state);
        if (int rc = op.library(caller))
            die(std::string(op.name) + ": returned " + std::to_string(rc));
        if (!state.empty() && (inode(state) != before) != (op.changes > 0))
            die(std::string(op.name) + (op.changes ? ": left the state file as it was" : ": rewrote the state file"));
    }
}

void timed(benchmark::State &state, bench::Call call)
{
    Caller caller;
    bench::fill(caller);
    for (auto _ : state)
        benchmark::DoNotOptimize(call(caller));
}

// Another process changes the state file (it sets the process id, as the
// simulator would for it) before every timed get: the get parses it afresh.
void getAfterAnotherProcess(benchmark::State &state, const std::string &path)
{
    int ask[2], done[2];
    if (::pipe(ask) != 0 || ::pipe(done) != 0)
        die("pipe: " + std::string(std::strerror(errno)));
    const pid_t child = ::fork();
    if (child < 0)
        die("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        ::close(ask[1]);
        ::close(done[0]);
        sim::StateFile file(path);
        char c;
        while (::read(ask[0], &c, 1) == 1) {
            file.exchange([](sim::Onu &onu, bool &changed) -> std::uint8_t {
                ++onu.pid;
                changed = true;
                return 0;
            });
            if (::write(done[1], &c, 1) != 1)
                break;
        }
        ::_exit(0);
    }
    ::close(ask[0]);
    ::close(done[1]);

    std::uint16_t llid = 0;
    for (auto _ : state) {
        char c = 'x';
        if (::write(ask[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1)
            die("the other process is gone");
        const auto start = std::chrono::steady_clock::now();
        const int rc = eponStack_CtlGetLLID(bench::link, &llid);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (rc != 0)
            die("a get after another process's change returned " + std::to_string(rc));
        state.SetIterationTime(took.count());
    }
    ::close(ask[1]);
    ::close(done[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Callgrind counts inside this function only: see scripts/bench.
extern "C" __attribute__((noinline)) void tarvish_sim_bench_counted(bench::Call call, Caller *caller, long n)
{
    for (long i = 0; i < n; ++i)
        benchmark::DoNotOptimize(call(*caller));
}

int countCalls(std::string_view which, long iterations)
{
    for (const Operation &op : operations)
        if (which == op.name) {
            Caller caller;
            bench::fill(caller);
            tarvish_sim_bench_counted(op.library, &caller, iterations);
            return 0;
        }
    std::fprintf(stderr, "tarvish_sim_bench: no operation %.*s\n", static_cast<int>(which.size()), which.data());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string statePath;
    bool factory = false;
    std::string_view counted;
    long iterations = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, 8) == "--count=")
            counted = arg.substr(8);
        else if (arg.substr(0, 13) == "--iterations=")
            iterations = std::atol(argv[i] + 13);
        if (arg.substr(0, 8) == "--state=" || arg == "--defaults") {
            if (arg == "--defaults")
                factory = true;
            else
                statePath = argv[i] + 8;
            // Out of Google Benchmark's sight.
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    // The simulator reads its settings on the first exchange.
    if (statePath.empty()) {
        ::unsetenv("TARVISH_SIM_STATE");
    } else {
        try {
            sim::StateFile::reset(statePath);
        } catch (const sim::StateError &e) {
            die(e.what());
        }
        ::setenv("TARVISH_SIM_STATE", statePath.c_str(), 1);
    }
    for (const char *fault : {"TARVISH_SIM_ABSENT", "TARVISH_SIM_FAIL", "TARVISH_SIM_REFUSE"})
        ::unsetenv(fault);

    if (factory && statePath.empty())
        die("--defaults needs --state=FILE");
    if (!factory) {
        Caller caller;
        bench::fill(caller);
        prepare(caller);
        verify(statePath);
        if (!counted.empty())
            return countCalls(counted, iterations);
        for (const Operation &op : operations) {
            auto *b = benchmark::RegisterBenchmark(op.name, timed, op.library);
            if (!statePath.empty())
                b->UseRealTime(); // waiting for the disk or the lock is the exchange's cost too
        }
    }
    if (!statePath.empty())
        benchmark::RegisterBenchmark("get after another process's change", getAfterAnotherProcess, statePath)
            ->UseManualTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
