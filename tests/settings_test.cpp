// The eight scalar settings: the record each op sends, and the caller's
// memory written by a successful get alone.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace test;

// Every setting's variables side by side, so one image shows a byte written
// outside the setting as well as inside it.
struct Caller {
    std::uint8_t bytes[8];  // the byte-array settings use the leading bytes
    std::uint16_t value16;
    std::uint8_t value8;
    // Belongs to no setting. It catches a write running past value8 and brings the struct to 8 + 2
    // + 1 + 1 = 12 bytes.
    std::uint8_t tail;
};
// Padding bytes have no dependable value, so an image that contained any could differ without a
// write having happened.
static_assert(sizeof(Caller) == 12, "no padding in the image");

// Offsets into the image, used as slot numbers below: bytes start at 0, value16 at 8 and value8 at
// 10.
constexpr std::size_t B = offsetof(Caller, bytes);
constexpr std::size_t V16 = offsetof(Caller, value16);
constexpr std::size_t V8 = offsetof(Caller, value8);

using Image = std::array<std::uint8_t, sizeof(Caller)>;

// Distinct non-zero bytes, so a zeroed or shifted byte shows.
const Caller sentinel = test::patterned<Caller>();
// The expected image wherever caller memory must not change. It is built from sentinel and so has
// to stay below it: objects in one source file are initialised in the order they are written.
const Image pristine = test::imageOf(sentinel);

// One row drives the generic tests: slots says which caller bytes travel and in what order, and
// sentOnGet how many of them go out when the op is not a set.
struct Setting {
    // Must be the exact exported name, not a free label: the failed ioctl test expects it in the
    // printed error line.
    const char *name;
    unsigned long cmd;
    int (*call)(std::uint8_t op, Caller &c);
    // The caller byte behind record byte 2, 3, ...; multi-byte variables lie
    // in host order, as the record carries them.
    std::vector<std::size_t> slots;
    std::size_t sentOnGet;  // leading slots a get, or any op but a set, still sends
};

// For eponStack_CtlCfgFec, three slots with sentOnGet 1 mean that a set sends three bytes, while a
// get sends the first and takes all three back. For holdover the slots start with value8, because
// the record holds it at byte 2, ahead of value16 at bytes 3 and 4.
const Setting settings[] = {
    {"eponStack_CtlCfgDebug", EPON_CMD_DEBUG,
     [](std::uint8_t op, Caller &c) { return eponStack_CtlCfgDebug(op, c.bytes); }, {B, B + 1}, 2},
    {"eponStack_CtlCfgReport", EPON_CMD_REPORT,
     [](std::uint8_t op, Caller &c) { return eponStack_CtlCfgReport(op, c.bytes); }, {B}, 0},
    {"eponStack_CfgLinkNum", EPON_CMD_LINK_NUM,
     [](std::uint8_t op, Caller &c) { return eponStack_CfgLinkNum(op, c.bytes); }, {B}, 0},
    {"eponStack_CtlCfgFec", EPON_CMD_FEC,
     [](std::uint8_t op, Caller &c) { return eponStack_CtlCfgFec(op, c.bytes); }, {B, B + 1, B + 2}, 1},
    {"eponStack_CtlCfgProtectSwitch", EPON_CMD_PROTECT_SWITCH,
     [](std::uint8_t op, Caller &c) { return eponStack_CtlCfgProtectSwitch(op, &c.value16); },
     {V16, V16 + 1}, 0},
    {"eponStack_CtlCfgHoldover", EPON_CMD_HOLDOVER,
     [](std::uint8_t op, Caller &c) { return eponStack_CtlCfgHoldover(op, &c.value16, &c.value8); },
     {V8, V16, V16 + 1}, 0},
    {"eponStack_CtlCfgLosCheckTime", EPON_CMD_LOS_CHECK_TIME,
     [](std::uint8_t op, Caller &c) { return eponStack_CtlCfgLosCheckTime(op, c.bytes); },
     {B, B + 1, B + 2, B + 3}, 0},
    {"eponStack_CfgL2PonState", EPON_CMD_L2_PON_STATE,
     [](std::uint8_t op, Caller &c) { return eponStack_CfgL2PonState(op, c.bytes); }, {B, B + 1}, 0},
};

