// Register access: the value field by count and op, the null-address rules,
// and values that reach the caller only through the driver.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fixture.hpp"

namespace {

using namespace test;

using Values = std::array<std::uint32_t, 100>;

// Element i holds 0xA5A50000 + i, so element 3 is 0xA5A50003. Because neighbours differ, a value
// written to the wrong element or shifted by one shows in a comparison just as an overwritten one
// does.
Values sentinels()
{
    Values v;
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = 0xA5A50000u + static_cast<std::uint32_t>(i);
    return v;
}

using Register = DriverTest;

// What the four value bytes of the record, or the address that takes their place, must hold from
// byte 7 on: the first caller word itself, the caller's pointer, or nothing but zeros.
enum class ValueField { Value, Address, Zero };

struct FieldCase {
    const char *name;
    std::uint8_t op;
    std::uint8_t count;
    std::uint32_t regAddr;
    ValueField field;
};

// The calls here get no scripted answer, so the test looks at the outgoing record alone and
// expects the caller's array to stay as it was.
TEST_F(Register, ValueFieldFollowsCountAndOp)
{
    // The rows sit on the edges of the rule. Only a set with count 1 carries the value; other
    // counts up to 99 carry the address, count 0 included; from 100 on the field is zero. Ops 0, 3
    // and 9 are neither set nor get and follow the count like a get.
    const FieldCase cases[] = {
        {"single write carries the value", EPON_OP_SET, 1, 0x01020304u, ValueField::Value},
        {"single read carries the address", EPON_OP_GET, 1, 0x80000001u, ValueField::Address},
        {"single op 3 carries the address", 3, 1, 260, ValueField::Address},
        {"single op 0 carries the address", 0, 1, 0, ValueField::Address},
        {"count 0 write carries the address", EPON_OP_SET, 0, 0xFFFFFFFFu, ValueField::Address},
        {"count 0 read carries the address", EPON_OP_GET, 0, 7, ValueField::Address},
        {"block write of 2", EPON_OP_SET, 2, 0x10, ValueField::Address},
        {"block read of 99", EPON_OP_GET, 99, 0x00FF00FFu, ValueField::Address},
        {"block write of 99", EPON_OP_SET, 99, 0x1000, ValueField::Address},
        {"write of 100 sends zero", EPON_OP_SET, 100, 0x2000, ValueField::Zero},
        {"read of 100 sends zero", EPON_OP_GET, 100, 0x2004, ValueField::Zero},
        {"read of 255 sends zero", EPON_OP_GET, 255, 0xFFFFFFFEu, ValueField::Zero},
        {"op 9 with 200 sends zero", 9, 200, 0x3000, ValueField::Zero},
    };
    for (const auto &row : cases) {
        // The rows share one driver, and the check below expects exactly one recorded call, so the
        // previous row's call has to go first.
        driver.calls.clear();
        Values values = sentinels();
        // A first word unlike the sentinel pattern: the single write must put exactly this word
        // into the record.
        values[0] = 0xC0FFEE01u;
        const Values before = values;
        EXPECT_EQ(run([&] {
                      return eponStack_CtlCfgRegister(row.op, row.regAddr, row.count, values.data());
                  }),
                  0)
            << row.name;
        EXPECT_EQ(output, "") << row.name;
        // An ASSERT, since calls[0] is read below and would be out of bounds if nothing had been
        // sent.
        ASSERT_EQ(driver.calls.size(), 1u) << row.name;
        Wire expected(row.op);
        // The register address fills bytes 2 to 5 and the count byte 6, which leaves the value
        // field starting at the odd offset 7.
        expected.u32(2, row.regAddr).u8(6, row.count);
        // Stays null for the value and zero rows; in the address rows it tells expectSent which
        // pointer the record has to carry.
        const void *carried = nullptr;
        if (row.field == ValueField::Value)
            expected.u32(7, values[0]);
        if (row.field == ValueField::Address) {
            expected.address(7, values.data());
            carried = values.data();
        }
        // expectSent takes no streamed message, so the trace is what names the row when one of its
        // checks fails.
        SCOPED_TRACE(row.name);
        test::expectSent(driver.calls[0], EPON_CMD_REGISTER, expected, carried);
        EXPECT_EQ(values, before) << row.name;
    }
}

TEST_F(Register, SingleWriteRecordMatchesTheTargetLayout)
{
    std::uint32_t value = 1000;
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 260, 1, &value), 0);
    const fake::Call &call = onlyCall();
    test::expectSent(call, EPON_CMD_REGISTER, Wire(EPON_OP_SET).u32(2, 260).u8(6, 1).u32(7, 1000));
    // Most significant byte first: 260 is 1 * 256 + 4 and goes out as 0, 0, 1, 4 after the op;
    // then comes the count 1, and 1000 = 3 * 256 + 232 as 0, 0, 3, 232. The last three of the 14
    // bytes stay zero.
    test::expectTargetBytes(call, {0, 1, 0, 0, 1, 4, 1, 0, 0, 3, 232, 0, 0, 0});
}

