// Link queue settings and burst capacities: what each sends, and when each writes back.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace test;

// Nonzero and unlike any byte the driver answers with below, so a variable that still holds it was
// not written, not even with 0. In the link queue's set row it doubles as the byte sent.
constexpr std::uint8_t sentinel = 0xEE;

// The two operations take (op, selector, array, variable) and fail alike.
struct IoctlFailure {
    const char *name;
    std::uint8_t op;
    // What the ioctl returns. The tests expect the call to hand it back unchanged, so a positive
    // value such as 2 counts as a failure just as -1 does.
    int ret;
    int error;
};

// Both an array and an expectation: each row runs against both functions, with the errno text in
// the output taken from the same row.
const IoctlFailure ioctlFailures[] = {
    {"get, -1", EPON_OP_GET, -1, EIO},
    {"get, a positive ioctl value", EPON_OP_GET, 2, EBUSY},
    {"set, -1", EPON_OP_SET, -1, ENODEV},
    {"set, a positive ioctl value", EPON_OP_SET, 3, EBUSY},
};

struct NullArgument {
    const char *name;
    std::uint8_t op;
    bool nullArray;
    bool nullVariable;
};

// The op 3 row shows that the null check does not depend on the op being a known one.
const NullArgument nullArguments[] = {
    {"array on a get", EPON_OP_GET, true, false},
    {"array on a set", EPON_OP_SET, true, false},
    {"array on op 3", 3, true, false},
    {"variable on a set", EPON_OP_SET, false, true},
    {"variable on a get", EPON_OP_GET, false, true},
    {"both", EPON_OP_GET, true, true},
};

// ---------------------------------------------------------------- link queue

using Table = std::array<std::uint8_t, 32>;

// The fill is a fixed nonzero pattern, so a fresh copy can be compared with the fixture's table to
// prove that no byte of it changed.
Table filledTable()
{
    Table t;
    t.fill(0x5A);
    return t;
}

class LinkQueue : public DriverTest {
protected:
    int call(std::uint8_t op, std::uint8_t link)
    {
        return run([&] { return eponStack_CtlCfgLinkQueue(op, link, table.data(), &value); });
    }

    // Each TEST_F gets a new fixture object, so these start fresh for each test but not for each
    // row of a loop. Rows that change value must reset it themselves.
    Table table = filledTable();
    std::uint8_t value = sentinel;
};

