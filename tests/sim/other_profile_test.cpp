// The simulator built on another driver's profile (TARVISH_PROFILE names
// tests/sim/profiles/other.json), through the public API only: its counters
// and entry layouts, its register file, its tables, status values and
// refusal codes, none of them the simulator's own.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "tarvish.h"

namespace {

// As other.json names them.
constexpr std::uint8_t operation = 40, count = 41, selector = 42, address = 43, unknownId = 44, tableFull = 45,
                       disabled = 46;
constexpr std::uint8_t registered = 9, deregistered = 4;

std::uint32_t word(const std::uint8_t *at)
{
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

std::uint16_t half(const std::uint8_t *at)
{
    std::uint16_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

TEST(OtherProfile, FetchesWriteTheProfilesEntriesForItsCounters)
{
    ASSERT_EQ(eponStack_StatsGather(0), 0);
    ASSERT_EQ(eponStack_StatsGather(0), 0);

    // PON: 8-byte entries without a counter number, the value as high and low words.
    std::array<std::uint8_t, 5 * 8> pon;
    pon.fill(0xEE);
    ASSERT_EQ(eponStack_CtlPonStatsGet(pon.data(), 5), 0);
    const std::uint64_t ponValues[] = {6, 8192, 0}; // frames, octets, errors: two steps each
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::uint64_t{word(&pon[8 * i])} << 32 | word(&pon[8 * i + 4]), ponValues[i]) << "entry " << i;
    EXPECT_EQ(std::vector<std::uint8_t>(pon.begin() + 24, pon.end()), std::vector<std::uint8_t>(16, 0xEE))
        << "three counters: nothing written behind them";

    // Link: 6-byte entries, a 2-byte counter number and a 4-byte value.
    std::array<std::uint8_t, 2 * 6 + 6> link;
    link.fill(0xEE);
    ASSERT_EQ(eponStack_CtlLinkStatsGet(link.data(), 2), 0);
    EXPECT_EQ(half(&link[0]), 10);
    EXPECT_EQ(word(&link[2]), 14u);
    EXPECT_EQ(half(&link[6]), 20);
    EXPECT_EQ(word(&link[8]), 18u);
    EXPECT_EQ(link[12], 0xEE);

    // A kind the profile does not serve.
    EXPECT_EQ(eponStack_CtlLifStatsGet(link.data(), 1), selector);
    EXPECT_EQ(eponStack_DumpStats(3), selector);
    EXPECT_EQ(eponStack_CtlPonStatsGet(pon.data(), 100), count);
}

TEST(OtherProfile, RegisterBlocksStepThroughTheProfilesFile)
{
    // Registers 16 bytes apart from 0x100 to 0x1f0.
    std::uint32_t values[3] = {0xA0, 0xB0, 0xC0}, back[3] = {};
    ASSERT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 0x100, 3, values), 0);
    ASSERT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x110, 2, back), 0);
    EXPECT_EQ(back[0], 0xB0u);
    EXPECT_EQ(back[1], 0xC0u);
    std::uint32_t last = 7;
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 0x1f0, 1, &last), 0);
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1f0, 1, back), 0);
    EXPECT_EQ(back[0], 7u);

    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x104, 1, back), address) << "not a multiple of 16";
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1f0, 2, back), address) << "the second one past the end";
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 0x0f0, 1, values), address) << "below the first";
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 0x1000, 1, values), address) << "the simulator's own file";
    EXPECT_EQ(eponStack_CtlCfgRegister(3, 0x100, 1, values), operation);
}

TEST(OtherProfile, LinksAnswerTheProfilesStatusValues)
{
    std::uint8_t state = 0;
    std::uint16_t llid = 0;
    ASSERT_EQ(eponStack_CtlGetLinkMpcpStatus(0, &state), 0);
    EXPECT_EQ(state, registered);
    ASSERT_EQ(eponStack_CtlGetLinkMpcpStatus(1, &state), 0);
    EXPECT_EQ(state, deregistered);
    ASSERT_EQ(eponStack_CtlGetLLID(1, &llid), 0);
    EXPECT_EQ(llid, 0xFFFF);
    EXPECT_EQ(eponStack_CtlGetLLID(2, &llid), selector) << "two links";
    EXPECT_EQ(eponStack_CtlGetLinkMpcpStatus(2, &state), selector);
    std::uint8_t fec[3] = {2, 1, 1};
    EXPECT_EQ(eponStack_CtlCfgFec(EPON_OP_SET, fec), selector);
}