// The record with byte 1 = op and the first `count` slots of the caller's image.
Wire payload(std::uint8_t op, const Setting &s, const Image &from, std::size_t count)
{
    // With the holdover row and count 3, record byte 2 comes from image byte 10, and bytes 3 and 4
    // from image bytes 8 and 9. With count 0 only the op is set.
    Wire wire(op);
    for (std::size_t i = 0; i < count; ++i)
        wire.u8(2 + i, from[s.slots[i]]);
    return wire;
}

// A driver that rewrites every payload byte, so any copy-back shows.
const fake::Bytes driverPayload = {0x11, 0x22, 0x33, 0x44};
// Four distinct bytes go to record bytes 2 to 5 and eight bytes of 0x66 to bytes 6 to 13, the end
// of the 14-byte record. A copy that is too long or starts at the wrong place thus brings a
// recognisable value.
Answer rewriting(std::uint8_t result = 0)
{
    return {.result = result, .record = {{2, driverPayload}, {6, fake::Bytes(8, 0x66)}}};
}

// Holds the round trip shared by the set, get and other-op tests, which differ only in the op, the
// number of slots sent and the image they expect back.
class Settings : public DriverTest {
protected:
    // An accepted `op` of `s` against a driver that rewrites every payload
    // byte: the record must carry the first `sent` slots of the caller's
    // bytes. Returns the caller's bytes afterwards.
    Image accepted(const Setting &s, std::uint8_t op, std::size_t sent)
    {
        // Called many times within one test, so earlier calls are dropped to let the size check
        // below expect exactly one.
        driver.calls.clear();
        Caller c = sentinel;
        driver.then(rewriting());
        EXPECT_EQ(run([&] { return s.call(op, c); }), 0);
        EXPECT_EQ(output, "");
        EXPECT_EQ(driver.calls.size(), 1u);
        // A plain guard instead of an ASSERT, which returns without a value and so cannot be used
        // in a function that returns an Image.
        if (!driver.calls.empty())
            test::expectSent(driver.calls[0], s.cmd, payload(op, s, pristine, sent));
        return test::imageOf(c);
    }
};

TEST_F(Settings, SetSendsTheCallersValueAndNeverWritesIt)
{
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.name);
        // A set sends every slot. The driver has rewritten the payload by then, so an unchanged
        // image shows that nothing was copied back. Comparing hex text makes a failure show the
        // bytes.
        EXPECT_EQ(test::hex(accepted(s, EPON_OP_SET, s.slots.size())), test::hex(pristine));
    }
}

TEST_F(Settings, SuccessfulGetCopiesExactlyTheSettingsBytes)
{
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.name);
        // Only the setting's own slots are replaced, so the comparison covers both halves: the
        // right bytes arrive and the others stay. For holdover, value8 becomes 0x11 and the two
        // bytes of value16 become 0x22 and 0x33.
        Image expected = pristine;
        // Indexes driverPayload by slot. Its four bytes match the longest slot list in the table,
        // that of eponStack_CtlCfgLosCheckTime; a longer setting needs a longer payload.
        for (std::size_t i = 0; i < s.slots.size(); ++i)
            expected[s.slots[i]] = driverPayload[i];
        EXPECT_EQ(test::hex(accepted(s, EPON_OP_GET, s.sentOnGet)), test::hex(expected));
    }
}

