// The simulated ONU through the public API only, as a caller's program sees
// it: each test runs in its own process with a fresh ONU, built on the
// simulator's own profile.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "onu.hpp"
#include "profile.hpp"
#include "tarvish.h"

namespace {

// Calls the library against the simulated ONU and compares the answers with what was set before or
// with what the simulator's profile says. Refusal codes, status values, counter steps and the
// shaper capacity are looked up in own, and the helpers refused and mpcpStatus report a failure
// themselves when the profile lacks a name. Many tests set a value and read it back into buffers
// that hold something else, so that a get which writes nothing shows. State builds up within a
// test, so the order of its calls matters, above all for counters and shapers. The last tests
// bypass the library and hand requests to the device through ioctl.
const profile::Profile &own = sim::builtinProfile();

// The code the simulator's profile gives the refusal `name` of `cmd`.
std::uint8_t refused(unsigned cmd, std::string_view name)
{
    // The calls return 0 for success, so a missing refusal that came back as 0 would let a test
    // pass on a request that was served. The check is an EXPECT because an ASSERT cannot stand in
    // a function that returns a value.
    const std::uint8_t code = own.refusalCode(cmd, name);
    EXPECT_NE(code, 0) << "no refusal " << name << " for command " << cmd;
    return code;
}

std::uint8_t mpcpStatus(std::string_view name)
{
    std::uint8_t value = 0;
    EXPECT_TRUE(own.mpcpValue(name, value)) << name;
    return value;
}

// Everything the library prints while `fn` runs.
template <class Fn>
std::string printed(Fn &&fn)
{
    return captured(1, fn);
}

std::array<std::uint8_t, 100> persBlock()
{
    // Starts as zeros, so a failed get is reported here and does not hand stray bytes to the
    // comparison in the caller.
    std::array<std::uint8_t, 100> block{};
    EXPECT_EQ(eponStack_CtlCfgPers(EPON_OP_GET, block.data()), 0);
    return block;
}

TEST(Pers, WholeBlockSetThenGetReturnsTheSameBytes)
{
    std::array<std::uint8_t, 100> written;
    // The factor 3 shares no divisor with 256, so the 100 bytes all differ even after wrapping (i
    // = 85 gives 256, stored as 0). A shifted or swapped byte therefore shows.
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<std::uint8_t>(3 * i + 1);
    ASSERT_EQ(eponStack_CtlCfgPers(EPON_OP_SET, written.data()), 0);
    EXPECT_EQ(persBlock(), written);
}

TEST(Pers, FieldUpdateChangesExactlyThatField)
{
    // The block as it was before any update is the base of the expectation, so bytes that no row
    // of PersMoPara covers must come back unchanged.
    const auto before = persBlock();
    for (std::uint32_t index = 0; index < TARVISH_PERS_FIELD_COUNT; ++index) {
        const PersMoParaEntry &row = PersMoPara[index];
        // Every field gets a fill byte of its own, 0xC0 for index 0 and 0xCB for index 11, so a
        // write that runs into a neighbouring field leaves the wrong value there.
        std::vector<std::uint8_t> value(row.length, static_cast<std::uint8_t>(0xC0 + index));
        ASSERT_EQ(eponStack_CtlSetPersField(index, value.data()), 0) << row.name;
    }
    // Built from the same offsets and lengths, in the same index order as the updates above.
    auto expected = before;
    for (std::uint32_t index = 0; index < TARVISH_PERS_FIELD_COUNT; ++index)
        std::memset(&expected[PersMoPara[index].offset], 0xC0 + index, PersMoPara[index].length);
    EXPECT_EQ(persBlock(), expected);
}

TEST(Pers, DefaultsAreRealisticAndLoadSelectorZeroRestoresThem)
{
    const auto defaults = persBlock();
    const std::uint8_t *mac = &defaults[PersMoPara[11].offset];
    // In the first byte of a MAC address bit 0 marks multicast and bit 1 a locally administered
    // address. 0x02 and 0x06 pass; 0x01 and 0x03 do not.
    EXPECT_EQ(mac[0] & 0x03, 0x02) << "a locally administered unicast address";
    EXPECT_EQ(defaults[PersMoPara[0].offset], 1) << "available";

    // The block is zeroed first so that the restore can be seen. The refused selector 1 is tried
    // while it is still zero, which shows that a refusal loads nothing.
    std::array<std::uint8_t, 100> zeros{};
    ASSERT_EQ(eponStack_CtlCfgPers(EPON_OP_SET, zeros.data()), 0);
    EXPECT_EQ(eponStack_CtlLoadPers(1), refused(EPON_CMD_LOAD_PERS, "selector"));
    EXPECT_EQ(persBlock(), zeros);
    EXPECT_EQ(eponStack_CtlLoadPers(0), 0);
    EXPECT_EQ(persBlock(), defaults);
}

TEST(Settings, EachScalarReadsBackAsSet)
{
    // The bytes within each array differ, so a swap shows, and 300 does not fit in eight bits: cut
    // to a byte it would read back as 44.
    std::uint8_t report = 0x5A, linkNum = 7, l2[2] = {0x12, 0x34}, los[4] = {1, 2, 3, 4};
    std::uint16_t protect = 0xBEEF, hold16 = 300;
    std::uint8_t hold8 = 5;
    // All settings are written before the first is read back. Two that shared a place would
    // overwrite each other, which a read straight after each set would miss.
    ASSERT_EQ(eponStack_CtlCfgReport(EPON_OP_SET, &report), 0);
    ASSERT_EQ(eponStack_CfgLinkNum(EPON_OP_SET, &linkNum), 0);
    ASSERT_EQ(eponStack_CfgL2PonState(EPON_OP_SET, l2), 0);
    ASSERT_EQ(eponStack_CtlCfgLosCheckTime(EPON_OP_SET, los), 0);
    ASSERT_EQ(eponStack_CtlCfgProtectSwitch(EPON_OP_SET, &protect), 0);
    ASSERT_EQ(eponStack_CtlCfgHoldover(EPON_OP_SET, &hold16, &hold8), 0);

    std::uint8_t report2 = 0, linkNum2 = 0, l2b[2] = {}, los2[4] = {}, hold8b = 0;
    std::uint16_t protect2 = 0, hold16b = 0;
    ASSERT_EQ(eponStack_CtlCfgReport(EPON_OP_GET, &report2), 0);
    ASSERT_EQ(eponStack_CfgLinkNum(EPON_OP_GET, &linkNum2), 0);
    ASSERT_EQ(eponStack_CfgL2PonState(EPON_OP_GET, l2b), 0);
    ASSERT_EQ(eponStack_CtlCfgLosCheckTime(EPON_OP_GET, los2), 0);
    ASSERT_EQ(eponStack_CtlCfgProtectSwitch(EPON_OP_GET, &protect2), 0);
    ASSERT_EQ(eponStack_CtlCfgHoldover(EPON_OP_GET, &hold16b, &hold8b), 0);
    EXPECT_EQ(report2, report);
    EXPECT_EQ(linkNum2, linkNum);
    EXPECT_EQ(0, std::memcmp(l2b, l2, 2));
    EXPECT_EQ(0, std::memcmp(los2, los, 4));
    EXPECT_EQ(protect2, protect);
    EXPECT_EQ(hold16b, hold16);
    EXPECT_EQ(hold8b, hold8);
}

TEST(Settings, DebugAndFecAreKeyedByTheirFirstByte)
{
    std::uint8_t debug[2] = {9, 3};
    ASSERT_EQ(eponStack_CtlCfgDebug(EPON_OP_SET, debug), 0);
    // The first byte goes in as the key and the second is filled by the get. 0xEE is neither
    // expected answer, so an untouched byte fails both checks.
    std::uint8_t other[2] = {10, 0xEE}, same[2] = {9, 0xEE};
    ASSERT_EQ(eponStack_CtlCfgDebug(EPON_OP_GET, other), 0);
    ASSERT_EQ(eponStack_CtlCfgDebug(EPON_OP_GET, same), 0);
    EXPECT_EQ(other[1], 0) << "a module never set";
    EXPECT_EQ(same[1], 3);

    std::uint8_t fec[3] = {2, 1, 0};
    ASSERT_EQ(eponStack_CtlCfgFec(EPON_OP_SET, fec), 0);
    // Link 2 was set to 1, 0; link 3 was never set and must read 0. Link 8 is the first number
    // past the eight links 0 to 7.
    std::uint8_t link2[3] = {2, 0xEE, 0xEE}, link3[3] = {3, 0xEE, 0xEE}, link8[3] = {8, 1, 1};
    ASSERT_EQ(eponStack_CtlCfgFec(EPON_OP_GET, link2), 0);
    ASSERT_EQ(eponStack_CtlCfgFec(EPON_OP_GET, link3), 0);
    EXPECT_EQ(link2[1], 1);
    EXPECT_EQ(link2[2], 0);
    EXPECT_EQ(link3[1], 0);
    EXPECT_EQ(eponStack_CtlCfgFec(EPON_OP_SET, link8), refused(EPON_CMD_FEC, "selector"));
}

TEST(Registers, SingleAndBlockAccessReadBackAsWritten)
{
    // 0x1FFC is the last register of the file: the next test asks for two from here and is
    // refused.
    std::uint32_t one = 0xCAFEF00D, back = 0;
    ASSERT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 0x1FFC, 1, &one), 0);
    ASSERT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1FFC, 1, &back), 0);
    EXPECT_EQ(back, one);

    // 99 is the largest count served, as the next test has 100 refused. Register i gets 0x10000 x
    // i + 7, so i = 2 holds 0x20007 and a block off by one register does not compare equal.
    std::array<std::uint32_t, 99> block, read{};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 0x10000u * static_cast<std::uint32_t>(i) + 7;
    ASSERT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 0x1100, 99, block.data()), 0);
    ASSERT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1100, 99, read.data()), 0);
    EXPECT_EQ(read, block);
}