TEST_F(LinkQueue, RecordCarriesOpLinkSetByteAndTableAddress)
{
    // Only a set puts the caller's byte into the record. The set row relies on value still holding
    // the sentinel, so it has to stay ahead of the get row, which writes the variable.
    const struct {
        const char *name;
        std::uint8_t op;
        std::uint8_t link;
        std::uint8_t byte3;
    } rows[] = {
        {"set sends the caller's byte", EPON_OP_SET, 4, sentinel},
        {"get sends 0", EPON_OP_GET, 7, 0},
        {"op 0 sends 0", 0, 0, 0},
        {"op 3 sends 0", 3, 255, 0},
        {"op 255 sends 0", 255, 1, 0},
    };
    for (const auto &row : rows) {
        // Without this the records of earlier rows would pile up, and onlyCall needs this row's
        // record to stand alone.
        driver.calls.clear();
        EXPECT_EQ(call(row.op, row.link), 0) << row.name;
        const auto &sent = onlyCall();
        test::expectSent(sent, EPON_CMD_LINK_QUEUE,
                         Wire(row.op).u8(2, row.link).u8(3, row.byte3).address(4, table.data()),
                         table.data());
        // The record must carry the caller's own pointer rather than the address of a copy.
        EXPECT_EQ(sent.address, table.data()) << row.name;
        EXPECT_EQ(table, filledTable()) << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
}

TEST_F(LinkQueue, SetRecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    value = 0x42;
    ASSERT_EQ(call(EPON_OP_SET, 1), 0);
    const void *t = table.data();
    // Byte by byte: op 1 as 16 bits with the high byte first (0, 1), link 1, the value 0x42, four
    // address bytes, then six zeros, which makes 14.
    test::expectTargetBytes(onlyCall(), {0, 1, 1, 0x42, addressByte(t, 0), addressByte(t, 1),
                                         addressByte(t, 2), addressByte(t, 3), 0, 0, 0, 0, 0, 0});
}

TEST_F(LinkQueue, GetStoresByteThreeWhateverTheResultByte)
{
    // The result byte becomes the return value but does not stop the write-back: a result of 5
    // with 0x77 in byte 3 returns 5 and stores 0x77. Where the driver leaves byte 3 alone, the 0
    // that the get sent comes back and replaces the sentinel.
    const struct {
        const char *name;
        Answer answer;
        int result;
        std::uint8_t stored;
    } rows[] = {
        {"accepted", {.record = {{3, {0x5C}}}}, 0, 0x5C},
        {"accepted, byte 3 left alone", {}, 0, 0},
        {"refused with a byte", {.result = 5, .record = {{3, {0x77}}}}, 5, 0x77},
        {"refused, byte 3 left alone", {.result = 5}, 5, 0},
        {"refused 255", {.result = 255, .record = {{3, {0x01}}}}, 255, 0x01},
    };
    for (const auto &row : rows) {
        value = sentinel;
        driver.then(row.answer);
        EXPECT_EQ(call(EPON_OP_GET, 2), row.result) << row.name;
        EXPECT_EQ(value, row.stored) << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
}

TEST_F(LinkQueue, OnlyAGetWritesTheValueBack)
{
    const struct {
        const char *name;
        std::uint8_t op;
        std::uint8_t result;
    } rows[] = {
        {"set accepted", EPON_OP_SET, 0},
        {"set refused", EPON_OP_SET, 4},
        {"op 0", 0, 0},
        {"op 3", 3, 0},
        {"op 3 refused", 3, 8},
    };
    for (const auto &row : rows) {
        value = sentinel;
        // The driver puts 0x42 in byte 3 for every row, so a write-back on the wrong op would
        // replace the sentinel.
        driver.then({.result = row.result, .record = {{3, {0x42}}}});
        EXPECT_EQ(call(row.op, 1), row.result) << row.name;
        EXPECT_EQ(value, sentinel) << row.name;
    }
}

TEST_F(LinkQueue, FailedIoctlWritesNothingAndNamesItself)
{
    for (const auto &row : ioctlFailures) {
        value = sentinel;
        driver.then({.ret = row.ret, .error = row.error});
        // The return is the ioctl's own value, not errno: the EIO row yields -1 and the first
        // EBUSY row yields 2.
        EXPECT_EQ(call(row.op, 1), row.ret) << row.name;
        EXPECT_EQ(value, sentinel) << row.name;
        EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlCfgLinkQueue",
                                                   std::strerror(row.error))))
            << row.name;
    }
}

