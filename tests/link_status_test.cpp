// LLID and MPCP status queries: the link number out, the answer in after a
// successful exchange alone.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fixture.hpp"

namespace {

using namespace test;

// The passed variable with neighbours on both sides, so one image shows a
// byte written beyond it.
struct Vars {
    // Passing the middle element leaves two bytes on either side, at offsets 0 and 4, to reveal a
    // write that is misplaced or too wide.
    std::uint16_t llid[3];   // the middle one is passed
    std::uint8_t status[4];  // the second one is passed
};
// Padding bytes would have no dependable value, and the byte-for-byte comparisons below would then
// be unreliable. The members take 6 and 4 bytes.
static_assert(sizeof(Vars) == 10, "no padding in the image");

using Image = std::array<std::uint8_t, sizeof(Vars)>;

const Vars sentinel = test::patterned<Vars>();

// Describes a query so that the same tests can run over both, although their output variables
// differ in type and width.
struct Query {
    const char *name;
    unsigned long cmd;
    // Takes the whole structure and picks the member itself, which hides the differing pointer
    // types from the tests.
    int (*call)(std::uint8_t link, Vars &v);
    int (*callNull)(std::uint8_t link);
    // For the LLID this is 0 + 2 = 2, and for the MPCP status 6 + 1 = 7.
    std::size_t at;     // the passed variable's place in the image
    std::size_t width;  // its size; it takes record bytes 3.. as they lie
};

// The widths 2 and 1 must match the types the functions write through, as the expected image is
// built from them.
const Query queries[] = {
    {"eponStack_CtlGetLLID", EPON_CMD_LLID,
     [](std::uint8_t link, Vars &v) { return eponStack_CtlGetLLID(link, &v.llid[1]); },
     [](std::uint8_t link) { return eponStack_CtlGetLLID(link, nullptr); },
     offsetof(Vars, llid) + sizeof(std::uint16_t), 2},
    {"eponStack_CtlGetLinkMpcpStatus", EPON_CMD_MPCP_STATUS,
     [](std::uint8_t link, Vars &v) { return eponStack_CtlGetLinkMpcpStatus(link, &v.status[1]); },
     [](std::uint8_t link) { return eponStack_CtlGetLinkMpcpStatus(link, nullptr); },
     offsetof(Vars, status) + 1, 1},
};

// A driver that rewrites every byte after the result, the link byte included.
const fake::Bytes driverBytes = {0x77, 0x12, 0x34, 0x56, 0x58, 0x59, 0x5A,
                                 0x5B, 0x5C, 0x5D, 0x5E, 0x5F};
// The twelve bytes fill record bytes 2 to 13, up to its end, so a copy from any wrong place brings
// in a recognisably wrong value. With a nonzero result it models a driver that refuses and still
// scribbles on the record.
Answer rewriting(std::uint8_t result = 0)
{
    return {.result = result, .record = {{2, driverBytes}}};
}

using LinkStatus = DriverTest;

TEST_F(LinkStatus, EveryLinkNumberIsSentUnchanged)
{
    for (const Query &q : queries) {
        for (std::uint8_t link : {0, 1, 0x80, 255}) {
            SCOPED_TRACE(std::string(q.name) + " link " + std::to_string(link));
            driver.calls.clear();
            // A fresh copy for each call keeps one link's answer out of the next check.
            Vars v = sentinel;
            EXPECT_EQ(q.call(link, v), 0);
            ASSERT_EQ(driver.calls.size(), 1u);
            test::expectSent(driver.calls[0], q.cmd, Wire(EPON_OP_GET).u8(2, link));
        }
    }
}

// Compares the whole image, neighbours included, so both a wrong answer and a stray write show up.
TEST_F(LinkStatus, SuccessCopiesOnlyTheAnswerBytes)
{
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        Vars v = sentinel;
        Image expected = test::imageOf(sentinel);
        driver.then(rewriting());
        EXPECT_EQ(run([&] { return q.call(1, v); }), 0);
        EXPECT_EQ(output, "");
        // Record byte 3 onwards, byte 2 (the link) and everything past the answer ignored.
        for (std::size_t i = 0; i < q.width; ++i)
            expected[q.at + i] = driverBytes[1 + i];
        // Index 0 of driverBytes is record byte 2, hence the 1 + i above. The LLID leaves 0x12,
        // 0x34 at image offsets 2 and 3, and the status leaves 0x12 at offset 7. Bytes are
        // compared as they lie, so this holds in either byte order.
        EXPECT_EQ(test::hexOf(v), test::hex(expected));
    }
}

TEST_F(LinkStatus, LlidIsBytesThreeAndFourMostSignificantFirst)
{
    std::uint16_t llid = 0xA5A5;
    driver.then({.record = {{3, bytesOf<std::uint16_t>(258)}}});
    EXPECT_EQ(eponStack_CtlGetLLID(1, &llid), 0);
    // The recorded call holds the record as it was sent, so bytes 3 and 4 are zero here even
    // though the answer filled them.
    test::expectTargetBytes(onlyCall(), {0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(llid, 258);
}

// The 9 in byte 4 is a decoy: fetching two bytes as for the LLID could deliver it in place of the
// 4.
TEST_F(LinkStatus, MpcpStatusIsByteThreeAlone)
{
    std::uint8_t status = 0xA5;
    driver.then({.record = {{3, {4, 9}}}});
    EXPECT_EQ(eponStack_CtlGetLinkMpcpStatus(0, &status), 0);
    test::expectTargetBytes(onlyCall(), {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(status, 4);
}

// Answer bytes are present in each refusal, so only the nonzero result can be what keeps them from
// the variable.
TEST_F(LinkStatus, DriverRefusalIsReturnedSilentlyAndLeavesTheVariable)
{
    for (const Query &q : queries) {
        for (std::uint8_t result : {1, 3, 255}) {
            SCOPED_TRACE(std::string(q.name) + " result " + std::to_string(result));
            Vars v = sentinel;
            driver.then(rewriting(result));
            EXPECT_EQ(run([&] { return q.call(1, v); }), result);
            EXPECT_EQ(output, "");
            EXPECT_EQ(test::hexOf(v), test::hexOf(sentinel));
        }
    }
}

// The name in the error line must be that of the query called, not of code the two may share.
TEST_F(LinkStatus, FailedIoctlPrintsTheOperationsNameAndLeavesTheVariable)
{
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        Vars v = sentinel;
        driver.then({.ret = -1, .error = EIO});
        EXPECT_EQ(run([&] { return q.call(1, v); }), -1);
        EXPECT_TRUE(matchesLines(output, errorLine(q.name, std::strerror(EIO))));
        EXPECT_EQ(test::hexOf(v), test::hexOf(sentinel));
    }
}

// The refusal does not depend on the link number, and the counters are read after the loop so that
// they cover every combination.
TEST_F(LinkStatus, NullAddressIsRefusedBeforeOpening)
{
    for (const Query &q : queries) {
        for (std::uint8_t link : {0, 1, 255}) {
            SCOPED_TRACE(std::string(q.name) + " link " + std::to_string(link));
            EXPECT_EQ(run([&] { return q.callNull(link); }), test::einval);
            EXPECT_EQ(output, "");
        }
    }
    EXPECT_EQ(driver.openAttempts(), 0);
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

} // namespace