TEST(Registers, AddressesOutsideTheFileAndUnservableCountsAreRefused)
{
    std::array<std::uint32_t, 100> values{};
    // One register below the first, then a block whose second register lies past the end, then an
    // address that is not a multiple of 4.
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x0FFC, 1, values.data()), refused(EPON_CMD_REGISTER, "address"));
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1FFC, 2, values.data()), refused(EPON_CMD_REGISTER, "address"));
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1002, 1, values.data()), refused(EPON_CMD_REGISTER, "address"));
    // 100 registers from 0x1000 would end at 0x1190, well inside the file, so only the count can
    // be the reason here. A count of 0 is no error.
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 100, values.data()), refused(EPON_CMD_REGISTER, "count"));
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 0, values.data()), 0);
    EXPECT_EQ(eponStack_CtlCfgRegister(3, 0x1000, 1, values.data()), refused(EPON_CMD_REGISTER, "operation"));
}

TEST(Addresses, ANullOrBadBufferFailsTheIoctlWithBadAddress)
{
    // The library sends a null array for a count of 2; the driver's copy faults.
    std::string out = printed([] { EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 2, nullptr), -1); });
    // The complaint must name the function and carry the system's text for EFAULT, so a caller can
    // tell a bad buffer from a refused request.
    EXPECT_NE(out.find("eponStack_CtlCfgRegister"), std::string::npos) << out;
    EXPECT_NE(out.find(std::strerror(EFAULT)), std::string::npos) << out;

    // A mapped page without access rights gives an address that is not null and still faults. The
    // get below faults on writing to it, the set on reading from it.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The captured text is dropped; capturing only keeps the expected complaints out of the test's
    // output.
    printed([&] {
        EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 3, static_cast<std::uint32_t *>(page)), -1);
        EXPECT_EQ(eponStack_CtlCfgPers(EPON_OP_SET, static_cast<std::uint8_t *>(page)), -1);
    });
    munmap(page, 4096);
    // The ONU is unharmed and answers the next request.
    std::uint16_t llid = 0;
    EXPECT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
}