TEST_F(LinkQueue, NullAddressesAreRefusedBeforeOpening)
{
    for (const auto &row : nullArguments) {
        value = sentinel;
        // Calls the function directly because the call helper always passes the addresses of the
        // members and cannot pass null.
        EXPECT_EQ(run([&] {
                      return eponStack_CtlCfgLinkQueue(row.op, 1, row.nullArray ? nullptr : table.data(),
                                                       row.nullVariable ? nullptr : &value);
                  }),
                  test::einval)
            << row.name;
        EXPECT_EQ(value, sentinel) << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
    EXPECT_EQ(table, filledTable());
    // Checked once after the loop, so it covers all rows: not one of them may get as far as
    // opening the device or sending a record.
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(LinkQueue, QueueTableIsPassedButNeverTouched)
{
    // Reading or writing this page faults, so getting through the loop proves that the table's
    // address is forwarded without being dereferenced.
    NoAccessPage page;
    ASSERT_NE(page.get(), nullptr);
    // The explicit type on each element gives the braced list one element type, which the
    // range-for needs to deduce it.
    for (std::uint8_t op : {std::uint8_t{EPON_OP_SET}, std::uint8_t{EPON_OP_GET}, std::uint8_t{3}}) {
        driver.then({.record = {{3, {0x10}}}});
        EXPECT_EQ(eponStack_CtlCfgLinkQueue(op, 1, page.get(), &value), 0) << int{op};
        EXPECT_EQ(driver.calls.back().address, page.get()) << int{op};
    }
}

// ---------------------------------------------------------------- burst capacity

constexpr std::size_t bufferSize = 16;

// What the packing buffer should hold: the values in host order, zeros behind.
Bytes packed(const std::uint16_t *values, std::size_t n)
{
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) {
        // Each value contributes two bytes in the machine's own order, so the expectation holds on
        // hosts of either endianness.
        const Bytes v = bytesOf(values[i]);
        b.insert(b.end(), v.begin(), v.end());
    }
    // Pads to the full buffer: three values give 6 bytes of data and 10 of zeros.
    b.resize(bufferSize, 0);
    return b;
}

const Bytes zeros(bufferSize, 0);

class BurstCap : public DriverTest {
protected:
    // Two elements beyond the eight the call may touch, to catch an overrun.
    using Caps = std::array<std::uint16_t, 10>;

    // Each element gets its own value, 0xBE00 to 0xBE09, so a stray write shows and so does a
    // value moved to another index.
    static Caps sentinels()
    {
        Caps c;
        for (std::size_t i = 0; i < c.size(); ++i)
            c[i] = static_cast<std::uint16_t>(0xBE00 + i);
        return c;
    }

    int call(std::uint8_t op, std::uint8_t selector)
    {
        return run([&] { return eponStack_CtCfgBurstCap(op, selector, caps.data(), &count); });
    }

    // The record of the last call, its buffer address being whatever the call used.
    void expectRecord(std::uint8_t op, std::uint8_t selector, std::uint8_t byte3, const char *name)
    {
        const auto &sent = driver.calls.back();
        // A fatal assertion leaves only this helper, not the test that called it. Stopping here
        // still keeps the comparison below from working on a null address or a buffer of the wrong
        // size.
        ASSERT_NE(sent.address, nullptr) << name;
        ASSERT_EQ(sent.buffer.size(), bufferSize) << name;
        // The buffer belongs to the call and its address can't be known beforehand, so the
        // recorded address serves as the expected one too.
        test::expectSent(sent, EPON_CMD_BURST_CAP,
                         Wire(op).u8(2, selector).u8(3, byte3).address(4, sent.address), sent.address);
    }

    Caps caps = sentinels();
    std::uint8_t count = sentinel;
};

// Values that differ in both bytes, so a swapped or shifted copy shows.
constexpr std::uint16_t setValues[10] = {258, 0x1234, 0xFFFE, 0x0003, 0x8001, 0x00FF, 0xFF00, 0x7A5B,
                                         0xDEAD, 0xDEAD};

TEST_F(BurstCap, SetSendsTheCountAndThatManyValues)
{
    // A count above eight is not cut down on a set: 9 goes out as 0 with an empty buffer, unlike a
    // get, where 9 becomes 8.
    const struct {
        const char *name;
        std::uint8_t count;
        std::uint8_t byte3;
        std::size_t packedValues;
    } rows[] = {
        {"none", 0, 0, 0},
        {"three", 3, 3, 3},
        {"eight", 8, 8, 8},
        {"nine sends none", 9, 0, 0},
        {"255 sends none", 255, 0, 0},
    };
    for (const auto &row : rows) {
        // Both arrays hold ten 16-bit values, so this fills caps exactly. The last two, 0xDEAD,
        // lie past the limit and must not reach the buffer.
        std::memcpy(caps.data(), setValues, sizeof setValues);
        count = row.count;
        EXPECT_EQ(call(EPON_OP_SET, 6), 0) << row.name;
        expectRecord(EPON_OP_SET, 6, row.byte3, row.name);
        EXPECT_EQ(driver.calls.back().buffer, packed(setValues, row.packedValues)) << row.name;
        // The first value is 258, or 0x0102, so a big-endian target must send byte 1 and then byte
        // 2.
        if (test::checksTargetBytes()) {
            if (row.packedValues > 0) {
                EXPECT_EQ(driver.calls.back().buffer[0], 1) << row.name;
                EXPECT_EQ(driver.calls.back().buffer[1], 2) << row.name;
            }
        }
        EXPECT_EQ(output, "") << row.name;
    }
}

TEST_F(BurstCap, SetRecordOnTheTarget)
{
    SKIP_UNLESS_BIG_ENDIAN();
    count = 2;
    ASSERT_EQ(call(EPON_OP_SET, 9), 0);
    const void *b = onlyCall().address;
    test::expectTargetBytes(onlyCall(), {0, 1, 9, 2, addressByte(b, 0), addressByte(b, 1),
                                         addressByte(b, 2), addressByte(b, 3), 0, 0, 0, 0, 0, 0});
}

TEST_F(BurstCap, SetNeverWritesBack)
{
    const Caps before = caps;
    for (std::uint8_t n : {std::uint8_t{0}, std::uint8_t{4}, std::uint8_t{8}, std::uint8_t{9}}) {
        count = n;
        // The answer holds another count, 2, and a buffer full of 0x11, so copying either back
        // would change count or caps.
        driver.then({.record = {{3, {2}}}, .buffer = Bytes(bufferSize, 0x11)});
        EXPECT_EQ(call(EPON_OP_SET, 1), 0) << int{n};
        EXPECT_EQ(count, n) << int{n};
        EXPECT_EQ(caps, before) << int{n};
    }
}

TEST_F(BurstCap, CountAboveEightLeavesTheArrayUnread)
{
    NoAccessPage page;
    ASSERT_NE(page.get(), nullptr);
    // Nine is the smallest count past the limit. The page faults on access, so the range check has
    // to come before any element is read.
    count = 9;
    EXPECT_EQ(eponStack_CtCfgBurstCap(EPON_OP_SET, 1, page.get<std::uint16_t>(), &count), 0);
    expectRecord(EPON_OP_SET, 1, 0, "count 9");
    EXPECT_EQ(onlyCall().buffer, zeros);
}

TEST_F(BurstCap, PackingBufferIsZeroedOnEveryCall)
{
    // All-ones values fill the buffer with 0xFF, so bytes left over from this call would be
    // visible in the later ones.
    caps.fill(0xFFFF);
    count = 8;
    ASSERT_EQ(call(EPON_OP_SET, 1), 0);
    ASSERT_EQ(driver.calls.back().buffer, Bytes(bufferSize, 0xFF));

    count = 1;
    ASSERT_EQ(call(EPON_OP_SET, 1), 0);
    // Only the first two bytes may be 0xFF here; the other fourteen must have been cleared since
    // the set of eight.
    EXPECT_EQ(driver.calls.back().buffer, packed(caps.data(), 1)) << "a set of one";
    count = 9;
    ASSERT_EQ(call(EPON_OP_SET, 1), 0);
    EXPECT_EQ(driver.calls.back().buffer, zeros) << "a set of nine";
    ASSERT_EQ(call(EPON_OP_GET, 1), 0);
    EXPECT_EQ(driver.calls.back().buffer, zeros) << "a get";
}

// Eight answers that differ from the sentinels and from one another.
constexpr std::uint16_t answerValues[8] = {0x0102, 0x0304, 0x0506, 0x0708,
                                           0x090A, 0x0B0C, 0x0D0E, 0x0F10};

TEST_F(BurstCap, GetStoresTheDriverCountAndThatManyValues)
{
    const struct {
        const char *name;
        std::uint8_t driverCount;
        std::uint8_t stored;
    } rows[] = {
        {"none", 0, 0},
        {"three", 3, 3},
        {"eight", 8, 8},
        {"nine is cut to eight", 9, 8},
        {"255 is cut to eight", 255, 8},
    };
    for (const auto &row : rows) {
        caps = sentinels();
        count = 5;  // never read by a get
        // The buffer holds eight values whatever the count says, so the count alone decides how
        // many are copied out.
        driver.then({.record = {{3, {row.driverCount}}}, .buffer = packed(answerValues, 8)});
        EXPECT_EQ(call(EPON_OP_GET, 4), 0) << row.name;
        expectRecord(EPON_OP_GET, 4, 0, row.name);
        // The recorded buffer is what went to the driver, before its answer was applied, hence
        // zeros despite the packed values above.
        EXPECT_EQ(driver.calls.back().buffer, zeros) << row.name << ": sent";
        EXPECT_EQ(count, row.stored) << row.name;
        for (std::size_t i = 0; i < caps.size(); ++i) {
            // With a driver count of 3, element 2 becomes 0x0506 and element 3 stays 0xBE03. With
            // 255, eight are stored and elements 8 and 9 keep their sentinels.
            const std::uint16_t expected = i < row.stored ? answerValues[i] : sentinels()[i];
            EXPECT_EQ(caps[i], expected) << row.name << ", element " << i;
        }
        EXPECT_EQ(output, "") << row.name;
    }
}

TEST_F(BurstCap, RefusedGetWritesNothing)
{
    // Unlike the link queue's get, a nonzero result here blocks the write-back, although the
    // answer offers a count of 3 and eight values.
    driver.then({.result = 7, .record = {{3, {3}}}, .buffer = packed(answerValues, 8)});
    EXPECT_EQ(call(EPON_OP_GET, 1), 7);
    EXPECT_EQ(count, sentinel);
    EXPECT_EQ(caps, sentinels());
    EXPECT_EQ(output, "");
}

TEST_F(BurstCap, OtherOpsSendNoValuesAndWriteNothing)
{
    const struct {
        const char *name;
        std::uint8_t op;
        std::uint8_t result;
    } rows[] = {
        {"op 3", 3, 0},
        {"op 0", 0, 0},
        {"op 3 refused", 3, 6},
    };
    for (const auto &row : rows) {
        // A count that a set would accept, so byte 3 would be 5 if these ops sent it. The driver's
        // own 4 would show if it were stored.
        count = 5;
        driver.then({.result = row.result, .record = {{3, {4}}}, .buffer = packed(answerValues, 8)});
        EXPECT_EQ(call(row.op, 2), row.result) << row.name;
        expectRecord(row.op, 2, 0, row.name);
        EXPECT_EQ(driver.calls.back().buffer, zeros) << row.name;
        EXPECT_EQ(count, 5) << row.name;
        EXPECT_EQ(caps, sentinels()) << row.name;
    }
}

TEST_F(BurstCap, OtherOpsLeaveTheCountAndArrayUnread)
{
    NoAccessPage page;
    ASSERT_NE(page.get(), nullptr);
    auto *untouchable = page.get<std::uint8_t>();
    // The count sits in the same inaccessible page, 64 bytes in. Both addresses pass the null
    // check, and op 3 must then read or write neither.
    EXPECT_EQ(eponStack_CtCfgBurstCap(3, 1, page.get<std::uint16_t>(), untouchable + 64), 0);
    expectRecord(3, 1, 0, "op 3");
}

TEST_F(BurstCap, FailedIoctlWritesNothingAndNamesItself)
{
    for (const auto &row : ioctlFailures) {
        // A count within the limit, so the set rows reach the ioctl with real values to send. It
        // also differs from the sentinel, so the check below compares with 2.
        count = 2;
        driver.then({.ret = row.ret, .error = row.error});
        EXPECT_EQ(call(row.op, 1), row.ret) << row.name;
        EXPECT_EQ(count, 2) << row.name;
        EXPECT_EQ(caps, sentinels()) << row.name;
        EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtCfgBurstCap", std::strerror(row.error))))
            << row.name;
    }
}

TEST_F(BurstCap, NullAddressesAreRefusedBeforeOpening)
{
    for (const auto &row : nullArguments) {
        count = 2;
        EXPECT_EQ(run([&] {
                      return eponStack_CtCfgBurstCap(row.op, 1, row.nullArray ? nullptr : caps.data(),
                                                     row.nullVariable ? nullptr : &count);
                  }),
                  test::einval)
            << row.name;
        EXPECT_EQ(count, 2) << row.name;
        EXPECT_EQ(caps, sentinels()) << row.name;
        EXPECT_EQ(output, "") << row.name;
    }
    // As the log and open count were never reset, these cover every row above.
    EXPECT_EQ(driver.opens(), 0);
    EXPECT_TRUE(driver.calls.empty());
}

} // namespace