// A driver that echoes a value into the record must not reach the caller.
TEST_F(Register, SingleWriteLeavesTheCallersVariable)
{
    std::uint32_t value = 1000;
    // The echo lands at byte 7, the very place the written value travelled in.
    driver.then({.record = {{7, test::bytesOf(std::uint32_t{0x55667788})}}});
    EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 260, 1, &value), 0);
    EXPECT_EQ(value, 1000u);
}

TEST_F(Register, ReadValuesArriveOnlyThroughTheDriversWrite)
{
    struct Case {
        const char *name;
        std::uint8_t count;
    } cases[] = {{"single register", 1}, {"block of 3", 3}, {"block of 99", 99}};
    for (const auto &row : cases) {
        Values values = sentinels();
        // Starts as a copy of the sentinels and changes only the first count elements, so the
        // comparison also catches a write past the block: with count 99, element 99 must still
        // hold its sentinel.
        Values delivered = values;
        fake::Bytes written;
        for (std::uint8_t i = 0; i < row.count; ++i) {
            delivered[i] = 0x11223300u + i;
            const fake::Bytes one = test::bytesOf(delivered[i]);
            // The words are strung together as the driver would lay them into the caller's array;
            // a block of 3 gives 12 bytes.
            written.insert(written.end(), one.begin(), one.end());
        }
        // The record's value field echoes something else: it must not be copied back.
        driver.then({.record = {{7, test::bytesOf(std::uint32_t{0x55667788})}}, .buffer = written});
        EXPECT_EQ(eponStack_CtlCfgRegister(EPON_OP_GET, 0x40, row.count, values.data()), 0)
            << row.name;
        EXPECT_EQ(values, delivered) << row.name;
    }
}

struct NullCase {
    const char *name;
    std::uint8_t op;
    std::uint8_t count;
};

TEST_F(Register, NullAddressIsRefusedForCountZeroAndSingleWrite)
{
    // Count 0 is refused whatever the op, even 0 and 255. Count 1 is refused only for a set, the
    // one case where the library itself has to read the word behind the pointer.
    const NullCase cases[] = {
        {"count 0 write", EPON_OP_SET, 0},
        {"count 0 read", EPON_OP_GET, 0},
        {"count 0 op 0", 0, 0},
        {"count 0 op 255", 255, 0},
        {"single write", EPON_OP_SET, 1},
    };
    for (const auto &row : cases) {
        EXPECT_EQ(run([&] { return eponStack_CtlCfgRegister(row.op, 260, row.count, nullptr); }),
                  test::einval)
            << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
    // Checked once after the loop and valid for each row, as nothing is cleared in between: the
    // refusal comes before the channel is opened.
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(Register, NullAddressGoesOutAsZeroOtherwise)
{
    const NullCase cases[] = {
        {"single read", EPON_OP_GET, 1},
        {"single op 0", 0, 1},
        {"single op 3", 3, 1},
        {"block write of 2", EPON_OP_SET, 2},
        {"block read of 2", EPON_OP_GET, 2},
        {"block write of 99", EPON_OP_SET, 99},
        {"write of 100", EPON_OP_SET, 100},
        {"read of 255", EPON_OP_GET, 255},
    };
    for (const auto &row : cases) {
        driver.calls.clear();
        // A non-zero result shows that the call really reached the driver and that its answer came
        // back, which a plain 0 would not tell apart from a call that was skipped.
        driver.then({.result = 4});
        EXPECT_EQ(run([&] { return eponStack_CtlCfgRegister(row.op, 260, row.count, nullptr); }), 4)
            << row.name;
        EXPECT_EQ(output, "") << row.name;
        ASSERT_EQ(driver.calls.size(), 1u) << row.name;
        SCOPED_TRACE(row.name);
        // No value field is set in the expected record: a null address leaves zeros from byte 7
        // on, in the counts below 100 as in those above.
        test::expectSent(driver.calls[0], EPON_CMD_REGISTER,
                         Wire(row.op).u32(2, 260).u8(6, row.count));
    }
}

TEST_F(Register, RefusalIsReturnedSilentlyAndTheDriversWritesStay)
{
    Values values = sentinels();
    Values delivered = values;
    delivered[0] = 0x0BADF00Du;
    // Refuses with 6 but still fills the first of the two requested words. The driver writes
    // straight into the caller's array, so the library has no copy-back it could hold off, and
    // element 0 changes while element 1 keeps its sentinel.
    driver.then({.result = 6, .buffer = test::bytesOf(delivered[0])});
    EXPECT_EQ(run([&] { return eponStack_CtlCfgRegister(EPON_OP_GET, 8, 2, values.data()); }), 6);
    EXPECT_EQ(output, "");
    EXPECT_EQ(values, delivered) << "neither restored nor cleared";
}

TEST_F(Register, FailedIoctlIsPrintedAndReturnedWithValuesUntouched)
{
    Values values = sentinels();
    driver.then({.ret = -1, .error = EIO});
    EXPECT_EQ(run([&] { return eponStack_CtlCfgRegister(EPON_OP_GET, 8, 2, values.data()); }), -1);
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlCfgRegister", std::strerror(EIO))));
    // sentinels() gives the same pattern on each call, so a fresh array serves as the picture from
    // before.
    EXPECT_EQ(values, sentinels());
}

} // namespace