TEST(Links, LinkZeroIsRegisteredAndTheOthersAreNot)
{
    std::uint16_t llid = 0;
    std::uint8_t state = 0xEE;
    ASSERT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
    ASSERT_EQ(eponStack_CtlGetLinkMpcpStatus(0, &state), 0);
    EXPECT_NE(llid, sim::noLlid);
    EXPECT_EQ(state, mpcpStatus("registered"));
    // llid and state still hold link 0's answers here, so a call that wrote nothing would fail the
    // two checks below.
    ASSERT_EQ(eponStack_CtlGetLLID(7, &llid), 0);
    ASSERT_EQ(eponStack_CtlGetLinkMpcpStatus(7, &state), 0);
    EXPECT_EQ(llid, sim::noLlid);
    EXPECT_EQ(state, mpcpStatus("deregistered"));
    EXPECT_EQ(eponStack_CtlGetLLID(8, &llid), refused(EPON_CMD_LLID, "selector"));
}

TEST(Links, TheTransmitterTurnedOffDeregistersAndBackOnReregisters)
{
    std::uint16_t registeredLlid = 0, llid = 0;
    std::uint8_t state = 0;
    ASSERT_EQ(eponStack_CtlGetLLID(0, &registeredLlid), 0);
    // The two switches work in opposite senses: 0 turns the laser off, while 1 turns silence on.
    // Each step therefore carries its own off and on bytes.
    struct Step {
        int (*set)(std::uint8_t, std::uint8_t);
        std::uint8_t off, on;
    };
    // Each step ends with the transmitter on again, so the silence step starts from a registered
    // link. Registering again must bring back the same LLID, not just any valid one.
    for (Step step : {Step{eponStack_CtlSetLaserEnable, 0, 1}, Step{eponStack_CtlSetSilence, 1, 0}}) {
        ASSERT_EQ(step.set(0, step.off), 0);
        ASSERT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
        ASSERT_EQ(eponStack_CtlGetLinkMpcpStatus(0, &state), 0);
        EXPECT_EQ(llid, sim::noLlid);
        EXPECT_EQ(state, mpcpStatus("deregistered"));
        ASSERT_EQ(step.set(0, step.on), 0);
        ASSERT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
        ASSERT_EQ(eponStack_CtlGetLinkMpcpStatus(0, &state), 0);
        EXPECT_EQ(llid, registeredLlid);
        EXPECT_EQ(state, mpcpStatus("registered"));
    }
    EXPECT_EQ(eponStack_CtlSetLaserEnable(1, 0), refused(EPON_CMD_LASER_ENABLE, "selector")) << "one transmitter";
}

