// Shapers: the add, read and delete records, and which variables each writes back.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "fixture.hpp"

namespace {

using namespace test;

// The caller's four variables, each starting from its own sentinel.
struct Vars {
    // The four sentinels differ in every byte, so a store into the wrong variable, or a value the
    // call should have left alone, shows up in the comparison.
    std::uint32_t first = 0xA1A2A3A4;
    std::uint32_t second = 0xB1B2B3B4;
    std::uint16_t third = 0xC1C2;
    std::uint8_t id = 0xD1;

    bool operator==(const Vars &) const = default;
};

// googletest prints a failed comparison through this. The id goes through int because a uint8_t
// would stream as a character, and std::dec puts the stream back for whatever is printed next.
std::ostream &operator<<(std::ostream &os, const Vars &v)
{
    return os << std::hex << "{first 0x" << v.first << ", second 0x" << v.second << ", third 0x"
              << v.third << ", id 0x" << int{v.id} << "}" << std::dec;
}

// A driver answer that fills every shaper byte of the record.
Answer fullAnswer(std::uint8_t result, std::uint32_t first, std::uint32_t second, std::uint16_t third,
                  std::uint8_t id)
{
    // The fields follow one another without padding: first takes bytes 3 to 6, second 7 to 10,
    // third 11 and 12, id 13. Because the answer carries both an add's and a read's fields, a test
    // can see which ones the call ignores.
    return {.result = result,
            .record = {{3, bytesOf(first)}, {7, bytesOf(second)}, {11, bytesOf(third)}, {13, {id}}}};
}

class Shaper : public DriverTest {
protected:
    // Passes all four addresses whatever the op, so what gets stored is the library's choice.
    // Going through run lets a test look at `output` afterwards.
    int cfg(std::uint8_t op)
    {
        return run([&] { return eponStack_CtlCfgShaper(op, &vars.first, &vars.second, &vars.third, &vars.id); });
    }

    Vars vars;
};

TEST_F(Shaper, AddSendsTheValuesUnalignedAndIdZero)
{
    const struct {
        const char *name;
        Vars vars;
    } rows[] = {
        {"small values", {1, 0x0A0B0C0D, 258, 0x33}},
        {"all ones", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF}},
        {"high bits", {0x80000001, 0x01020304, 0x8002, 4}},
        {"zeros", {0, 0, 0, 0}},
    };
    for (const auto &row : rows) {
        // onlyCall expects a single recorded call, so the previous row's must go first.
        driver.calls.clear();
        vars = row.vars;
        EXPECT_EQ(cfg(EPON_OP_SET), 0) << row.name;
        // The expected bytes come from the row, not from `vars`, which the call may have written
        // to. The row's id, such as 0x33, is left out on purpose: an add sends zero in byte 13.
        test::expectSent(onlyCall(), EPON_CMD_SHAPER,
                         Wire(EPON_OP_SET)
                             .u8(2, EPON_SHAPER_ADD)
                             .u32(3, row.vars.first)
                             .u32(7, row.vars.second)
                             .u16(11, row.vars.third));
    }
}

TEST_F(Shaper, AddRecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    vars = {1, 0x0A0B0C0D, 258, 0x33};
    ASSERT_EQ(cfg(EPON_OP_SET), 0);
    // Byte 0 is the result and byte 1 the op. Byte 2 is the add action, then 1 as 0 0 0 1, the
    // second value as 0A 0B 0C 0D, 258 as 1 2 (256 + 2), and the unsent id as 0.
    test::expectTargetBytes(onlyCall(), {0, 1, 1, 0, 0, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 0});
}

TEST_F(Shaper, AddStoresOnlyTheNewId)
{
    // The answer's three values differ from the sentinels, so storing one of them by mistake would
    // fail the comparison below.
    driver.then(fullAnswer(0, 0x11111111, 0x22222222, 0x3333, 4));
    EXPECT_EQ(cfg(EPON_OP_SET), 0);
    Vars expected;
    expected.id = 4;
    EXPECT_EQ(vars, expected);
    EXPECT_EQ(output, "");
}

TEST_F(Shaper, ReadSendsOnlyTheId)
{
    // Ops 0, 3 and 255 are neither set nor get, yet they take the read path and reach the driver
    // unchanged in byte 1.
    const struct {
        const char *name;
        std::uint8_t op;
        std::uint8_t id;
    } rows[] = {
        {"op 2", EPON_OP_GET, 7},
        {"op 0", 0, 0x80},
        {"op 3", 3, 0},
        {"op 255", 255, 0xFF},
    };
    for (const auto &row : rows) {
        driver.calls.clear();
        // The first three variables go back to their nonzero sentinels, so sending one of them
        // would put nonzero bytes where the record must hold zeros.
        vars = Vars{};
        vars.id = row.id;
        EXPECT_EQ(cfg(row.op), 0) << row.name;
        test::expectSent(onlyCall(), EPON_CMD_SHAPER, Wire(row.op).u8(13, row.id));
    }
}

