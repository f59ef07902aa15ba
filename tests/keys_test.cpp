// Link encryption keys: key in use, key mode, and key material passed by address only.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fixture.hpp"

namespace {

using namespace test;

// Differs from every byte the scripted answers below can store (0x5C, 0xFF and 0), so an untouched
// variable cannot be mistaken for a written one.
constexpr std::uint8_t sentinel = 0xEE;

// ---------------------------------------------------------------- key in use

class KeyInuse : public DriverTest {
protected:
    // Passes the fixture's own variable and goes through run, so that a test can check the return
    // value, the stored byte and the printed output of the same call.
    int get(std::uint8_t selector)
    {
        return run([&] { return eponStack_CtlGetKeyInuse(selector, &value); });
    }

    // Survives from one get to the next within a test, which is why the loops set it back to the
    // sentinel before each call.
    std::uint8_t value = sentinel;
};

// The selector is not range-checked: 0 and 255 go out at byte 2 just as 3 does.
TEST_F(KeyInuse, SendsTheSelector)
{
    for (std::uint8_t selector : {std::uint8_t{3}, std::uint8_t{0}, std::uint8_t{255}}) {
        // onlyCall is meant for a single recorded exchange, so the previous selector's call has to
        // go first.
        driver.calls.clear();
        EXPECT_EQ(get(selector), 0) << int{selector};
        test::expectSent(onlyCall(), EPON_CMD_KEY_INUSE, Wire(EPON_OP_GET).u8(2, selector));
    }
}

TEST_F(KeyInuse, RecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    ASSERT_EQ(get(3), 0);
    // Byte 0 is the result, byte 1 the get operation (2) and byte 2 the selector (3); the other
    // eleven bytes of the record go out as zeros.
    test::expectTargetBytes(onlyCall(), {0, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// The last row's driver succeeds without writing byte 3. The variable then becomes 0, not the
// sentinel, because the record was sent with that byte zeroed and is copied out regardless.
TEST_F(KeyInuse, AcceptedGetStoresByteThree)
{
    const struct {
        const char *name;
        Answer answer;
        std::uint8_t stored;
    } rows[] = {
        {"answered", {.record = {{3, {0x5C}}}}, 0x5C},
        {"answered 255", {.record = {{3, {0xFF}}}}, 0xFF},
        {"byte 3 left alone", {}, 0},
    };
    for (const auto &row : rows) {
        value = sentinel;
        driver.then(row.answer);
        EXPECT_EQ(get(1), 0) << row.name;
        EXPECT_EQ(value, row.stored) << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
}

// The driver fills in byte 3 here as well, so the test shows that a nonzero result alone stops the
// copy. A result of 255 comes back as 255 and is not turned into -1.
TEST_F(KeyInuse, RefusedGetLeavesTheVariable)
{
    for (std::uint8_t result : {std::uint8_t{4}, std::uint8_t{255}}) {
        value = sentinel;
        driver.then({.result = result, .record = {{3, {0x5C}}}});
        EXPECT_EQ(get(1), result) << int{result};
        EXPECT_EQ(value, sentinel) << int{result};
        EXPECT_EQ(output, "") << int{result};
    }
}

// Any nonzero ioctl value counts as failure and is returned as it is: the second row yields 2,
// with the error line for EBUSY. A check for negative values only would miss it.
TEST_F(KeyInuse, FailedIoctlLeavesTheVariableAndNamesItself)
{
    const struct {
        const char *name;
        int ret;
        int error;
    } rows[] = {{"-1", -1, EIO}, {"a positive ioctl value", 2, EBUSY}};
    for (const auto &row : rows) {
        value = sentinel;
        driver.then({.ret = row.ret, .error = row.error});
        EXPECT_EQ(get(1), row.ret) << row.name;
        EXPECT_EQ(value, sentinel) << row.name;
        EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlGetKeyInuse", std::strerror(row.error))))
            << row.name;
    }
}

TEST_F(KeyInuse, NullVariableIsRefusedBeforeOpening)
{
    EXPECT_EQ(run([] { return eponStack_CtlGetKeyInuse(1, nullptr); }), test::einval);
    EXPECT_EQ(output, "");
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

// ---------------------------------------------------------------- key mode

using KeyMode = DriverTest;

// The row with 0x8000 has an empty low byte, so narrowing the third argument to eight bits would
// send 0 and be noticed.
TEST_F(KeyMode, SendsArgumentsInOrderWithSixteenBitsAtBytesFourAndFive)
{
    const struct {
        const char *name;
        std::uint8_t first, second;
        std::uint16_t third;
    } rows[] = {
        {"1, 2, 258", 1, 2, 258},
        {"255, 0, all ones", 0xFF, 0, 0xFFFF},
        {"0, 255, 1", 0, 0xFF, 1},
        {"high byte only", 7, 8, 0x8000},
    };
    for (const auto &row : rows) {
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlSetKeyMode(row.first, row.second, row.third), 0) << row.name;
        test::expectSent(onlyCall(), EPON_CMD_KEY_MODE,
                         Wire(EPON_OP_SET).u8(2, row.first).u8(3, row.second).u16(4, row.third));
    }
}

TEST_F(KeyMode, RecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    ASSERT_EQ(eponStack_CtlSetKeyMode(1, 2, 258), 0);
    // 258 is 0x0102, so bytes 4 and 5 hold 1 and 2, after the set operation (1) and the two byte
    // arguments 1 and 2.
    test::expectTargetBytes(onlyCall(), {0, 1, 1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0});
}

// ---------------------------------------------------------------- key data

class KeyData : public DriverTest {
protected:
    // The expected records use only the address of this array. Its contents do not appear in them.
    std::array<std::uint8_t, 16> key{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                     0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
};

// The second argument goes to byte 2 and the first to byte 3, so 1, 2, 3, 5 travels as 2, 1, 3, 5
// in bytes 2 to 5. Putting them in argument order would break the first two rows, while the row of
// zeros shows that zero is not refused.
TEST_F(KeyData, FirstTwoArgumentsGoCrosswiseAndTheAddressToBytesSixToNine)
{
    const struct {
        const char *name;
        std::uint8_t first, second, third, fifth;
    } rows[] = {
        {"1, 2, 3, 5", 1, 2, 3, 5},
        {"0xAA, 0x55, 0, 0xFF", 0xAA, 0x55, 0, 0xFF},
        {"zeros", 0, 0, 0, 0},
    };
    for (const auto &row : rows) {
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlSetKeyData(row.first, row.second, row.third, key.data(), row.fifth), 0)
            << row.name;
        const auto &sent = onlyCall();
        test::expectSent(sent, EPON_CMD_KEY_DATA,
                         Wire(EPON_OP_SET)
                             .u8(2, row.second)
                             .u8(3, row.first)
                             .u8(4, row.third)
                             .u8(5, row.fifth)
                             .address(6, key.data()),
                         key.data());
        // The record has four bytes for the address, too few for a whole pointer on a 64-bit host,
        // so the full pointer is compared separately.
        EXPECT_EQ(sent.address, key.data()) << row.name;
    }
}

TEST_F(KeyData, RecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    ASSERT_EQ(eponStack_CtlSetKeyData(1, 2, 3, key.data(), 5), 0);
    const void *k = key.data();
    // The address is known only at run time, so its four bytes are computed rather than written
    // out.
    test::expectTargetBytes(onlyCall(), {0, 1, 2, 1, 3, 5, addressByte(k, 0), addressByte(k, 1),
                                         addressByte(k, 2), addressByte(k, 3), 0, 0, 0, 0});
}

// Uses a page that cannot be accessed, so reading or writing the key material anywhere along the
// call would fault instead of passing unnoticed.
TEST_F(KeyData, KeyMaterialIsPassedButNeverTouched)
{
    NoAccessPage page;
    // A null page address would be refused as an argument and no exchange would happen, so the
    // test stops here if the page could not be had.
    ASSERT_NE(page.get(), nullptr);
    EXPECT_EQ(eponStack_CtlSetKeyData(1, 2, 3, page.get(), 5), 0);
    EXPECT_EQ(onlyCall().address, page.get());
}

TEST_F(KeyData, NullKeyMaterialIsRefusedBeforeOpening)
{
    EXPECT_EQ(run([] { return eponStack_CtlSetKeyData(1, 2, 3, nullptr, 5); }), test::einval);
    EXPECT_EQ(output, "");
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

// ---------------------------------------------------------------- the two sets

struct SetOperation {
    const char *name;
    // A plain function pointer, so the lambdas cannot capture the fixture's key and receive it as
    // a parameter. The key mode entry ignores it.
    int (*call)(const void *key);
};

const SetOperation setOperations[] = {
    {"eponStack_CtlSetKeyMode", [](const void *) { return eponStack_CtlSetKeyMode(1, 2, 3); }},
    {"eponStack_CtlSetKeyData", [](const void *key) { return eponStack_CtlSetKeyData(1, 2, 3, key, 5); }},
};

using KeySets = KeyData;

// The result 8 stands for a refusal by the driver rather than a failed ioctl, so it is handed back
// without an error line.
TEST_F(KeySets, DriverResultIsReturnedSilently)
{
    for (const auto &op : setOperations) {
        driver.then({.result = 8});
        EXPECT_EQ(run([&] { return op.call(key.data()); }), 8) << op.name;
        EXPECT_EQ(output, "") << op.name;
    }
}

// Both sets return the same -1, so the name in the output is what tells them apart.
TEST_F(KeySets, FailedIoctlNamesEachOperation)
{
    for (const auto &op : setOperations) {
        driver.then({.ret = -1, .error = EIO});
        EXPECT_EQ(run([&] { return op.call(key.data()); }), -1) << op.name;
        EXPECT_TRUE(matchesLines(output, errorLine(op.name, std::strerror(EIO)))) << op.name;
    }
}

} // namespace