TEST(OtherProfile, TablesHaveTheProfilesSizes)
{
    // A queue table of 4 bytes: exactly those move, either way.
    std::array<std::uint8_t, 8> table{1, 2, 3, 4, 5, 6, 7, 8}, got;
    got.fill(0xEE);
    std::uint8_t value = 3, gotValue = 0;
    ASSERT_EQ(eponStack_CtlCfgLinkQueue(EPON_OP_SET, 1, table.data(), &value), 0);
    ASSERT_EQ(eponStack_CtlCfgLinkQueue(EPON_OP_GET, 1, got.data(), &gotValue), 0);
    EXPECT_EQ(got, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(gotValue, 3);
    EXPECT_EQ(eponStack_CtlCfgLinkQueue(EPON_OP_GET, 2, got.data(), &gotValue), selector);

    // At most 3 burst capacities; a set of 4 changes nothing.
    std::uint16_t caps[8] = {1, 2, 3, 4};
    std::uint8_t n = 3;
    ASSERT_EQ(eponStack_CtCfgBurstCap(EPON_OP_SET, 0, caps, &n), 0);
    n = 4;
    EXPECT_EQ(eponStack_CtCfgBurstCap(EPON_OP_SET, 0, caps, &n), count);
    std::uint16_t back[8] = {};
    ASSERT_EQ(eponStack_CtCfgBurstCap(EPON_OP_GET, 0, back, &n), 0);
    EXPECT_EQ(n, 3);

    // Three shapers.
    std::uint32_t first = 1, second = 2;
    std::uint16_t third = 3;
    std::uint8_t id = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id), 0);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id), tableFull);
    EXPECT_EQ(eponStack_CtlDelShaper(4), unknownId);
}

TEST(OtherProfile, CtcStatisticsServeTheProfilesIdsAndStep)
{
    const std::uint8_t ids[] = {1, 10};
    std::uint32_t values[4] = {};
    captured(1, [&] { EXPECT_EQ(eponStack_CtlGetCtcStats(0, ids, 2, values), disabled); });
    std::uint8_t enable = 1;
    std::uint32_t period = 5;
    ASSERT_EQ(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &enable, &period), 0);

    // Ids 1..10; each fetch first adds 5 x (id + 1).
    ASSERT_EQ(eponStack_CtlGetCtcStats(0, ids, 2, values), 0);
    EXPECT_EQ(values[1], 10u);
    EXPECT_EQ(values[3], 55u);
    for (std::uint8_t outside : {0, 11, 255}) {
        const std::uint8_t mixed[] = {1, outside};
        EXPECT_EQ(eponStack_CtlGetCtcStats(0, mixed, 2, values), selector) << int(outside);
    }
    // The refused fetches advanced nothing.
    ASSERT_EQ(eponStack_CtlGetCtcStats(0, ids, 1, values), 0);
    EXPECT_EQ(values[1], 20u);
}

// The state file must fit the profile in force: one of eight links does not.
TEST(OtherProfile, AStateFileOfTheSimulatorsOwnProfileIsRefused)
{
    const std::string path = TARVISH_TEST_TMPDIR "/other-profile-state.json";
    std::ofstream(path) << R"({"format": "tarvish-sim-state", "version": 1, "links": {"7": {"registered": true}}})";
    ::setenv("TARVISH_SIM_STATE", path.c_str(), 1); // read on the first exchange
    std::uint16_t llid = 0;
    std::string printed;
    const std::string complaint =
        captured(2, [&] { printed = captured(1, [&] { EXPECT_EQ(eponStack_CtlGetLLID(0, &llid), -1); }); });
    EXPECT_EQ(complaint, "tarvish-sim: " + path + ": links.7: key out of range 0..1 (profile \"other\")\n");
    EXPECT_NE(printed.find(std::strerror(EIO)), std::string::npos) << printed;
    std::remove(path.c_str());
}

} // namespace
