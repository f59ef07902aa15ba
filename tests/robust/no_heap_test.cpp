// No exported operation allocates: every allocation entry point of the
// process counts its calls on the calling thread while an operation runs,
// on every path: accepted, refused by the driver, failed ioctl, refused
// arguments, absent device, first open.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "no_heap.hpp"
#include "tarvish.h"

namespace {

// Caller memory for every operation.
std::uint8_t bytes[TARVISH_PERS_BLOCK_SIZE];
std::uint16_t words16[8];
// Twice the batch size: eponStack_CtlGetCtcStats is given this array alone with a full batch,
// while the threshold call gets it together with more32.
std::uint32_t words32[2 * TARVISH_BATCH_MAX];
std::uint32_t more32[TARVISH_BATCH_MAX];
std::uint16_t ids16[TARVISH_BATCH_MAX];
// Passed by address to eponStack_CtCfgBurstCap and not reset between calls, so a later round need
// not start from 2.
std::uint8_t count8 = 2;
std::uint8_t enable8 = 1;

// A plain function pointer, which the lambdas in the tables convert to because they capture
// nothing. Calling through it needs no heap, so whatever is counted comes from the operation. The
// returned int is dropped: these tests judge allocations, not results.
struct Operation {
    const char *name;
    int (*call)();
};

// Every exported operation, with full batches where a batch travels.
const Operation operations[] = {
    {"EponStatckCtlInit", [] { return EponStatckCtlInit(); }},
    {"eponStack_CtlSetPid", [] { return eponStack_CtlSetPid(1); }},
    {"eponStack_CtlCfgPers", [] { return eponStack_CtlCfgPers(EPON_OP_GET, bytes); }},
    {"eponStack_CtlSetPersField", [] { return eponStack_CtlSetPersField(11, bytes); }},
    {"eponStack_CtlLoadPers", [] { return eponStack_CtlLoadPers(1); }},
    {"eponStack_CtlCfgDebug", [] { return eponStack_CtlCfgDebug(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgReport", [] { return eponStack_CtlCfgReport(EPON_OP_GET, bytes); }},
    {"eponStack_CfgLinkNum", [] { return eponStack_CfgLinkNum(EPON_OP_SET, bytes); }},
    {"eponStack_CtlCfgFec", [] { return eponStack_CtlCfgFec(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgProtectSwitch", [] { return eponStack_CtlCfgProtectSwitch(EPON_OP_GET, words16); }},
    {"eponStack_CtlCfgHoldover", [] { return eponStack_CtlCfgHoldover(EPON_OP_GET, words16, bytes); }},
    {"eponStack_CtlCfgLosCheckTime", [] { return eponStack_CtlCfgLosCheckTime(EPON_OP_GET, bytes + 1); }},
    {"eponStack_CfgL2PonState", [] { return eponStack_CfgL2PonState(EPON_OP_GET, bytes); }},
    {"eponStack_CtlCfgRegister", [] { return eponStack_CtlCfgRegister(EPON_OP_GET, 0, 4, words32); }},
    {"eponStack_CtlGetLLID", [] { return eponStack_CtlGetLLID(0, words16); }},
    {"eponStack_CtlGetLinkMpcpStatus", [] { return eponStack_CtlGetLinkMpcpStatus(0, bytes); }},
    {"eponStack_CtlPonStatsGet", [] { return eponStack_CtlPonStatsGet(bytes, 1); }},
    {"eponStack_CtlLinkStatsGet", [] { return eponStack_CtlLinkStatsGet(bytes, 1); }},
    {"eponStack_CtlLifStatsGet", [] { return eponStack_CtlLifStatsGet(bytes, 1); }},
    {"eponStack_DumpStats", [] { return eponStack_DumpStats(0); }},
    {"eponStack_StatsGather", [] { return eponStack_StatsGather(0); }},
    {"eponStack_CtlCfgCtcAlarmState",
     [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, ids16, TARVISH_BATCH_MAX, bytes); }},
    {"eponStack_CtlCfgCtcAlarmThreshold",
     [] { return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, ids16, TARVISH_BATCH_MAX, words32, more32); }},
    {"eponStack_CtlCfgCtcStatsPeriod", [] { return eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &enable8, words32); }},
    {"eponStack_CtlGetCtcStats", [] { return eponStack_CtlGetCtcStats(0, bytes, TARVISH_BATCH_MAX, words32); }},
    {"eponStack_CtlClearCtcStats", [] { return eponStack_CtlClearCtcStats(); }},
    {"eponStack_CtlCfgLinkQueue", [] { return eponStack_CtlCfgLinkQueue(EPON_OP_GET, 0, bytes, bytes); }},
    {"eponStack_CtCfgBurstCap", [] { return eponStack_CtCfgBurstCap(EPON_OP_GET, 0, words16, &count8); }},
    {"eponStack_CtlCfgShaper", [] { return eponStack_CtlCfgShaper(EPON_OP_GET, words32, more32, words16, bytes); }},
    {"eponStack_CtlDelShaper", [] { return eponStack_CtlDelShaper(1); }},
    {"eponStack_CtlSetTxPower", [] { return eponStack_CtlSetTxPower(0, 1); }},
    {"eponStack_CtlSetLaserEnable", [] { return eponStack_CtlSetLaserEnable(0, 1); }},
    {"eponStack_CtlSetSilence", [] { return eponStack_CtlSetSilence(0, 1); }},
    {"eponStack_CtlGetKeyInuse", [] { return eponStack_CtlGetKeyInuse(0, bytes); }},
    {"eponStack_CtlSetKeyMode", [] { return eponStack_CtlSetKeyMode(1, 2, 3); }},
    {"eponStack_CtlSetKeyData", [] { return eponStack_CtlSetKeyData(1, 2, 3, bytes, 5); }},
    {"tarvish_setLogLevel", [] { return tarvish_setLogLevel(2); }},
    {"tarvish_setLogLevel, refused", [] { return tarvish_setLogLevel(9); }},
    {"tarvish_logLevelIsEnabled", [] { return tarvish_logLevelIsEnabled(1); }},
    {"tarvish_logLevelIsEnabled, asserting", [] { return tarvish_logLevelIsEnabled(4); }},
    {"tarvish_getLogLevel", [] { return static_cast<int>(tarvish_getLogLevel()); }},
    {"UDumpData", [] {
         // Dumps the whole block. The 0 that follows only fits the call into the table's
         // signature.
         UDumpData(bytes, sizeof bytes);
         return 0;
     }},
};

// Calls refused by their arguments.
const Operation refusals[] = {
    {"eponStack_CtlCfgPers", [] { return eponStack_CtlCfgPers(EPON_OP_GET, nullptr); }},
    {"eponStack_CtlSetPersField", [] { return eponStack_CtlSetPersField(TARVISH_PERS_FIELD_COUNT, bytes); }},
    {"eponStack_CtlCfgHoldover", [] { return eponStack_CtlCfgHoldover(EPON_OP_GET, nullptr, bytes); }},
    {"eponStack_CtlCfgRegister", [] { return eponStack_CtlCfgRegister(EPON_OP_SET, 0, 1, nullptr); }},
    {"eponStack_CtlGetLLID", [] { return eponStack_CtlGetLLID(0, nullptr); }},
    {"eponStack_CtlLinkStatsGet", [] { return eponStack_CtlLinkStatsGet(nullptr, 1); }},
    {"eponStack_CtlCfgCtcAlarmState", [] { return eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, ids16, 100, bytes); }},
    {"eponStack_CtlGetCtcStats", [] { return eponStack_CtlGetCtcStats(0, bytes, 100, words32); }},
    {"eponStack_CtCfgBurstCap", [] { return eponStack_CtCfgBurstCap(EPON_OP_GET, 0, words16, nullptr); }},
    {"eponStack_CtlSetKeyData", [] { return eponStack_CtlSetKeyData(1, 2, 3, nullptr, 5); }},
};

class NoHeap : public heap::Fixture {
protected:
    // Hides the fixture's template of the same name and supplies the label and the call from one
    // table row.
    static ::testing::AssertionResult allocatesNothing(const Operation &op)
    {
        // The qualified name is needed: without it the lookup would stop at this function, which
        // takes a single argument.
        return Fixture::allocatesNothing(op.name, op.call);
    }
};

// Measures each operation first with no device to open, and then one operation that opens the
// channel successfully. The order matters, since a channel that is already open would leave no
// first open to measure.
TEST_F(NoHeap, AbsentDeviceAndFirstOpen)
{
    // Runs unarmed and before the loop; otherwise the interposer's one-time lookups could be
    // charged to the first operation.
    warmInterposer();
    for (const Operation &op : operations) {
        // Set again for each operation, so that each one meets the absent device and not just the
        // first that tries to open it.
        driver.failOpens(1, ENOENT);
        EXPECT_TRUE(allocatesNothing(op));
    }
    // None of the attempts succeeded, so the channel is still closed and the next successful open
    // is the first.
    EXPECT_EQ(driver.opens(), 0);
    // Takes back a failure that may still be pending, for instance when the last operation in the
    // table did not try to open the device.
    driver.failOpens(0, 0);
    // The first row, EponStatckCtlInit, is the call that opens the channel while the count is
    // armed.
    EXPECT_TRUE(allocatesNothing(operations[0]));
    // Proves that the open took place inside the measured call; without it the check above could
    // pass without having measured an open at all.
    EXPECT_EQ(driver.opens(), 1);
}

TEST_F(NoHeap, EveryOperationOnEveryOutcome)
{
    warmInterposer();
    // Each row sets the fields QuietDriver answers from. "accepted" is ioctl 0 with result byte 0,
    // "refused" is ioctl 0 with result byte 5, and "ioctl failed" is -1 with errno EIO, where the
    // printing of the error is measured too.
    const struct {
        const char *name;
        int ret;
        int error;
        std::uint8_t result;
    } outcomes[] = {{"accepted", 0, 0, 0}, {"refused", 0, 0, 5}, {"ioctl failed", -1, EIO, 0}};
    for (const auto &outcome : outcomes) {
        // Names the outcome in a failure, since the assertion text itself carries only the
        // operation's name.
        SCOPED_TRACE(outcome.name);
        driver.ret = outcome.ret;
        driver.error = outcome.error;
        driver.result = outcome.result;
        // Every operation runs under all three outcomes, so the copy-back, the refusal and the
        // error path are each measured.
        for (const Operation &op : operations)
            EXPECT_TRUE(allocatesNothing(op));
    }
    // One pass is enough here and sits outside the outcome loop: the arguments decide these calls,
    // not what the driver is set to answer.
    for (const Operation &op : refusals)
        EXPECT_TRUE(allocatesNothing(op)) << "argument refusal";
}

// The control for the tests above, which all expect a count of zero and would pass just as well if
// nothing were being counted. Both calls here must therefore be reported as allocating.
TEST_F(NoHeap, TheCountSeesAnAllocation)
{
    const Operation allocating{"std::malloc", [] {
                                   // The volatile pointer keeps the compiler from dropping the
                                   // malloc and free pair as having no effect.
                                   void *volatile p = std::malloc(16);
                                   std::free(p);
                                   return 0;
                               }};
    EXPECT_FALSE(allocatesNothing(allocating));
    // Checked apart from malloc because operator new is replaced by functions of its own outside
    // the sanitizer builds, and could go uncounted by itself.
    const Operation newing{"operator new", [] {
                               // Volatile for the same reason: the language allows a new and its
                               // matching delete to be left out altogether.
                               int *volatile p = new int(1);
                               delete p;
                               return 0;
                           }};
    EXPECT_FALSE(allocatesNothing(newing));
}

} // namespace
