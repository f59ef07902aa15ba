// Transmitter settings: transmit power, laser enable and silence, set only.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fixture.hpp"

namespace {

using namespace test;

using Transmitter = DriverTest;

// One row per setter, so that the result and failure tests below can run the same checks over all
// three. `name` is the text looked for in the error line, and `cmd` is compared with the command
// the driver received.
struct Operation {
    const char *name;
    // Wide enough for the 16-bit power value; the lambdas capture nothing, so each converts to
    // this plain pointer.
    int (*call)(std::uint8_t selector, std::uint16_t value);
    unsigned long cmd;
};

// The 8-bit operations take the low byte of the row's value.
const Operation operations[] = {
    {"eponStack_CtlSetTxPower", [](std::uint8_t s, std::uint16_t v) { return eponStack_CtlSetTxPower(s, v); },
     EPON_CMD_TX_POWER},
    {"eponStack_CtlSetLaserEnable",
     [](std::uint8_t s, std::uint16_t v) { return eponStack_CtlSetLaserEnable(s, static_cast<std::uint8_t>(v)); },
     EPON_CMD_LASER_ENABLE},
    {"eponStack_CtlSetSilence",
     [](std::uint8_t s, std::uint16_t v) { return eponStack_CtlSetSilence(s, static_cast<std::uint8_t>(v)); },
     EPON_CMD_SILENCE},
};

TEST_F(Transmitter, TxPowerSendsSixteenBitsAtBytesThreeAndFour)
{
    // 258 is 0x0102, two different non-zero bytes, so a swapped or dropped byte shows. 255 and
    // 0x8000 each fill one byte and leave the other zero.
    const struct {
        const char *name;
        std::uint8_t selector;
        std::uint16_t value;
    } rows[] = {
        {"258", 2, 258}, {"255", 0, 255}, {"high byte only", 1, 0x8000}, {"all ones", 0xFF, 0xFFFF}, {"zero", 0, 0},
    };
    for (const auto &row : rows) {
        // Calls add up in the driver, so each row starts from an empty list.
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlSetTxPower(row.selector, row.value), 0) << row.name;
        test::expectSent(onlyCall(), EPON_CMD_TX_POWER,
                         Wire(EPON_OP_SET).u8(2, row.selector).u16(3, row.value));
    }
}

TEST_F(Transmitter, TxPowerRecordsOnTheTarget)
{
    // The bytes below are spelled out high byte first, an order that holds only on a big-endian
    // target.
    SKIP_UNLESS_BIG_ENDIAN();
    ASSERT_EQ(eponStack_CtlSetTxPower(2, 258), 0);
    ASSERT_EQ(eponStack_CtlSetTxPower(0, 255), 0);
    ASSERT_EQ(driver.calls.size(), 2u);
    // Byte 1 is the operation and byte 2 the selector; 258 then takes bytes 3 and 4 as 1, 2.
    test::expectTargetBytes(driver.calls[0], {0, 1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    test::expectTargetBytes(driver.calls[1], {0, 1, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Transmitter, LaserEnableAndSilenceSendEightBitsAtByteThree)
{
    // In the first and third rows selector and value differ, so exchanging bytes 2 and 3 would
    // fail.
    const struct {
        const char *name;
        int (*call)(std::uint8_t, std::uint8_t);
        unsigned long cmd;
        std::uint8_t selector;
        std::uint8_t value;
    } rows[] = {
        {"laser 0, 1", eponStack_CtlSetLaserEnable, EPON_CMD_LASER_ENABLE, 0, 1},
        {"laser 255, 255", eponStack_CtlSetLaserEnable, EPON_CMD_LASER_ENABLE, 0xFF, 0xFF},
        {"silence 3, 0x80", eponStack_CtlSetSilence, EPON_CMD_SILENCE, 3, 0x80},
        {"silence 0, 0", eponStack_CtlSetSilence, EPON_CMD_SILENCE, 0, 0},
    };
    for (const auto &row : rows) {
        driver.calls.clear();
        EXPECT_EQ(row.call(row.selector, row.value), 0) << row.name;
        test::expectSent(onlyCall(), row.cmd, Wire(EPON_OP_SET).u8(2, row.selector).u8(3, row.value));
    }
}

TEST_F(Transmitter, LaserEnableRecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    ASSERT_EQ(eponStack_CtlSetLaserEnable(0, 1), 0);
    test::expectTargetBytes(onlyCall(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Transmitter, DriverResultIsReturnedSilently)
{
    for (const auto &op : operations) {
        // A non-zero result from a call that itself succeeds must come back unchanged, with
        // nothing printed.
        driver.then({.result = 6});
        EXPECT_EQ(run([&] { return op.call(1, 1); }), 6) << op.name;
        EXPECT_EQ(output, "") << op.name;
    }
}

TEST_F(Transmitter, FailedIoctlNamesEachOperation)
{
    for (const auto &op : operations) {
        driver.then({.ret = -1, .error = EIO});
        EXPECT_EQ(run([&] { return op.call(1, 1); }), -1) << op.name;
        EXPECT_TRUE(matchesLines(output, errorLine(op.name, std::strerror(EIO)))) << op.name;
        // The list is not cleared in this loop, so the last entry is the one for this operation.
        EXPECT_EQ(driver.calls.back().cmd, op.cmd) << op.name;
    }
}

} // namespace