TEST_F(Shaper, ReadRecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    vars.id = 7;
    ASSERT_EQ(cfg(EPON_OP_GET), 0);
    test::expectTargetBytes(onlyCall(), {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
}

TEST_F(Shaper, ReadStoresOnlyTheThreeValues)
{
    const struct {
        const char *name;
        std::uint8_t op;
    } rows[] = {{"op 2", EPON_OP_GET}, {"op 0", 0}, {"op 3", 3}};
    for (const auto &row : rows) {
        vars = Vars{};
        // Byte 13 changed too: the read must not take it.
        driver.then(fullAnswer(0, 0x11223344, 0x55667788, 0x99AA, 0x42));
        EXPECT_EQ(cfg(row.op), 0) << row.name;
        // Vars{}.id is the sentinel 0xD1, so the 0x42 in the answer's byte 13 must have been
        // ignored.
        EXPECT_EQ(vars, (Vars{0x11223344, 0x55667788, 0x99AA, Vars{}.id})) << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
}

TEST_F(Shaper, RefusedAddOrReadWritesNothing)
{
    const struct {
        const char *name;
        std::uint8_t op;
        std::uint8_t result;
    } rows[] = {
        {"add refused 9", EPON_OP_SET, 9},
        {"read refused 9", EPON_OP_GET, 9},
        {"read refused 255", 3, 255},
    };
    for (const auto &row : rows) {
        vars = Vars{};
        // The refusal comes with a complete record, so it is the nonzero result alone that must
        // stop the stores.
        driver.then(fullAnswer(row.result, 0x11223344, 0x55667788, 0x99AA, 0x42));
        // The driver's result is returned as it is: 255 comes back as 255, not as -1.
        EXPECT_EQ(cfg(row.op), row.result) << row.name;
        EXPECT_EQ(vars, Vars{}) << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
}

TEST_F(Shaper, FailedIoctlWritesNothingAndNamesItself)
{
    // A positive ioctl value counts as a failure as well: 2 is returned unchanged, and the printed
    // line still carries the text of errno.
    const struct {
        const char *name;
        std::uint8_t op;
        int ret;
        int error;
    } rows[] = {
        {"add, -1", EPON_OP_SET, -1, EIO},
        {"read, -1", EPON_OP_GET, -1, ENODEV},
        {"read, a positive ioctl value", EPON_OP_GET, 2, EBUSY},
    };
    for (const auto &row : rows) {
        vars = Vars{};
        driver.then({.ret = row.ret, .error = row.error});
        EXPECT_EQ(cfg(row.op), row.ret) << row.name;
        EXPECT_EQ(vars, Vars{}) << row.name;
        EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlCfgShaper", std::strerror(row.error))))
            << row.name;
    }
}

TEST_F(Shaper, NullAddressesAreRefusedBeforeOpening)
{
    // All four addresses are required whatever the op, even the id on an add, which sends none.
    const struct {
        const char *name;
        std::uint8_t op;
        bool nullFirst, nullSecond, nullThird, nullId;
    } rows[] = {
        {"first on an add", EPON_OP_SET, true, false, false, false},
        {"second on an add", EPON_OP_SET, false, true, false, false},
        {"third on an add", EPON_OP_SET, false, false, true, false},
        {"id on an add, which sends no id", EPON_OP_SET, false, false, false, true},
        {"first on a read", EPON_OP_GET, true, false, false, false},
        {"third on a read", EPON_OP_GET, false, false, true, false},
        {"id on a read", EPON_OP_GET, false, false, false, true},
        {"all four", EPON_OP_GET, true, true, true, true},
        {"the last three", EPON_OP_SET, false, true, true, true},
    };
    for (const auto &row : rows) {
        vars = Vars{};
        // cfg cannot be used here, since it passes real addresses for all four.
        EXPECT_EQ(run([&] {
                      return eponStack_CtlCfgShaper(row.op, row.nullFirst ? nullptr : &vars.first,
                                                    row.nullSecond ? nullptr : &vars.second,
                                                    row.nullThird ? nullptr : &vars.third,
                                                    row.nullId ? nullptr : &vars.id);
                  }),
                  test::einval)
            << row.name;
        EXPECT_EQ(vars, Vars{}) << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
    // Checked once after the loop, because the counts run over all the rows: a single open in one
    // of them would show.
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

using DelShaper = DriverTest;

TEST_F(DelShaper, SendsTheIdInByteThirteen)
{
    // 0 and 255 are sent like any other id, so the library leaves it to the driver to refuse one.
    for (std::uint8_t id : {std::uint8_t{7}, std::uint8_t{0}, std::uint8_t{255}}) {
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlDelShaper(id), 0) << int{id};
        test::expectSent(onlyCall(), EPON_CMD_SHAPER, Wire(EPON_OP_SET).u8(2, EPON_SHAPER_DEL).u8(13, id));
    }
}

TEST_F(DelShaper, RecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    ASSERT_EQ(eponStack_CtlDelShaper(7), 0);
    // The delete action is 0 in byte 2, so this record differs from a read of id 7 in byte 1
    // alone: 1 here, 2 there.
    test::expectTargetBytes(onlyCall(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
}

TEST_F(DelShaper, ReturnsTheDriverResultSilently)
{
    driver.then({.result = 3});
    // The ioctl itself succeeds here, so 3 is the record's result byte, returned without a line
    // being printed.
    EXPECT_EQ(run([] { return eponStack_CtlDelShaper(7); }), 3);
    EXPECT_EQ(output, "");
}

TEST_F(DelShaper, FailedIoctlNamesItself)
{
    driver.then({.ret = -1, .error = EIO});
    EXPECT_EQ(run([] { return eponStack_CtlDelShaper(7); }), -1);
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlDelShaper", std::strerror(EIO))));
}

} // namespace