// Indexed by kind - 1, since the profile numbers its kinds from 1. The buffer is a void pointer
// because entry layouts differ between kinds.
int (*const fetch[])(void *, std::uint8_t) = {eponStack_CtlPonStatsGet, eponStack_CtlLinkStatsGet,
                                              eponStack_CtlLifStatsGet};

TEST(Statistics, GatheringAdvancesEveryCounterByItsStep)
{
    // Four gathers with different selectors, each advancing the counters of all three kinds by one
    // step. This is where the 4 in the expected values below comes from.
    for (std::uint8_t selector : {40, 80, 120, 0})
        ASSERT_EQ(eponStack_StatsGather(selector), 0) << "any selector gathers";
    for (std::uint8_t kind = 1; kind <= 3; ++kind) {
        const profile::Stats *s = own.statsKind(kind);
        // An ASSERT, because s is dereferenced from the next line on.
        ASSERT_TRUE(s);
        const std::size_t n = s->counterCount;
        // Two entries more asked than there are: nothing is written behind the last.
        std::vector<std::uint8_t> entries((n + 2) * s->entrySize, 0xEE);
        // n + 2 has to fit the one-byte count and still be a count that is served; the PON fetch
        // refuses 100.
        ASSERT_EQ(fetch[kind - 1](entries.data(), static_cast<std::uint8_t>(n + 2)), 0);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t number = 0;
            std::uint64_t value = 0;
            s->decode(entries.data() + i * s->entrySize, i, number, value);
            EXPECT_EQ(number, s->counters[i].number) << s->counters[i].name.view();
            EXPECT_EQ(value, 4u * s->counters[i].step) << s->counters[i].name.view();
        }
        // The last two entries must still be all 0xEE: asking for more than there is fills only
        // the entries that exist.
        EXPECT_EQ(std::vector<std::uint8_t>(entries.begin() + n * s->entrySize, entries.end()),
                  std::vector<std::uint8_t>(2 * s->entrySize, 0xEE));
    }
}

