// The Pers block: whole-block access, the field update's read-modify-write,
// the load request and the exported field table.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fixture.hpp"

namespace {

using namespace test;

// The Pers calls run against a scripted driver: a test queues answers with then, calls the
// library, and inspects the recorded calls for what was sent. A field update makes two calls, a
// read and then a write, so queued answers apply in that order and driver.calls holds the read at
// 0 and the write at 1. Tests that loop clear the recorded calls each time to keep those positions
// true. Printed text is compared as well, since a refusal by the driver must be silent while a
// failed ioctl must be reported.
constexpr std::size_t blockSize = 100;

// What the driver holds: no byte equals 0 or any byte of `newBytes`.
Bytes storedBlock()
{
    // The bytes run from 0x10 to 0x73 with no repeats, so a block shifted by even one place would
    // not compare equal.
    Bytes b(blockSize);
    for (std::size_t i = 0; i < blockSize; ++i)
        b[i] = static_cast<std::uint8_t>(0x10 + i);
    return b;
}

// The caller's new field bytes; longer than any field, so bytes copied past
// a field's length would show.
const std::uint8_t newBytes[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// The expected layout is written out here rather than read from PersMoPara, so that a mistake in
// the exported table cannot also change what the tests expect.
struct Field {
    const char *name;
    std::uint16_t offset;
    std::uint8_t length;
};

// The named fields, by field number.
const Field fields[TARVISH_PERS_FIELD_COUNT] = {
    {"available", 0, 1},      {"dnRateMap", 1, 2},      {"upRateMap", 3, 2},
    {"laserOn", 5, 2},        {"laserOff", 7, 2},       {"txPolarity", 9, 1},
    {"offTimeOffset", 10, 1}, {"maxFrameSize", 11, 2},  {"preDraft2dot1", 13, 1},
    {"nttReporting", 14, 1},  {"powerupTime", 15, 2},   {"PonMac", 21, 6},
    {"defaultlinknum", 38, 1},
};

/* The field table */

TEST(PersTable, EachRowNamesItsFieldAtItsOffsetAndLength)
{
    // An assertion rather than an expectation, because the loop indexes both tables with this
    // count.
    ASSERT_EQ(TARVISH_PERS_FIELD_COUNT, 13);
    for (std::uint32_t i = 0; i < TARVISH_PERS_FIELD_COUNT; ++i) {
        const PersMoParaEntry &row = PersMoPara[i];
        EXPECT_EQ(row.id, i) << fields[i].name;
        ASSERT_NE(row.name, nullptr) << fields[i].name;
        EXPECT_STREQ(row.name, fields[i].name);
        // EXPECT_EQ takes its arguments by reference, which a member of a packed structure cannot
        // be bound to. Comparing local copies works with either layout.
        const std::uint16_t offset = row.offset;
        const std::uint8_t length = row.length;
        EXPECT_EQ(offset, fields[i].offset) << fields[i].name;
        EXPECT_EQ(length, fields[i].length) << fields[i].name;
    }
}

/* Field update */

using PersField = DriverTest;

TEST_F(PersField, ReadAsksForTheBlockIntoAZeroedPrivateCopy)
{
    // Only the read is given an answer; the write that follows has none queued and is expected to
    // succeed.
    driver.then({.buffer = storedBlock()});
    EXPECT_EQ(eponStack_CtlSetPersField(0, newBytes), 0);
    ASSERT_EQ(driver.calls.size(), 2u);
    const fake::Call &read = driver.calls[0];
    ASSERT_NE(read.address, nullptr);
    EXPECT_NE(read.address, static_cast<const void *>(newBytes)) << "a copy, not the caller's bytes";
    test::expectSent(read, EPON_CMD_PERS, Wire(EPON_OP_GET).address(2, read.address), read.address);
    // The recorded buffer is what was sent, not the driver's answer: the block must be all zero
    // going out, although storedBlock comes back.
    EXPECT_EQ(read.buffer, Bytes(blockSize, 0));
}

TEST_F(PersField, WriteCarriesTheBlockAsReadWithOnlyTheFieldReplaced)
{
    for (std::uint32_t index = 0; index < TARVISH_PERS_FIELD_COUNT; ++index) {
        const Field &field = fields[index];
        driver.calls.clear();
        driver.then({.buffer = storedBlock()});
        EXPECT_EQ(run([&] { return eponStack_CtlSetPersField(index, newBytes); }), 0) << field.name;
        EXPECT_EQ(output, "") << field.name;
        ASSERT_EQ(driver.calls.size(), 2u) << field.name;
        const fake::Call &write = driver.calls[1];
        EXPECT_EQ(write.cmd, EPON_CMD_PERS) << field.name;
        EXPECT_EQ(write.record[1], EPON_OP_SET) << field.name;
        // For PonMac, offset 21 and length 6, bytes 21 to 26 become A0 to A5, while byte 20 stays
        // 0x24 and byte 27 stays 0x2B. For a one-byte field only A0 may appear.
        Bytes expected = storedBlock();
        std::memcpy(&expected[field.offset], newBytes, field.length);
        EXPECT_EQ(test::hex(write.buffer), test::hex(expected)) << field.name;
    }
}

TEST_F(PersField, WriteReusesTheRecordAsTheReadLeftIt)
{
    // The read's answer also changes the record, from byte 6 to byte 13. The write must send these
    // bytes back as they came, with the op changed to set, which shows that the record is not
    // rebuilt between the two calls.
    const Bytes answered = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
    driver.then({.record = {{6, answered}}, .buffer = storedBlock()});
    EXPECT_EQ(eponStack_CtlSetPersField(11, newBytes), 0);
    ASSERT_EQ(driver.calls.size(), 2u);
    const fake::Call &read = driver.calls[0];
    const fake::Call &write = driver.calls[1];
    Wire expected(EPON_OP_SET);
    expected.address(2, read.address);
    for (std::size_t i = 0; i < answered.size(); ++i)
        expected.u8(6 + i, answered[i]);
    test::expectSent(write, EPON_CMD_PERS, expected, read.address);
    EXPECT_EQ(write.address, read.address);
    EXPECT_EQ(write.fd, read.fd);
}

TEST_F(PersField, NullValueIsRefusedBeforeTheDeviceIsOpened)
{
    // 0 and 12 are valid indexes, so there the null alone must cause the refusal; with 13 and the
    // largest value both arguments are bad.
    for (std::uint32_t index : {0u, 12u, 13u, UINT32_MAX}) {
        EXPECT_EQ(run([&] { return eponStack_CtlSetPersField(index, nullptr); }), test::einval)
            << index;
        EXPECT_EQ(output, "") << index;
    }
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(PersField, IndexBeyondTheTableIsRefusedBeforeTheDeviceIsOpened)
{
    // 13 is the first index past the last row, 12. The two largest values would be negative if
    // taken as signed, and so would slip through a signed comparison with the count.
    for (std::uint32_t index : {13u, 14u, 255u, 0x80000000u, UINT32_MAX}) {
        EXPECT_EQ(run([&] { return eponStack_CtlSetPersField(index, newBytes); }), test::einval)
            << index;
        EXPECT_EQ(output, "") << index;
    }
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(PersField, RefusedReadIsReturnedAndNothingIsWritten)
{
    // The driver's result byte comes back as a positive int: 255 must stay 255 and not turn into
    // -1, which is how a failed ioctl looks. The single recorded call shows that no write
    // followed.
    for (std::uint8_t result : {std::uint8_t{3}, std::uint8_t{255}}) {
        driver.calls.clear();
        driver.then({.result = result, .buffer = storedBlock()});
        EXPECT_EQ(run([] { return eponStack_CtlSetPersField(5, newBytes); }), result);
        EXPECT_EQ(output, "") << int{result};
        EXPECT_EQ(driver.calls.size(), 1u) << int{result};
    }
}

TEST_F(PersField, FailedReadIsPrintedReturnedAndNothingIsWritten)
{
    // Unlike a refusal, this is a failure of the ioctl itself, so errno holds the reason and an
    // error line is due.
    driver.then({.ret = -1, .error = EIO});
    EXPECT_EQ(run([] { return eponStack_CtlSetPersField(5, newBytes); }), -1);
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlSetPersField", std::strerror(EIO))));
    EXPECT_EQ(driver.calls.size(), 1u);
}

TEST_F(PersField, RefusedWriteIsReturned)
{
    for (std::uint8_t result : {std::uint8_t{1}, std::uint8_t{9}, std::uint8_t{255}}) {
        driver.calls.clear();
        // The first answer serves the read and the second the write, so the refusal falls on the
        // write and two calls are recorded.
        driver.then({.buffer = storedBlock()}).then({.result = result});
        EXPECT_EQ(run([] { return eponStack_CtlSetPersField(7, newBytes); }), result);
        EXPECT_EQ(output, "") << int{result};
        EXPECT_EQ(driver.calls.size(), 2u) << int{result};
    }
}

TEST_F(PersField, FailedWriteIsPrintedAndReturned)
{
    // A return of -3 rather than the usual -1 shows that the ioctl's own value is passed on, not
    // replaced by a fixed one.
    driver.then({.buffer = storedBlock()}).then({.ret = -3, .error = EBUSY});
    EXPECT_EQ(run([] { return eponStack_CtlSetPersField(7, newBytes); }), -3);
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlSetPersField", std::strerror(EBUSY))));
    EXPECT_EQ(driver.calls.size(), 2u);
}

// A failure report must tell whether the block was read at all.
TEST_F(PersField, ReadAndWriteFailuresNameDifferentLines)
{
    // Both failures have the same function name and the same errno, so the source line in the
    // report is the only thing that can tell them apart.
    driver.then({.ret = -1, .error = EIO});
    run([] { return eponStack_CtlSetPersField(0, newBytes); });
    const int readLine = reportedLine(output, "eponStack_CtlSetPersField");

    driver.then({.buffer = storedBlock()}).then({.ret = -1, .error = EIO});
    run([] { return eponStack_CtlSetPersField(0, newBytes); });
    const int writeLine = reportedLine(output, "eponStack_CtlSetPersField");

    EXPECT_GT(readLine, 0);
    EXPECT_GT(writeLine, 0);
    EXPECT_NE(readLine, writeLine);
}

/* Whole block */

using PersBlock = DriverTest;

// 0xEE occurs neither in storedBlock nor among the new field bytes, so any change to the caller's
// block is visible.
Bytes callersBlock()
{
    return Bytes(blockSize, 0xEE);
}

TEST_F(PersBlock, OpByteAndBlockAddressGoOutUnchanged)
{
    // The list goes beyond set and get because the library does not judge the op: even 0, 7 and
    // 255 must reach the driver as given.
    for (std::uint8_t op : {std::uint8_t{EPON_OP_SET}, std::uint8_t{EPON_OP_GET}, std::uint8_t{0},
                            std::uint8_t{7}, std::uint8_t{255}}) {
        driver.calls.clear();
        Bytes block = callersBlock();
        EXPECT_EQ(run([&] { return eponStack_CtlCfgPers(op, block.data()); }), 0) << int{op};
        EXPECT_EQ(output, "") << int{op};
        ASSERT_EQ(driver.calls.size(), 1u) << int{op};
        test::expectSent(driver.calls[0], EPON_CMD_PERS, Wire(op).address(2, block.data()),
                         block.data());
        EXPECT_EQ(block, callersBlock()) << "op " << int{op} << ": the library copies nothing";
    }
}

TEST_F(PersBlock, DriversAnswerStaysInTheCallersBlock)
{
    // The driver is given the caller's own address, so its answer lands in this block with no copy
    // by the library.
    Bytes block = callersBlock();
    driver.then({.buffer = storedBlock()});
    EXPECT_EQ(eponStack_CtlCfgPers(EPON_OP_GET, block.data()), 0);
    EXPECT_EQ(block, storedBlock());
}

TEST_F(PersBlock, RefusalIsReturnedSilentlyWithTheBlockUntouched)
{
    Bytes block = callersBlock();
    // The answer has a result but no buffer, so the block can only change if the library itself
    // writes to it.
    driver.then({.result = 4});
    EXPECT_EQ(run([&] { return eponStack_CtlCfgPers(EPON_OP_GET, block.data()); }), 4);
    EXPECT_EQ(output, "");
    EXPECT_EQ(block, callersBlock());
}

TEST_F(PersBlock, FailedIoctlIsPrintedReturnedWithTheBlockUntouched)
{
    Bytes block = callersBlock();
    driver.then({.ret = -1, .error = EIO});
    EXPECT_EQ(run([&] { return eponStack_CtlCfgPers(EPON_OP_GET, block.data()); }), -1);
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlCfgPers", std::strerror(EIO))));
    EXPECT_EQ(block, callersBlock());
}

TEST_F(PersBlock, NullBlockIsRefusedBeforeTheDeviceIsOpened)
{
    // Null is refused for a get as well as for a set, and without printing.
    for (std::uint8_t op : {std::uint8_t{EPON_OP_SET}, std::uint8_t{EPON_OP_GET}}) {
        EXPECT_EQ(run([&] { return eponStack_CtlCfgPers(op, nullptr); }), test::einval);
        EXPECT_EQ(output, "");
    }
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

/* Load request */

using PersLoad = DriverTest;

TEST_F(PersLoad, SelectorGoesOutInByteTwoOfASet)
{
    for (std::uint8_t selector : {std::uint8_t{0}, std::uint8_t{0x5A}, std::uint8_t{255}}) {
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlLoadPers(selector), 0);
        const fake::Call &call = onlyCall();
        test::expectSent(call, EPON_CMD_LOAD_PERS, Wire(EPON_OP_SET).u8(2, selector));
        // Besides the op in byte 1 and the selector in byte 2, all 14 bytes are checked, so stray
        // data in the unused ones would fail the test.
        test::expectTargetBytes(call, {0, 1, selector, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
}

TEST_F(PersLoad, RefusalIsReturnedSilently)
{
    driver.then({.result = 7});
    EXPECT_EQ(run([] { return eponStack_CtlLoadPers(1); }), 7);
    EXPECT_EQ(output, "");
}

TEST_F(PersLoad, FailedIoctlIsPrintedAndReturned)
{
    // The selector plays no part here; what matters is that -1 is returned and the line names this
    // function with the reason from errno.
    driver.then({.ret = -1, .error = ENODEV});
    EXPECT_EQ(run([] { return eponStack_CtlLoadPers(1); }), -1);
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlLoadPers", std::strerror(ENODEV))));
}

} // namespace
