// Statistics fetches into the caller's array, and the dump and gather requests.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fixture.hpp"

namespace {

using namespace test;

using Statistics = DriverTest;

// The three fetches share one signature, so one loop can drive them all; kind is the value
// expected in byte 2 of the record.
struct Fetch {
    const char *name;
    int (*call)(void *, std::uint8_t);
    std::uint8_t kind;
};

// The order matters: ThreeFetchesDifferOnlyInTheKindByte expects the kind to be the index plus
// one.
const Fetch fetches[] = {
    {"eponStack_CtlPonStatsGet", eponStack_CtlPonStatsGet, EPON_STATS_PON},
    {"eponStack_CtlLinkStatsGet", eponStack_CtlLinkStatsGet, EPON_STATS_LINK},
    {"eponStack_CtlLifStatsGet", eponStack_CtlLifStatsGet, EPON_STATS_LIF},
};

// Unlike the fetches, which share one command and differ by kind, each of these has its own
// command and operation, and its argument is a selector.
struct Request {
    const char *name;
    int (*call)(std::uint8_t);
    unsigned long cmd;
    std::uint8_t op;
};

const Request requests[] = {
    {"eponStack_DumpStats", eponStack_DumpStats, EPON_CMD_STATS_DUMP, EPON_OP_GET},
    {"eponStack_StatsGather", eponStack_StatsGather, EPON_CMD_STATS_GATHER, EPON_OP_SET},
};

// Differs from every byte the scripted driver writes below, so an untouched byte can be told from
// a written one.
constexpr std::uint8_t sentinel = 0xA5;

TEST_F(Statistics, FetchCarriesTheArrayAddressOnlyForCountsOneToNinetyNine)
{
    struct Row {
        const char *name;
        std::uint8_t count;
        bool addressed;
    };
    // Both edges of the range are tried from either side, along with the largest count a byte can
    // hold.
    const Row rows[] = {
        {"count 0", 0, false}, {"count 1", 1, true},     {"count 99", 99, true},
        {"count 100", 100, false}, {"count 255", 255, false},
    };
    std::array<std::uint8_t, 64> stats{};
    for (const Fetch &fetch : fetches) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(fetch.name) + ", " + row.name);
            // Forgets the previous row's call, so that calls[0] is this row's.
            driver.calls.clear();
            EXPECT_EQ(fetch.call(stats.data(), row.count), 0);
            ASSERT_EQ(driver.calls.size(), 1u);
            const fake::Call &call = driver.calls[0];
            // A count out of range is no error to the caller: the call still returns 0 and the
            // record still goes out with the count as given, such as 100, but without an address.
            const void *address = row.addressed ? stats.data() : nullptr;
            Wire wire = Wire(EPON_OP_GET).u8(2, fetch.kind).u8(4, row.count);
            if (row.addressed)
                wire.address(5, stats.data());
            test::expectSent(call, EPON_CMD_STATS, wire, address);
            EXPECT_EQ(call.address, address);
        }
    }
}