TEST(Statistics, CountsAndSelectors)
{
    // 300 words leave 12 bytes for each of 100 entries.
    std::array<std::uint32_t, 300> entries{};
    EXPECT_EQ(eponStack_CtlPonStatsGet(entries.data(), 0), 0);
    EXPECT_EQ(eponStack_CtlPonStatsGet(entries.data(), 100), refused(EPON_CMD_STATS, "count"));
    for (std::uint8_t selector : {0, 1, 2, 3})
        EXPECT_EQ(eponStack_DumpStats(selector), 0);
    EXPECT_EQ(eponStack_DumpStats(4), refused(EPON_CMD_STATS_DUMP, "selector"));
}

TEST(CtcAlarms, StatesAndThresholdsReadBackAsSetAndUnsetIdsReadZero)
{
    // 0x0101 and 1 share their low byte. If ids were cut to eight bits, the state 2 set for 0x0101
    // would replace the 1 of id 1, and the check of gotStates[2] would fail.
    const std::uint16_t ids[] = {1, 0x0101, 65535};
    std::uint8_t states[] = {1, 2, 3};
    std::uint32_t first[] = {10, 20, 0xFFFFFFFF}, second[] = {11, 21, 0};
    ASSERT_EQ(eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, ids, 3, states), 0);
    ASSERT_EQ(eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, ids, 3, first, second), 0);

    // Asked in another order than set, with the unset id 7 in the middle, so answers have to
    // follow the id and not the position: states 3, 0, 1.
    const std::uint16_t asked[] = {65535, 7, 1};
    std::uint8_t gotStates[3] = {0xEE, 0xEE, 0xEE};
    std::uint32_t gotFirst[3] = {}, gotSecond[3] = {};
    ASSERT_EQ(eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, asked, 3, gotStates), 0);
    ASSERT_EQ(eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, asked, 3, gotFirst, gotSecond), 0);
    EXPECT_EQ(gotStates[0], 3);
    EXPECT_EQ(gotStates[1], 0);
    EXPECT_EQ(gotStates[2], 1);
    EXPECT_EQ(gotFirst[0], 0xFFFFFFFFu);
    EXPECT_EQ(gotSecond[0], 0u);
    EXPECT_EQ(gotFirst[1], 0u);
    EXPECT_EQ(gotFirst[2], 10u);
    EXPECT_EQ(gotSecond[2], 11u);
}