TEST_F(Settings, OtherOpsArePassedOnAndCopyNothingBack)
{
    for (const Setting &s : settings) {
        // Neither set (1) nor get (2): values below, just above and at the top of the byte's
        // range.
        for (std::uint8_t op : {0, 3, 4, 255}) {
            SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(op));
            // The driver accepts and answers with a full payload, yet the image must stay the
            // same: success alone does not cause a copy, the op has to be a get. What goes out is
            // the same as for a get.
            EXPECT_EQ(test::hex(accepted(s, op, s.sentOnGet)), test::hex(pristine));
        }
    }
}

TEST_F(Settings, DriverRefusalIsReturnedSilentlyAndLeavesCallerMemory)
{
    // The result 255 must come back as 255 and not as -1, which would make it look like a failed
    // ioctl.
    const struct {
        std::uint8_t op, result;
    } cases[] = {{EPON_OP_GET, 5}, {EPON_OP_GET, 255}, {EPON_OP_SET, 5}};
    for (const Setting &s : settings) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(k.op) + " result " +
                         std::to_string(k.result));
            Caller c = sentinel;
            // The refusing driver still rewrites the payload, so code that copied back before
            // looking at the result byte would be caught.
            driver.then(rewriting(k.result));
            EXPECT_EQ(run([&] { return s.call(k.op, c); }), k.result);
            EXPECT_EQ(output, "");
            EXPECT_EQ(test::hexOf(c), test::hexOf(sentinel));
        }
    }
}

TEST_F(Settings, FailedIoctlPrintsTheOperationsNameAndLeavesCallerMemory)
{
    for (const Setting &s : settings) {
        for (std::uint8_t op : {EPON_OP_SET, EPON_OP_GET}) {
            SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(op));
            Caller c = sentinel;
            // Here the ioctl itself fails, unlike a refusal, where it succeeds and the result byte
            // carries the code. Only this case prints a line and returns -1.
            driver.then({.ret = -1, .error = EIO});
            EXPECT_EQ(run([&] { return s.call(op, c); }), -1);
            EXPECT_TRUE(matchesLines(output, errorLine(s.name, std::strerror(EIO))));
            EXPECT_EQ(test::hexOf(c), test::hexOf(sentinel));
        }
    }
}

