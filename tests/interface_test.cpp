// Properties every operation shares: its own command and its own name and
// line in the error line, and argument refusals that touch nothing.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>

#include "fixture.hpp"

namespace {

using test::DriverTest;

// Caller memory valid for every operation below.
std::uint8_t bytes[TARVISH_PERS_BLOCK_SIZE];
std::uint16_t words16[8];
std::uint32_t words32[2 * TARVISH_BATCH_MAX];
// Kept apart from words32 so that the alarm threshold and shaper calls, which take two 32-bit
// addresses, get distinct memory for each.
std::uint32_t more32[TARVISH_BATCH_MAX];
// Passed by address to eponStack_CtCfgBurstCap as its element count. It must be neither zero nor
// larger than words16, whose eight elements leave ample room for 2.
std::uint8_t count8 = 2;

// One row per public operation, pairing the call with what the test must see of it. The name has
// to be spelled exactly as the function, because it is searched for in the printed error line.
struct Operation {
    const char *name;
    // The expected ioctl request. It need not be unique in the table: the three stats gets share
    // EPON_CMD_STATS, and a set or delete may share its command with the matching get, so a
    // command alone does not identify an operation.
    unsigned long cmd;
    // Takes no arguments, so one loop can drive functions of quite different signatures. The
    // lambdas need no captures because the memory they pass has static storage.
    std::function<int()> call;
};

// Arguments here must be ones the library accepts, since a refused call would make no exchange and
// fail the count in the test. Operations that can both get and set are called as gets. A new
// operation is covered by this test only once it has a row here.
const Operation operations[] = {
    {"eponStack_CtlSetPid", EPON_CMD_PID, [] { return eponStack_CtlSetPid(1); }},
    {"eponStack_CtlCfgPers", EPON_CMD_PERS, [] { return eponStack_CtlCfgPers(EPON_OP_GET, bytes); }},
    {"eponStack_CtlSetPersField", EPON_CMD_PERS, [] { return eponStack_CtlSetPersField(0, bytes); }},
    {"eponStack_CtlLoadPers", EPON_CMD_LOAD_PERS, [] { return eponStack_CtlLoadPers(1); }},
    {"eponStack_CtlCfgDebug", EPON_CMD_DEBUG, [] { return eponStack_CtlCfgDebug(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgReport", EPON_CMD_REPORT, [] { return eponStack_CtlCfgReport(EPON_OP_GET, bytes); }},
    {"eponStack_CfgLinkNum", EPON_CMD_LINK_NUM, [] { return eponStack_CfgLinkNum(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgFec", EPON_CMD_FEC, [] { return eponStack_CtlCfgFec(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgProtectSwitch", EPON_CMD_PROTECT_SWITCH,
     [] { return eponStack_CtlCfgProtectSwitch(EPON_OP_GET, words16); }},
    {"eponStack_CtlCfgHoldover", EPON_CMD_HOLDOVER,
     [] { return eponStack_CtlCfgHoldover(EPON_OP_GET, words16, bytes); }},
    {"eponStack_CtlCfgLosCheckTime", EPON_CMD_LOS_CHECK_TIME,
     [] { return eponStack_CtlCfgLosCheckTime(EPON_OP_GET, bytes); }},
    {"eponStack_CfgL2PonState", EPON_CMD_L2_PON_STATE,
     [] { return eponStack_CfgL2PonState(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgRegister", EPON_CMD_REGISTER,
     [] { return eponStack_CtlCfgRegister(EPON_OP_GET, 0, 1, words32); }},
    {"eponStack_CtlGetLLID", EPON_CMD_LLID, [] { return eponStack_CtlGetLLID(0, words16); }},
    {"eponStack_CtlGetLinkMpcpStatus", EPON_CMD_MPCP_STATUS,
     [] { return eponStack_CtlGetLinkMpcpStatus(0, bytes); }},
    {"eponStack_CtlPonStatsGet", EPON_CMD_STATS, [] { return eponStack_CtlPonStatsGet(bytes, 1); }},
    {"eponStack_CtlLinkStatsGet", EPON_CMD_STATS, [] { return eponStack_CtlLinkStatsGet(bytes, 1); }},
    {"eponStack_CtlLifStatsGet", EPON_CMD_STATS, [] { return eponStack_CtlLifStatsGet(bytes, 1); }},
    {"eponStack_DumpStats", EPON_CMD_STATS_DUMP, [] { return eponStack_DumpStats(0); }},
    {"eponStack_StatsGather", EPON_CMD_STATS_GATHER, [] { return eponStack_StatsGather(0); }},
    {"eponStack_CtlCfgCtcAlarmState", EPON_CMD_CTC_ALARM_STATE,
     [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, words16, 2, bytes); }},
    {"eponStack_CtlCfgCtcAlarmThreshold", EPON_CMD_CTC_ALARM_THRESHOLD,
     [] { return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, words16, 2, words32, more32); }},
    {"eponStack_CtlCfgCtcStatsPeriod", EPON_CMD_CTC_STATS_PERIOD,
     [] { return eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, bytes, words32); }},
    {"eponStack_CtlGetCtcStats", EPON_CMD_CTC_STATS,
     [] { return eponStack_CtlGetCtcStats(0, bytes, 2, words32); }},
    {"eponStack_CtlClearCtcStats", EPON_CMD_CTC_STATS, [] { return eponStack_CtlClearCtcStats(); }},
    {"eponStack_CtlCfgLinkQueue", EPON_CMD_LINK_QUEUE,
     [] { return eponStack_CtlCfgLinkQueue(EPON_OP_GET, 0, bytes, bytes); }},
    {"eponStack_CtCfgBurstCap", EPON_CMD_BURST_CAP,
     [] { return eponStack_CtCfgBurstCap(EPON_OP_GET, 0, words16, &count8); }},
    {"eponStack_CtlCfgShaper", EPON_CMD_SHAPER,
     [] { return eponStack_CtlCfgShaper(EPON_OP_GET, words32, more32, words16, bytes); }},
    {"eponStack_CtlDelShaper", EPON_CMD_SHAPER, [] { return eponStack_CtlDelShaper(1); }},
    {"eponStack_CtlSetTxPower", EPON_CMD_TX_POWER, [] { return eponStack_CtlSetTxPower(0, 1); }},
    {"eponStack_CtlSetLaserEnable", EPON_CMD_LASER_ENABLE, [] { return eponStack_CtlSetLaserEnable(0, 1); }},
    {"eponStack_CtlSetSilence", EPON_CMD_SILENCE, [] { return eponStack_CtlSetSilence(0, 1); }},
    {"eponStack_CtlGetKeyInuse", EPON_CMD_KEY_INUSE, [] { return eponStack_CtlGetKeyInuse(0, bytes); }},
    {"eponStack_CtlSetKeyMode", EPON_CMD_KEY_MODE, [] { return eponStack_CtlSetKeyMode(1, 2, 3); }},
    {"eponStack_CtlSetKeyData", EPON_CMD_KEY_DATA,
     [] { return eponStack_CtlSetKeyData(1, 2, 3, bytes, 5); }},
};

using Interface = DriverTest;

// Makes each operation's single exchange fail, then reads the command from the recorded call and
// the name and line number from the captured output. Failure is forced because the error line is
// the only place where the reporting statement shows itself.
TEST_F(Interface, EachOperationSendsItsCommandAndNamesItsOwnLineOnFailure)
{
    // Maps each printed source line to the first operation that printed it, which turns a shared
    // reporting statement into a duplicate key.
    std::map<int, const char *> lineUsers;
    for (const auto &op : operations) {
        // Queued before the call, as the driver consumes it during the exchange. A row that made
        // no exchange would leave its answer behind for the next one.
        driver.then({.ret = -1, .error = EIO});
        // Recorded calls pile up over the loop, so the expectation is relative: the first row goes
        // from 0 to 1, the second from 1 to 2.
        const std::size_t before = driver.calls.size();
        EXPECT_EQ(run(op.call), -1) << op.name;
        // An assertion rather than an expectation, because the next lines read calls.back(), which
        // is undefined on an empty list and would be the previous row's call if nothing had been
        // sent.
        ASSERT_EQ(driver.calls.size(), before + 1) << op.name << " makes one exchange";
        EXPECT_EQ(driver.calls.back().cmd, op.cmd) << op.name;
        // Independent of the table: if a row's own constant were 24, the comparison above would
        // pass and this one would still fail.
        EXPECT_NE(driver.calls.back().cmd, 24u) << op.name;
        // The reason is taken from strerror on the running host, so the expectation follows that C
        // library's wording for EIO.
        EXPECT_TRUE(test::matchesLines(output, test::errorLine(op.name, std::strerror(EIO)))) << op.name;

        // Each reporting statement prints its own line, not the shared exchange's.
        const int line = test::reportedLine(output, op.name);
        const auto [user, fresh] = lineUsers.emplace(line, op.name);
        EXPECT_TRUE(fresh) << op.name << " prints line " << line << " as " << user->second << " does";
    }
    // One open serves the whole table: the channel is opened by the first operation and kept
    // although every exchange on it fails.
    EXPECT_EQ(driver.opens(), 1);
}

// A call that must be turned down on its arguments alone. Here the name is just a label for
// failure messages, not a function name, since no error line is expected to carry it.
struct Refusal {
    const char *name;
    std::function<int()> call;
};

// Each row aims at one check, with the remaining arguments acceptable where possible, so that a
// missing check is not hidden by another. The two holdover rows, for example, null one address
// each. TARVISH_PERS_FIELD_COUNT is the first index past the end, and a count of 100 is refused
// where the table above has 2 accepted.
const Refusal refusals[] = {
    {"pers block", [] { return eponStack_CtlCfgPers(EPON_OP_GET, nullptr); }},
    {"pers field value", [] { return eponStack_CtlSetPersField(0, nullptr); }},
    {"pers field index", [] { return eponStack_CtlSetPersField(TARVISH_PERS_FIELD_COUNT, bytes); }},
    {"debug", [] { return eponStack_CtlCfgDebug(EPON_OP_SET, nullptr); }},
    {"report", [] { return eponStack_CtlCfgReport(EPON_OP_SET, nullptr); }},
    {"link number", [] { return eponStack_CfgLinkNum(EPON_OP_SET, nullptr); }},
    {"fec", [] { return eponStack_CtlCfgFec(EPON_OP_SET, nullptr); }},
    {"protect switch", [] { return eponStack_CtlCfgProtectSwitch(EPON_OP_SET, nullptr); }},
    {"holdover 16", [] { return eponStack_CtlCfgHoldover(EPON_OP_GET, nullptr, bytes); }},
    {"holdover 8", [] { return eponStack_CtlCfgHoldover(EPON_OP_GET, words16, nullptr); }},
    {"los check time", [] { return eponStack_CtlCfgLosCheckTime(EPON_OP_SET, nullptr); }},
    {"l2 pon state", [] { return eponStack_CfgL2PonState(EPON_OP_SET, nullptr); }},
    {"register count 0", [] { return eponStack_CtlCfgRegister(EPON_OP_GET, 0, 0, nullptr); }},
    {"register write one", [] { return eponStack_CtlCfgRegister(EPON_OP_SET, 0, 1, nullptr); }},
    {"llid", [] { return eponStack_CtlGetLLID(0, nullptr); }},
    {"mpcp status", [] { return eponStack_CtlGetLinkMpcpStatus(0, nullptr); }},
    {"pon stats", [] { return eponStack_CtlPonStatsGet(nullptr, 1); }},
    {"link stats", [] { return eponStack_CtlLinkStatsGet(nullptr, 1); }},
    {"lif stats", [] { return eponStack_CtlLifStatsGet(nullptr, 1); }},
    {"alarm state ids", [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, nullptr, 1, bytes); }},
    {"alarm state count", [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, words16, 100, bytes); }},
    {"alarm threshold second",
     [] { return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, words16, 1, words32, nullptr); }},
    {"stats period enable", [] { return eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, nullptr, words32); }},
    {"ctc stats count", [] { return eponStack_CtlGetCtcStats(0, bytes, 100, words32); }},
    {"link queue table", [] { return eponStack_CtlCfgLinkQueue(EPON_OP_GET, 0, nullptr, bytes); }},
    {"burst count", [] { return eponStack_CtCfgBurstCap(EPON_OP_GET, 0, words16, nullptr); }},
    {"shaper id", [] { return eponStack_CtlCfgShaper(EPON_OP_SET, words32, more32, words16, nullptr); }},
    {"key in use", [] { return eponStack_CtlGetKeyInuse(0, nullptr); }},
    {"key data", [] { return eponStack_CtlSetKeyData(1, 2, 3, nullptr, 5); }},
};

// A refusal is a plain return value: no device is opened, no error line is printed and no record
// is sent. No driver answers are queued, as none should be consumed.
TEST_F(Interface, ArgumentRefusalsOpenPrintAndSendNothing)
{
    for (const auto &refusal : refusals) {
        // The shared einval constant keeps a refusal distinct from the -1 that a failed exchange
        // returns in the test above.
        EXPECT_EQ(run(refusal.call), test::einval) << refusal.name;
        EXPECT_EQ(output, "") << refusal.name;
    }
    // Checked once after the loop, which resets nothing between rows, so a single row that reached
    // the driver is enough to fail here.
    EXPECT_EQ(driver.openAttempts(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

} // namespace