TEST(CtcStatistics, RefusedWhileDisabledServedOnceEnabledAndCleared)
{
    const std::uint8_t ids[] = {0, 5};
    // Not zero beforehand, so that the check after the refused fetch can tell that values[0] was
    // left alone.
    std::uint32_t values[4] = {1, 2, 3, 4};
    const std::uint8_t disabled = refused(EPON_CMD_CTC_STATS, "disabled");
    const std::string out = printed([&] { EXPECT_EQ(eponStack_CtlGetCtcStats(0, ids, 2, values), disabled); });
    EXPECT_NE(out.find("Ctc Stats disable"), std::string::npos);
    EXPECT_EQ(values[0], 1u);

    std::uint8_t enable = 1;
    std::uint32_t period = 15;
    ASSERT_EQ(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &enable, &period), 0);
    // Both are cleared so that the get has to bring back 1 and 15 itself.
    enable = 0;
    period = 0;
    ASSERT_EQ(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &enable, &period), 0);
    EXPECT_EQ(enable, 1);
    EXPECT_EQ(period, 15u);

    // Each fetch advances a counter by 16 x (id + 1) before answering.
    ASSERT_EQ(eponStack_CtlGetCtcStats(0, ids, 2, values), 0);
    // Answers come as pairs of id and value, so values[1] belongs to id 0 and values[3] to id 5.
    // After two fetches they are 2 x 16 x 1 = 32 and 2 x 16 x 6 = 192.
    ASSERT_EQ(eponStack_CtlGetCtcStats(0, ids, 2, values), 0);
    EXPECT_EQ(values[0], 0u);
    EXPECT_EQ(values[1], 32u);
    EXPECT_EQ(values[3], 192u);
    // Id 0 already stands at 32 under selector 0, yet under selector 1 it answers its first step,
    // 16.
    ASSERT_EQ(eponStack_CtlGetCtcStats(1, ids, 1, values), 0);
    EXPECT_EQ(values[1], 16u) << "counters are kept per selector";

    // Clearing sets the counters back but leaves the statistics enabled: the next fetch is served
    // and answers one step each, 16 and 96.
    ASSERT_EQ(eponStack_CtlClearCtcStats(), 0);
    ASSERT_EQ(eponStack_CtlGetCtcStats(0, ids, 2, values), 0);
    EXPECT_EQ(values[1], 16u);
    EXPECT_EQ(values[3], 96u);

    // An id asked twice in one fetch advances twice, whether held before or not.
    const std::uint8_t twice[] = {2, 5, 2, 5};
    // Four ids need eight words. Id 2 steps by 48 and has not been fetched yet, so it answers 48,
    // then 96. Id 5 steps by 96 and stands at 96 since the clear, so it answers 192, then 288.
    std::uint32_t answers[8] = {};
    ASSERT_EQ(eponStack_CtlGetCtcStats(0, twice, 4, answers), 0);
    EXPECT_EQ(answers[1], 48u);
    EXPECT_EQ(answers[3], 192u);
    EXPECT_EQ(answers[5], 96u);
    EXPECT_EQ(answers[7], 288u);
    // Fetches only the first id, 2. It goes on from 96 to 144, so both advances of the double
    // request were kept.
    ASSERT_EQ(eponStack_CtlGetCtcStats(0, twice, 1, answers), 0);
    EXPECT_EQ(answers[1], 144u);
}

TEST(Queues, LinkQueueAndBurstCapacitiesReadBackAsSet)
{
    std::array<std::uint8_t, 8> table{1, 2, 3, 4, 5, 6, 7, 8}, got{}; // the profile's queue table
    std::uint8_t value = 0x42, gotValue = 0;
    ASSERT_EQ(eponStack_CtlCfgLinkQueue(EPON_OP_SET, 3, table.data(), &value), 0);
    ASSERT_EQ(eponStack_CtlCfgLinkQueue(EPON_OP_GET, 3, got.data(), &gotValue), 0);
    EXPECT_EQ(got, table);
    EXPECT_EQ(gotValue, value);
    EXPECT_EQ(eponStack_CtlCfgLinkQueue(EPON_OP_GET, 8, got.data(), &gotValue), refused(EPON_CMD_LINK_QUEUE, "selector"));

    std::uint16_t caps[8] = {100, 200, 65535};
    // On a set the count says how many entries of caps are valid; on a get the same argument
    // receives how many are held.
    std::uint8_t count = 3;
    ASSERT_EQ(eponStack_CtCfgBurstCap(EPON_OP_SET, 4, caps, &count), 0);
    std::uint16_t back[8] = {};
    std::uint8_t backCount = 0;
    ASSERT_EQ(eponStack_CtCfgBurstCap(EPON_OP_GET, 4, back, &backCount), 0);
    EXPECT_EQ(backCount, 3);
    // Only the three entries that the count covers are compared.
    EXPECT_EQ(0, std::memcmp(back, caps, 3 * sizeof caps[0]));
    // backCount still holds 3 from the get before, so the 0 has to be written by this call.
    ASSERT_EQ(eponStack_CtCfgBurstCap(EPON_OP_GET, 5, back, &backCount), 0);
    EXPECT_EQ(backCount, 0) << "a selector never set";
}

