// Processes sharing one state file: two, four threads each, driving it at
// once lose no update; what one gathers another fetches. Under the tsan
// preset the writers run under ThreadSanitizer, which fails them on a race.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "profile.hpp"
#include "state.hpp"

// Runs a separate writer program as child processes on one state file and checks what they leave
// behind. spawn builds the child's environment and arguments and sends its standard output to a
// file, finish waits for the child and requires exit status 0, and the tests then read the state
// file or that output through contents. Each test prepares the state file in its own directory
// before the first child starts. The order of spawn and finish decides the overlap: spawning all
// children first runs them at once, finishing each before the next runs them in turn.
extern char **environ;

namespace {

struct Writer {
    // Stays -1 when the start failed. finish checks this first, because waitpid on -1 would wait
    // for any child.
    pid_t pid = -1;
    std::string output;
};

// state_writer with `args`, its standard output in `output`.
Writer spawn(const std::string &state, std::vector<std::string> args, const std::string &output)
{
    std::vector<std::string> env;
    // rfind from position 0 matches only a prefix. Dropping the inherited TARVISH_SIM_ variables
    // keeps settings of the surrounding run away from the child and TARVISH_SIM_STATE from
    // appearing twice.
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("TARVISH_SIM_", 0) != 0)
            env.emplace_back(*e);
    env.push_back("TARVISH_SIM_STATE=" + state);
    // Holds pointers into the strings of env, so env must not grow from here on.
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), TARVISH_STATE_WRITER);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncates, so a file name used again, as gather.out is, holds only the last run's output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Writer w;
    w.output = output;
    if (posix_spawn(&w.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        w.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return w;
}

std::string contents(const std::string &path);

// The writer's exit, which must be 0.
void finish(const Writer &w)
{
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_GT(w.pid, 0) << "cannot start " << TARVISH_STATE_WRITER;
    int status = 0;
    ASSERT_EQ(waitpid(w.pid, &status, 0), w.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status << ": " << contents(w.output);
}

// A directory of the test's own: ctest runs tests at once.
std::filesystem::path freshDirectory()
{
    const std::filesystem::path dir =
        std::filesystem::path(TARVISH_PROCESSES_TMPDIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left, so that no old state file passes for a result.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Processes, TwoWritersOnOneStateFileKeepEveryUpdate)
{
    const std::filesystem::path dir = freshDirectory();
    const std::string state = dir / "onu.json";
    sim::StateFile::prepare(state);

    // 25 x 4 = 100 registers per writer, 4 bytes apart: 0x1000 to 0x118c and 0x1400 to 0x158c, so
    // the ranges never meet.
    constexpr unsigned count = 25, threads = 4;
    const std::uint32_t bases[] = {0x1000, 0x1400}; // in the simulator's register file
    std::vector<Writer> writers;
    for (std::uint32_t base : bases)
        writers.push_back(spawn(state, {"write", std::to_string(base), std::to_string(count), std::to_string(threads)},
                                dir / ("writer-" + std::to_string(base) + ".out")));
    for (const Writer &w : writers)
        finish(w);

    const sim::Onu onu = sim::fromJson(contents(state));
    // 2 x 25 x 4 = 200. This also catches registers outside the two ranges, which the loop below
    // would not see.
    EXPECT_EQ(onu.registers.size(), std::size(bases) * count * threads);
    int lost = 0;
    for (std::uint32_t base : bases)
        for (std::uint32_t a = base; a < base + 4 * count * threads; a += 4) {
            // Each value carries its own address, 0xA5001004 at 0x1004, so one stored in the wrong
            // register counts as lost too.
            const auto it = onu.registers.find(a);
            if (it == onu.registers.end() || it->second != (0xA5000000u | a))
                ++lost;
        }
    EXPECT_EQ(lost, 0) << "updates lost or changed";
}

// A gather changes the ONU: it is saved, and a later process fetches it.
TEST(Processes, WhatOneProcessGathersAnotherFetches)
{
    const std::filesystem::path dir = freshDirectory();
    const std::string state = dir / "onu.json";
    sim::StateFile::prepare(state);
    // Each gather finishes before the next starts, so three steps add up: a counter with step 2
    // must read 6 below.
    for (int i = 0; i < 3; ++i)
        finish(spawn(state, {"gather"}, dir / "gather.out"));

    const profile::Profile &own = sim::builtinProfile();
    for (std::uint8_t kind = 1; kind <= 3; ++kind) {
        const std::string output = dir / ("fetch-" + std::to_string(kind) + ".out");
        finish(spawn(state, {"fetch", std::to_string(kind)}, output));
        const profile::Stats &s = *own.statsKind(kind);
        std::string expected;
        for (std::size_t i = 0; i < s.counterCount; ++i)
            expected += std::to_string(s.counters[i].number) + " " + std::to_string(3 * s.counters[i].step) + "\n";
        EXPECT_EQ(contents(output), expected) << profile::kindNames[kind - 1];
    }
}

} // namespace
