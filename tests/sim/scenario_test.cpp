// Scenarios and faults on some exchanges, as a program sees them through the
// library: steps and faults on the exchanges they name, one count for the
// threads of a process and the children it forks, the program's errno kept.
// Each test sets what the wrapper would before the process's first exchange.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tarvish.h"
#include "files.hpp"

namespace {

const char *const flap = R"({"steps": [
  {"after": {"command": "llid", "count": 2}, "state": {"links": {"0": {"registered": false}}}},
  {"after": {"command": "llid", "count": 4}, "state": {"links": {"0": {"registered": true, "llid": 9}}}}
]})";

std::string scratch(const char *name)
{
    const std::string dir = std::string(TARVISH_TEST_TMPDIR) + "/scenario-" + name + "-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// The scenario and the faults; with `shared`, a state file and a progress file
// as tarvish-sim gives them.
void settings(const std::string &dir, const char *scenario, const char *fail, bool shared)
{
    spit(dir + "/scenario.json", scenario);
    ::setenv("TARVISH_SIM_SCENARIO", (dir + "/scenario.json").c_str(), 1);
    ::setenv("TARVISH_SIM_FAIL", fail, 1);
    if (shared) {
        spit(dir + "/onu.json", R"({"format": "tarvish-sim-state", "version": 1})");
        ::setenv("TARVISH_SIM_STATE", (dir + "/onu.json").c_str(), 1);
        ::setenv("TARVISH_SIM_PROGRESS", (dir + "/progress").c_str(), 1);
    }
}

// Link 0's LLID, or the errno as a negative number.
int llid()
{
    std::uint16_t v = 0;
    return eponStack_CtlGetLLID(0, &v) == 0 ? v : -errno;
}

TEST(Scenario, StepsAndACountedFaultLandOnTheExchangesTheyName)
{
    settings(scratch("one"), flap, "5:5:5", false);
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i)
        seen.push_back(llid());
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 0xFFFF, 0xFFFF, -EIO, 9}));
}

TEST(Scenario, ThreadsAndAForkedChildShareOneCount)
{
    settings(scratch("shared"), flap, "5:5:51-,6:5:101", true);
    constexpr int threads = 4, rounds = 25;
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&failed] {
            for (int i = 0; i < rounds; ++i)
                failed += llid() == -EIO;
        });
    for (std::thread &t : pool)
        t.join();
    EXPECT_EQ(failed, 50); // the 51st to the 100th
    // The 101st link-number exchange fails: the forked child's, and so not its parent's after it.
    std::uint8_t n = 0;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(eponStack_CfgLinkNum(EPON_OP_GET, &n), 0);
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(eponStack_CfgLinkNum(EPON_OP_GET, &n) == 0 ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(eponStack_CfgLinkNum(EPON_OP_GET, &n), 0);
}

TEST(Scenario, TheProgramsErrnoSurvivesAnExchangeThatSucceeds)
{
    settings(scratch("errno"), flap, "5:5:9", true);
    ASSERT_EQ(llid(), 1); // the channel opened
    for (int i = 0; i < 3; ++i) {
        errno = ERANGE;
        EXPECT_GE(llid(), 0);
        EXPECT_EQ(errno, ERANGE) << "exchange " << i + 2;
    }
}

} // namespace