TEST(Shapers, AddReadDeleteAndAFullTable)
{
    std::uint32_t first = 1000000, second = 2000;
    // 258 is 0x0102, two different bytes: swapped, it would read back as 513.
    std::uint16_t third = 258;
    std::uint8_t id = 0;
    ASSERT_EQ(eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id), 0);
    // A set hands the new shaper's id back through the last argument. It started as 0, so any
    // other value shows that it was written.
    EXPECT_NE(id, 0);

    std::uint32_t f = 0, s = 0;
    std::uint16_t t = 0;
    // Here the operation bytes 0 and 3 read like a get, whereas the register command refuses 3 and
    // the report command refuses 0.
    for (std::uint8_t op : {std::uint8_t{EPON_OP_GET}, std::uint8_t{0}, std::uint8_t{3}}) {
        ASSERT_EQ(eponStack_CtlCfgShaper(op, &f, &s, &t, &id), 0) << "op " << int(op);
        EXPECT_EQ(f, first);
        EXPECT_EQ(s, second);
        EXPECT_EQ(t, third);
    }
    ASSERT_EQ(eponStack_CtlDelShaper(id), 0);
    // The second delete and the get both name an id that is no longer held, and both get the same
    // refusal.
    EXPECT_EQ(eponStack_CtlDelShaper(id), refused(EPON_CMD_SHAPER, "unknown_id"));
    EXPECT_EQ(eponStack_CtlCfgShaper(EPON_OP_GET, &f, &s, &t, &id), refused(EPON_CMD_SHAPER, "unknown_id"));

    std::vector<std::uint8_t> ids;
    // The table is empty again, since the only shaper was deleted above. Exactly
    // capacities.shapers adds must therefore succeed, and the one after them finds it full.
    for (std::size_t i = 0; i < own.capacities.shapers; ++i) {
        ASSERT_EQ(eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id), 0);
        ids.push_back(id);
    }
    EXPECT_EQ(eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id), refused(EPON_CMD_SHAPER, "table_full"));
    // adjacent_find compares neighbours only, so the ids are sorted first to bring equal ones
    // together.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids are distinct";
}

TEST(Transmitter, PowerAndKeys)
{
    EXPECT_EQ(eponStack_CtlSetTxPower(0, 0xFFFF), 0);
    EXPECT_EQ(eponStack_CtlSetTxPower(1, 10), refused(EPON_CMD_TX_POWER, "selector"));
    // Setting the key mode alone does not change the key in use: it still reads 0 below, until key
    // data is stored.
    EXPECT_EQ(eponStack_CtlSetKeyMode(1, 2, 258), 0);

    std::uint8_t inUse = 0xEE;
    ASSERT_EQ(eponStack_CtlGetKeyInuse(2, &inUse), 0);
    EXPECT_EQ(inUse, 0);
    const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Key index 1 for selector 2.
    ASSERT_EQ(eponStack_CtlSetKeyData(1, 2, 0, key, 0), 0);
    // Storing data for key index 1 also puts that key in use, without a further call.
    ASSERT_EQ(eponStack_CtlGetKeyInuse(2, &inUse), 0);
    EXPECT_EQ(inUse, 1);
    EXPECT_EQ(eponStack_CtlSetPid(-5), 0);
}