TEST_F(Settings, NullAddressIsRefusedForEveryOpBeforeOpening)
{
    // A table of its own, as holdover takes two addresses and must refuse when either one or both
    // are null. The Caller supplies the address that is valid in the mixed rows.
    const struct {
        const char *name;
        int (*call)(std::uint8_t op, Caller &c);
    } cases[] = {
        {"debug", [](std::uint8_t op, Caller &) { return eponStack_CtlCfgDebug(op, nullptr); }},
        {"report", [](std::uint8_t op, Caller &) { return eponStack_CtlCfgReport(op, nullptr); }},
        {"link number", [](std::uint8_t op, Caller &) { return eponStack_CfgLinkNum(op, nullptr); }},
        {"fec", [](std::uint8_t op, Caller &) { return eponStack_CtlCfgFec(op, nullptr); }},
        {"protection switch",
         [](std::uint8_t op, Caller &) { return eponStack_CtlCfgProtectSwitch(op, nullptr); }},
        {"holdover without value16",
         [](std::uint8_t op, Caller &c) { return eponStack_CtlCfgHoldover(op, nullptr, &c.value8); }},
        {"holdover without value8",
         [](std::uint8_t op, Caller &c) { return eponStack_CtlCfgHoldover(op, &c.value16, nullptr); }},
        {"holdover without either",
         [](std::uint8_t op, Caller &) { return eponStack_CtlCfgHoldover(op, nullptr, nullptr); }},
        {"los check time",
         [](std::uint8_t op, Caller &) { return eponStack_CtlCfgLosCheckTime(op, nullptr); }},
        {"l2 pon state", [](std::uint8_t op, Caller &) { return eponStack_CfgL2PonState(op, nullptr); }},
    };
    // Op 3 joins set and get to show that the null check does not depend on the op, even where
    // nothing would be copied.
    const std::uint8_t ops[] = {EPON_OP_SET, EPON_OP_GET, 3};
    for (const auto &k : cases) {
        for (std::uint8_t op : ops) {
            SCOPED_TRACE(std::string(k.name) + " op " + std::to_string(op));
            Caller c = sentinel;
            EXPECT_EQ(run([&] { return k.call(op, c); }), test::einval);
            EXPECT_EQ(output, "");
            EXPECT_EQ(test::hexOf(c), test::hexOf(sentinel));
        }
    }
    // Zero attempts says more than zero opens: the device was not even tried. Checked after the
    // loop, this holds for all rows and ops.
    EXPECT_EQ(driver.openAttempts(), 0);
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(Settings, DebugGetSendsTheCallersTwoBytes)
{
    std::uint8_t value[2] = {3, 4};
    driver.then({.record = {{2, {9, 8}}}});
    EXPECT_EQ(eponStack_CtlCfgDebug(EPON_OP_GET, value), 0);
    // On a get the two caller bytes still travel out, here 3 and 4, although the answer replaces
    // them with 9 and 8.
    test::expectSent(onlyCall(), EPON_CMD_DEBUG, Wire(EPON_OP_GET).u8(2, 3).u8(3, 4));
    // Byte 0 is the result byte, zero on the way out, and byte 1 the op, 2 for a get; the payload
    // follows from byte 2.
    test::expectTargetBytes(onlyCall(), {0, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(value[0], 9);
    EXPECT_EQ(value[1], 8);
}

TEST_F(Settings, FecGetSendsTheFirstByteAndTakesAllThreeBack)
{
    std::uint8_t value[3] = {1, 2, 3};
    driver.then({.record = {{2, {7, 8, 9}}}});
    EXPECT_EQ(eponStack_CtlCfgFec(EPON_OP_GET, value), 0);
    // Only value[0] is sent. The 2 and 3 behind it stay at home, so record bytes 3 and 4 are zero,
    // while the answer fills all three caller bytes.
    test::expectSent(onlyCall(), EPON_CMD_FEC, Wire(EPON_OP_GET).u8(2, 1));
    test::expectTargetBytes(onlyCall(), {0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(value[0], 7);
    EXPECT_EQ(value[1], 8);
    EXPECT_EQ(value[2], 9);
}

TEST_F(Settings, FecOtherOpSendsTheFirstByteAndReturnsTheResult)
{
    for (std::uint8_t op : {0, 3}) {
        SCOPED_TRACE(op);
        driver.calls.clear();
        std::uint8_t value[3] = {1, 2, 3};
        // Result and payload are answered together: the 6 must reach the caller as the return
        // value, while 7, 8 and 9 must not reach the array.
        driver.then({.result = 6, .record = {{2, {7, 8, 9}}}});
        EXPECT_EQ(eponStack_CtlCfgFec(op, value), 6);
        test::expectSent(onlyCall(), EPON_CMD_FEC, Wire(op).u8(2, 1));
        test::expectTargetBytes(onlyCall(), {0, op, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(value[0], 1);
        EXPECT_EQ(value[1], 2);
        EXPECT_EQ(value[2], 3);
    }
}

TEST_F(Settings, HoldoverSetSendsTheEightBitValueBeforeTheSixteenBit)
{
    std::uint16_t value16 = 300;
    std::uint8_t value8 = 5;
    EXPECT_EQ(eponStack_CtlCfgHoldover(EPON_OP_SET, &value16, &value8), 0);
    test::expectSent(onlyCall(), EPON_CMD_HOLDOVER, Wire(EPON_OP_SET).u8(2, 5).u16(3, 300));
    // 5 stands at byte 2, then 300 = 1 * 256 + 44 as 1, 44 at bytes 3 and 4. The arguments come in
    // the other order, value16 first.
    test::expectTargetBytes(onlyCall(), {0, 1, 5, 1, 44, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Settings, HoldoverGetSendsZerosAndReadsSixteenBitsAtByteThree)
{
    // 60 has a zero high byte, so a swapped read gives 15360 instead. In 0xC3 and 0xABCD each byte
    // has its top bit set, which would show a sign-extended or truncated copy.
    const struct {
        const char *name;
        std::uint8_t value8;
        std::uint16_t value16;
    } answers[] = {{"high byte zero", 7, 60}, {"both high bytes set", 0xC3, 0xABCD}};
    for (const auto &a : answers) {
        SCOPED_TRACE(a.name);
        driver.calls.clear();
        // Non-zero starting values: were a get to send them, the all-zero payload expected below
        // would not match.
        std::uint16_t value16 = 0xA5A5;
        std::uint8_t value8 = 0x5A;
        // The 16-bit answer begins at byte 3, an odd offset in the record.
        driver.then({.record = {{2, {a.value8}}, {3, bytesOf(a.value16)}}});
        EXPECT_EQ(eponStack_CtlCfgHoldover(EPON_OP_GET, &value16, &value8), 0);
        test::expectSent(onlyCall(), EPON_CMD_HOLDOVER, Wire(EPON_OP_GET));
        test::expectTargetBytes(onlyCall(), {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(value8, a.value8);
        EXPECT_EQ(value16, a.value16);
    }
}

TEST_F(Settings, ProtectSwitchIsAHostOrderSixteenBitValue)
{
    std::uint16_t value = 513;
    EXPECT_EQ(eponStack_CtlCfgProtectSwitch(EPON_OP_SET, &value), 0);
    test::expectSent(onlyCall(), EPON_CMD_PROTECT_SWITCH, Wire(EPON_OP_SET).u16(2, 513));
    // 513 is 2 * 256 + 1, so its two bytes differ and a swapped order, which would read as 258,
    // cannot go unnoticed.
    test::expectTargetBytes(onlyCall(), {0, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

    driver.then({.record = {{2, bytesOf<std::uint16_t>(0xBEEF)}}});
    EXPECT_EQ(eponStack_CtlCfgProtectSwitch(EPON_OP_GET, &value), 0);
    EXPECT_EQ(value, 0xBEEF);
}

TEST_F(Settings, LosCheckTimeAreaAtAnOddAddress)
{
    // 0xA0 in front and 0xA5 to 0xA7 behind are guards around the four bytes of the setting. The
    // alignment of the array makes area + 1 certain to be an odd address.
    alignas(4) std::uint8_t area[8] = {0xA0, 0, 100, 1, 244, 0xA5, 0xA6, 0xA7};
    std::uint8_t *value = area + 1;  // the values 100 and 500, most significant byte first
    EXPECT_EQ(eponStack_CtlCfgLosCheckTime(EPON_OP_SET, value), 0);
    // Expected as four single bytes, not as two 16-bit values: the caller's bytes go out in the
    // order they lie in memory, whatever the host's byte order.
    test::expectSent(onlyCall(), EPON_CMD_LOS_CHECK_TIME,
                     Wire(EPON_OP_SET).u8(2, 0).u8(3, 100).u8(4, 1).u8(5, 244));
    test::expectTargetBytes(onlyCall(), {0, 1, 0, 100, 1, 244, 0, 0, 0, 0, 0, 0, 0, 0});

    // The extra 0x9A at record byte 6 lies just past the setting. Copying five bytes instead of
    // four would put it over the guard 0xA5 at area[5].
    driver.then({.record = {{2, {0x12, 0x34, 0x56, 0x78}}, {6, {0x9A}}}});
    EXPECT_EQ(eponStack_CtlCfgLosCheckTime(EPON_OP_GET, value), 0);
    const std::uint8_t expected[8] = {0xA0, 0x12, 0x34, 0x56, 0x78, 0xA5, 0xA6, 0xA7};
    EXPECT_EQ(test::hex(area, 8), test::hex(expected, 8));
}

} // namespace