TEST_F(Statistics, FetchWithoutAddressSendsTheLiteralRecord)
{
    // Whole records are compared byte by byte, which holds only in big-endian order. Counts 0 and
    // 255 are used because they send no address, which would change from run to run.
    SKIP_UNLESS_BIG_ENDIAN();
    std::uint8_t stats[4];
    EXPECT_EQ(eponStack_CtlLinkStatsGet(stats, 0), 0);
    EXPECT_EQ(eponStack_CtlLinkStatsGet(stats, 255), 0);
    ASSERT_EQ(driver.calls.size(), 2u);
    test::expectTargetBytes(driver.calls[0], {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    test::expectTargetBytes(driver.calls[1], {0, 2, 2, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Statistics, ThreeFetchesDifferOnlyInTheKindByte)
{
    // All three calls get the same array and count, so even the address bytes must agree between
    // the records.
    std::array<std::uint8_t, 16> stats{};
    for (const Fetch &fetch : fetches)
        EXPECT_EQ(fetch.call(stats.data(), 7), 0) << fetch.name;
    ASSERT_EQ(driver.calls.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const fake::Call &call = driver.calls[i];
        EXPECT_EQ(call.cmd, static_cast<unsigned long>(EPON_CMD_STATS)) << fetches[i].name;
        // The calls were made in table order, so call i belongs to fetches[i]: index 0 must carry
        // kind 1, index 2 kind 3.
        EXPECT_EQ(call.record[2], i + 1) << fetches[i].name;
        EXPECT_EQ(call.record[3], 0) << fetches[i].name;
        for (std::size_t at = 0; at < 14; ++at) {
            if (at != 2) {
                EXPECT_EQ(call.record[at], driver.calls[0].record[at])
                    << fetches[i].name << " byte " << at;
            }
        }
    }
}

TEST_F(Statistics, FetchLeavesTheArrayAsTheDriverWroteIt)
{
    struct Row {
        const char *name;
        std::uint8_t result;
        fake::Bytes written;
    };
    // Status and data are varied independently, to show that a refusal neither clears the array
    // nor hides what was written.
    const Row rows[] = {
        {"nothing written, accepted", 0, {}},
        {"nothing written, refused", 4, {}},
        {"entries written, accepted", 0, {1, 2, 3, 4, 5}},
        {"entries written, refused", 4, {9, 8, 7}},
    };
    for (const Row &row : rows) {
        std::array<std::uint8_t, 32> stats;
        stats.fill(sentinel);
        driver.then({.result = row.result, .buffer = row.written});
        EXPECT_EQ(eponStack_CtlPonStatsGet(stats.data(), 3), row.result) << row.name;
        for (std::size_t i = 0; i < stats.size(); ++i) {
            // For the last row, bytes 0 to 2 must be 9, 8, 7 and bytes 3 to 31 still the sentinel,
            // although the call returned 4.
            const std::uint8_t expected = i < row.written.size() ? row.written[i] : sentinel;
            EXPECT_EQ(stats[i], expected) << row.name << ", byte " << i;
        }
    }
}

TEST_F(Statistics, FetchWithNullArrayIsRefusedUntouched)
{
    for (const Fetch &fetch : fetches) {
        // Counts 0 and 100 would send no address anyway, yet a null array is refused for them too.
        for (std::uint8_t count : {0, 5, 100}) {
            EXPECT_EQ(run([&] { return fetch.call(nullptr, count); }), test::einval)
                << fetch.name << ", count " << int(count);
            EXPECT_EQ(output, "") << fetch.name;
        }
    }
    EXPECT_TRUE(driver.calls.empty());
    // The argument check comes before the device is opened, so a refused call costs no open
    // either.
    EXPECT_EQ(driver.opens(), 0);
}

TEST_F(Statistics, DumpAndGatherPassAnySelector)
{
    for (const Request &request : requests) {
        // The selector has no range check, unlike a fetch's count: both ends of the byte go out
        // unchanged in byte 2.
        for (std::uint8_t selector : {0, 5, 255}) {
            SCOPED_TRACE(std::string(request.name) + ", selector " + std::to_string(selector));
            driver.calls.clear();
            EXPECT_EQ(request.call(selector), 0);
            ASSERT_EQ(driver.calls.size(), 1u);
            test::expectSent(driver.calls[0], request.cmd, Wire(request.op).u8(2, selector));
        }
    }
}

TEST_F(Statistics, DumpAndGatherSendTheLiteralRecords)
{
    SKIP_UNLESS_BIG_ENDIAN();
    EXPECT_EQ(eponStack_DumpStats(5), 0);
    EXPECT_EQ(eponStack_StatsGather(5), 0);
    ASSERT_EQ(driver.calls.size(), 2u);
    // The two records differ only in byte 1, the operation: 2 for the dump and 1 for the gather.
    // The command that also tells them apart is not part of the record.
    test::expectTargetBytes(driver.calls[0], {0, 2, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    test::expectTargetBytes(driver.calls[1], {0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Statistics, DriverRefusalIsReturnedSilentlyByEveryOperation)
{
    std::uint8_t stats[8];
    for (const Fetch &fetch : fetches) {
        // Here the ioctl itself succeeds and the driver answers with a status of 7, which reaches
        // the caller as it is, with nothing printed.
        driver.then({.result = 7});
        EXPECT_EQ(run([&] { return fetch.call(stats, 2); }), 7) << fetch.name;
        EXPECT_EQ(output, "") << fetch.name;
    }
    for (const Request &request : requests) {
        driver.then({.result = 7});
        EXPECT_EQ(run([&] { return request.call(1); }), 7) << request.name;
        EXPECT_EQ(output, "") << request.name;
    }
}

TEST_F(Statistics, FailedIoctlIsPrintedUnderEachOperationsName)
{
    std::uint8_t stats[8];
    for (const Fetch &fetch : fetches) {
        // Now the ioctl itself fails, and unlike a refusal this prints a line with the operation's
        // name and the text for errno.
        driver.then({.ret = -1, .error = EIO});
        EXPECT_EQ(run([&] { return fetch.call(stats, 2); }), -1) << fetch.name;
        EXPECT_TRUE(matchesLines(output, errorLine(fetch.name, std::strerror(EIO)))) << fetch.name;
    }
    for (const Request &request : requests) {
        // A value other than -1 shows that the ioctl's own return is handed on, not replaced by a
        // fixed -1.
        driver.then({.ret = -4, .error = EBUSY});
        EXPECT_EQ(run([&] { return request.call(1); }), -4) << request.name;
        EXPECT_TRUE(matchesLines(output, errorLine(request.name, std::strerror(EBUSY))))
            << request.name;
    }
}

} // namespace