TEST(Requests, OperationBytesTheCommandDoesNotTakeAreRefused)
{
    std::array<std::uint8_t, 100> block{};
    std::uint8_t byte = 0;
    std::uint16_t caps[8] = {};
    // Which operation bytes are taken differs by command, so three commands are tried with bytes
    // that are neither get nor set.
    EXPECT_EQ(eponStack_CtlCfgPers(7, block.data()), refused(EPON_CMD_PERS, "operation"));
    EXPECT_EQ(eponStack_CtlCfgReport(0, &byte), refused(EPON_CMD_REPORT, "operation"));
    EXPECT_EQ(eponStack_CtCfgBurstCap(3, 0, caps, &byte), refused(EPON_CMD_BURST_CAP, "operation"));
}

TEST(Requests, UnknownRequestNumbersFailWithENOTTY)
{
    int fd = open("/dev/epon_stack_shell", O_RDWR);
    ASSERT_GE(fd, 0);
    std::array<std::uint8_t, 24> request{};
    for (unsigned long code : {24ul, 31ul, 255ul, 0x40044501ul}) {
        // A successful call need not reset errno. Cleared here, an ENOTTY left by the previous
        // number cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(ioctl(fd, code, request.data()), -1) << code;
        EXPECT_EQ(errno, ENOTTY) << code;
    }
    // The same buffer and descriptor with a known request number succeed, so the failures above
    // come from the numbers alone. Byte 1 is the operation; the zero in byte 2 selects link 0.
    request[1] = EPON_OP_GET;
    EXPECT_EQ(ioctl(fd, EPON_CMD_LLID, request.data()), 0);
    close(fd);
}

// A burst capacity request as the library packs it, with the count byte and
// buffer address at their places; the wide host's full address behind it.
std::array<std::uint8_t, 24> burstRequest(std::uint8_t op, std::uint8_t selector, std::uint8_t count,
                                          std::uint16_t *caps)
{
    // Byte 0 stays 0 and receives the refusal code, which the test below reads there.
    std::array<std::uint8_t, 24> r{};
    r[1] = op;
    r[2] = selector;
    r[3] = count;
    const auto address = reinterpret_cast<std::uintptr_t>(caps);
    // Keeps the low 32 bits only: of 0x7f1234567890 just 0x34567890 remains. On a 64-bit host the
    // address could not be followed from that, so the whole of it is also stored from byte 16 on.
    const auto low = static_cast<std::uint32_t>(address);
    std::memcpy(&r[4], &low, sizeof low);
    const std::uint64_t wide = address;
    std::memcpy(&r[16], &wide, sizeof wide);
    return r;
}

// The library never sends more than 8 capacities; a caller of its own may.
TEST(Requests, ABurstCapacitySetOfNineIsRefusedAsACountAndChangesNothing)
{
    // Three capacities are stored first, so that there is something the refused set could have
    // damaged.
    std::uint16_t caps[8] = {11, 22, 33};
    std::uint8_t count = 3;
    ASSERT_EQ(eponStack_CtCfgBurstCap(EPON_OP_SET, 6, caps, &count), 0);

    const int fd = open("/dev/epon_stack_shell", O_RDWR);
    ASSERT_GE(fd, 0);
    // Nine real elements: reading all of them would stay inside the array, so a bad address cannot
    // be the cause of the refusal.
    std::uint16_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto request = burstRequest(EPON_OP_SET, 6, 9, nine);
    // A refusal is not a failed ioctl: the call returns 0 and the code stands in byte 0 of the
    // request. A buffer that faults makes the library's calls return -1 instead.
    ASSERT_EQ(ioctl(fd, EPON_CMD_BURST_CAP, request.data()), 0);
    EXPECT_EQ(request[0], refused(EPON_CMD_BURST_CAP, "count"));
    close(fd);

    std::uint16_t back[8] = {};
    std::uint8_t backCount = 0;
    ASSERT_EQ(eponStack_CtCfgBurstCap(EPON_OP_GET, 6, back, &backCount), 0);
    EXPECT_EQ(backCount, 3);
    EXPECT_EQ(0, std::memcmp(back, caps, 3 * sizeof caps[0]));
}

} // namespace
