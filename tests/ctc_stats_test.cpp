// CTC performance statistics: the period, the counter fetch and the clear.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fixture.hpp"

namespace {

using namespace test;

using CtcStats = DriverTest;

// Ten-byte entries make this room for 100, one more than the 99 the fetch accepts, so the final
// entry goes out as zeros even in a full batch.
constexpr std::size_t statsBufferSize = 1000;
constexpr std::uint8_t unusedId = 0xEE;  // behind the batch: must never be packed
constexpr std::uint8_t sentinel8 = 0xA5;
constexpr std::uint32_t sentinel32 = 0xA5A5A5A5u;

// The fetch's refusal text carries its own newline, so the colour reset and
// the final newline come out as a second line.
const std::string refusalLine = errorLine("eponStack_CtlGetCtcStats", "Ctc Stats disable\n");

// A driver answer, and what the call returns and prints for it.
struct Outcome {
    const char *name;
    Answer answer;
    int result;
    std::string printed;
};

// Puts the result in byte 0 of the record, where the scripted driver writes it, and the four bytes
// of `field` at offsets 2 to 5. With the default result the request is accepted.
Answer periodAnswer(std::uint32_t field, std::uint8_t result = 0)
{
    return {.result = result, .record = {{2, bytesOf(field)}}};
}

// --- Period ------------------------------------------------------------------

// A flag and period, and the one record field that stands for both.
struct PeriodRow {
    const char *name;
    std::uint8_t enable;
    std::uint32_t period;
    std::uint32_t field;
};

TEST_F(CtcStats, PeriodSetSendsThePeriodOnlyWhenEnabled)
{
    // On the wire there is no separate flag: a zero field means disabled. So flag 0 with period 60
    // must send 0, and flag 1 with period 0 cannot be told apart from it. The 0x80 row catches a
    // flag compared with 1 rather than with zero.
    const PeriodRow rows[] = {
        {"enabled", 1, 60, 60},
        {"enabled with period 0, same as disabling", 1, 0, 0},
        {"disabled with period 60", 0, 60, 0},
        {"any non-zero flag enables", 0x80, 0x01020304, 0x01020304},
        {"largest period", 1, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const PeriodRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::uint8_t enable = row.enable;
        std::uint32_t period = row.period;
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &enable, &period), 0);
        ASSERT_EQ(driver.calls.size(), 1u);
        test::expectSent(driver.calls[0], EPON_CMD_CTC_STATS_PERIOD,
                         Wire(EPON_OP_SET).u32(2, row.field));
    }
}

TEST_F(CtcStats, PeriodSetOnTargetIsMostSignificantFirst)
{
    SKIP_UNLESS_BIG_ENDIAN();
    std::uint8_t enable = 1;
    std::uint32_t period = 0x01020304;
    EXPECT_EQ(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &enable, &period), 0);
    test::expectTargetBytes(onlyCall(), {0, 1, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(CtcStats, PeriodOtherOpsSendAZeroFieldWhateverTheCallerHolds)
{
    // Only a set may encode the caller's values. 0, 3 and 255 are neither set nor get, yet they
    // are sent with the op unchanged and return 0 rather than being refused.
    const std::uint8_t ops[] = {EPON_OP_GET, 0, 3, 255};
    for (std::uint8_t op : ops) {
        SCOPED_TRACE("op " + std::to_string(op));
        std::uint8_t enable = 1;
        std::uint32_t period = 60;
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlCfgCtcStatsPeriod(op, &enable, &period), 0);
        ASSERT_EQ(driver.calls.size(), 1u);
        test::expectSent(driver.calls[0], EPON_CMD_CTC_STATS_PERIOD, Wire(op));
    }
}

TEST_F(CtcStats, PeriodGetMapsTheFieldOntoFlagAndPeriod)
{
    // Neither zero nor a value that a row answers, so the row with field 0 can tell a period left
    // alone from one overwritten with 0.
    constexpr std::uint32_t callersPeriod = 1234;
    const PeriodRow rows[] = {
        {"60 enables with period 60", 1, 60, 60},
        {"0 disables and keeps the caller's period", 0, callersPeriod, 0},
        {"1", 1, 1, 1},
        {"only the top byte set", 1, 0x01000000, 0x01000000},
        {"largest", 1, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const PeriodRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts as neither 0 nor 1, so both expected flags prove that the call wrote one. For a
        // field of 0x01000000 the flag must be 1, which a test of the low byte alone would miss.
        std::uint8_t enable = sentinel8;
        std::uint32_t period = callersPeriod;
        driver.then(periodAnswer(row.field));
        EXPECT_EQ(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &enable, &period), 0);
        EXPECT_EQ(enable, row.enable);
        EXPECT_EQ(period, row.period);
    }
}

TEST_F(CtcStats, PeriodVariablesUntouchedUnlessAGetSucceeds)
{
    struct Row {
        const char *name;
        std::uint8_t op;
        Answer answer;
        int result;
        bool failed;
    };
    // Answers carry 77 so that a field copied at the wrong time shows up in the period, while a
    // zero field would show up in the flag. Even an accepted set or unknown op must ignore the
    // answer; only a get with result 0 may write to the caller.
    const Row rows[] = {
        {"set accepted", EPON_OP_SET, periodAnswer(77), 0, false},
        {"set refused", EPON_OP_SET, periodAnswer(77, 2), 2, false},
        {"op 0 accepted", 0, periodAnswer(77), 0, false},
        {"op 3 accepted", 3, periodAnswer(77), 0, false},
        {"op 3 refused", 3, periodAnswer(0, 6), 6, false},
        {"get refused with an answer", EPON_OP_GET, periodAnswer(77, 3), 3, false},
        {"get refused with a zero field", EPON_OP_GET, periodAnswer(0, 255), 255, false},
        {"get with a failed ioctl", EPON_OP_GET, {.ret = -1, .error = EIO}, -1, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::uint8_t enable = sentinel8;
        std::uint32_t period = sentinel32;
        driver.then(row.answer);
        EXPECT_EQ(run([&] { return eponStack_CtlCfgCtcStatsPeriod(row.op, &enable, &period); }),
                  row.result);
        EXPECT_EQ(enable, sentinel8);
        EXPECT_EQ(period, sentinel32);
        const std::string printed =
            row.failed ? errorLine("eponStack_CtlCfgCtcStatsPeriod", std::strerror(EIO)) : "";
        EXPECT_TRUE(matchesLines(output, printed));
    }
}

TEST_F(CtcStats, PeriodRefusesNullAddressesForAnyOp)
{
    const std::uint8_t ops[] = {EPON_OP_SET, EPON_OP_GET, 3};
    for (std::uint8_t op : ops) {
        SCOPED_TRACE("op " + std::to_string(op));
        std::uint8_t enable = 1;
        std::uint32_t period = 60;
        EXPECT_EQ(run([&] { return eponStack_CtlCfgCtcStatsPeriod(op, nullptr, &period); }),
                  test::einval);
        EXPECT_EQ(output, "");
        EXPECT_EQ(run([&] { return eponStack_CtlCfgCtcStatsPeriod(op, &enable, nullptr); }),
                  test::einval);
        EXPECT_EQ(output, "");
        EXPECT_EQ(run([&] { return eponStack_CtlCfgCtcStatsPeriod(op, nullptr, nullptr); }),
                  test::einval);
        EXPECT_EQ(output, "");
        EXPECT_EQ(enable, 1);
        EXPECT_EQ(period, 60u);
    }
    // Checked once after the loop, as the totals cover all nine calls: the refusal comes before
    // the device is even opened.
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(driver.opens(), 0);
}

// --- Fetch -------------------------------------------------------------------

// The buffer as the driver answers it: each entry's id and its two words.
fake::Bytes answeredEntries(const std::uint8_t *ids, const std::uint32_t *words, std::size_t count)
{
    fake::Bytes buffer(statsBufferSize, 0);
    // An entry takes ten bytes: the id, a zero byte, then two four-byte words at offsets 2 and 6.
    // Entry 3 thus has its id at 30, and words[6] and words[7] at 32 and 36. `count` may be at
    // most 100, which fills the buffer exactly.
    for (std::size_t i = 0; i < count; ++i) {
        buffer[10 * i] = ids[i];
        test::place(buffer, 10 * i + 2, bytesOf(words[2 * i]));
        test::place(buffer, 10 * i + 6, bytesOf(words[2 * i + 1]));
    }
    return buffer;
}

// Caller arrays with room for a full batch plus one.
struct FetchArrays {
    std::array<std::uint8_t, 100> ids;
    std::array<std::uint32_t, 200> values;
    explicit FetchArrays(std::size_t count)
    {
        // Used ids run from 0x30 up to 0x92 for a count of 99, so none equals unusedId and an
        // entry packed too many is visible in the buffer.
        for (std::size_t i = 0; i < ids.size(); ++i)
            ids[i] = i < count ? static_cast<std::uint8_t>(0x30 + i) : unusedId;
        values.fill(sentinel32);
    }
};

TEST_F(CtcStats, FetchPacksOnlyTheIdsIntoAZeroedBuffer)
{
    struct Row {
        const char *name;
        std::uint8_t selector;
        std::uint8_t count;
    };
    const Row rows[] = {
        {"count 0", 0, 0},
        {"count 1", 7, 1},
        {"count 2", 1, 2},
        {"count 99", 255, 99},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FetchArrays arrays(row.count);
        driver.calls.clear();
        // Unanswered, the zeroed buffer holds result 0 with zero words.
        EXPECT_EQ(eponStack_CtlGetCtcStats(row.selector, arrays.ids.data(), row.count,
                                           arrays.values.data()),
                  0);
        ASSERT_EQ(driver.calls.size(), 1u);
        const fake::Call &call = driver.calls[0];
        // The library picks this buffer, so its address cannot be predicted: the expected record
        // below is built from the address received, and null has to be ruled out first.
        ASSERT_NE(call.address, nullptr);
        const Wire wire =
            Wire(EPON_OP_GET).u8(2, row.selector).u8(3, row.count).address(4, call.address);
        test::expectSent(call, EPON_CMD_CTC_STATS, wire, call.address);
        // Starting from zeros also checks the byte after each id, both words and the entries past
        // the count, so neither the caller's sentinels nor unusedId may reach the driver.
        fake::Bytes expected(statsBufferSize, 0);
        for (std::size_t i = 0; i < row.count; ++i)
            expected[10 * i] = arrays.ids[i];
        EXPECT_TRUE(test::sameBuffer(call.buffer, expected));
    }
}

TEST_F(CtcStats, FetchWithIdsFiveAndNinePacksBytesZeroAndTen)
{
    const std::uint8_t ids[] = {5, 9};
    std::uint32_t values[4];
    EXPECT_EQ(eponStack_CtlGetCtcStats(0, ids, 2, values), 0);
    fake::Bytes expected(statsBufferSize, 0);
    expected[0] = 5;
    expected[10] = 9;
    EXPECT_TRUE(test::sameBuffer(onlyCall().buffer, expected));
}

TEST_F(CtcStats, FetchCopiesTheDriversWordsForCountPairsOnly)
{
    for (std::uint8_t count : {0, 1, 2, 99}) {
        SCOPED_TRACE("count " + std::to_string(count));
        FetchArrays arrays(count);
        // The driver answers one entry more than asked; it must not land.
        std::array<std::uint32_t, 200> words;
        // The multiplication binds before the exclusive or, so words[0] is 0x81020304. Up to i =
        // 199 the product stays below 2^32, so no two words are equal, and all are multiples of
        // four while sentinel32 is odd, so a copied word cannot pass for an untouched one.
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = 0x01020304u * static_cast<std::uint32_t>(i + 1) ^ 0x80000000u;
        // For 99 ids this writes 100 entries, exactly the 1000 bytes of the library's buffer; a
        // longer answer would overrun it, since the driver copies the whole answer.
        driver.then({.buffer = answeredEntries(arrays.ids.data(), words.data(), count + 1u)});
        EXPECT_EQ(run([&] {
                      return eponStack_CtlGetCtcStats(1, arrays.ids.data(), count,
                                                      arrays.values.data());
                  }),
                  0);
        EXPECT_EQ(output, "");
        for (std::size_t i = 0; i < arrays.values.size(); ++i)
            EXPECT_EQ(arrays.values[i], i < 2u * count ? words[i] : sentinel32) << "value " << i;
    }
}

TEST_F(CtcStats, FetchPairOnTargetIsMostSignificantFirst)
{
    SKIP_UNLESS_BIG_ENDIAN();
    const std::uint8_t ids[] = {5};
    std::uint32_t values[2] = {sentinel32, sentinel32};
    // Only ten bytes are answered: id 5, a zero byte, then the two words. All eight word bytes
    // differ, so swapped bytes or swapped words give another value.
    driver.then({.buffer = {5, 0, 0x01, 0x02, 0x03, 0x04, 0xF0, 0xE0, 0xD0, 0xC0}});
    EXPECT_EQ(eponStack_CtlGetCtcStats(0, ids, 1, values), 0);
    EXPECT_EQ(values[0], 0x01020304u);
    EXPECT_EQ(values[1], 0xF0E0D0C0u);
}

TEST_F(CtcStats, FetchValuesUntouchedOnRefusalOrFailure)
{
    const Outcome rows[] = {
        {"refused with 1", {.result = 1}, 1, refusalLine},
        {"refused with 255", {.result = 255}, 255, refusalLine},
        {"ioctl failed with -1", {.ret = -1, .error = EIO}, -1,
         errorLine("eponStack_CtlGetCtcStats", std::strerror(EIO))},
    };
    for (const Outcome &row : rows) {
        SCOPED_TRACE(row.name);
        FetchArrays arrays(4);
        std::array<std::uint32_t, 8> words{1, 2, 3, 4, 5, 6, 7, 8};
        Answer answer = row.answer;
        // A refusal comes with filled words 1 to 8, which the caller must not receive. The failed
        // ioctl writes no buffer, so there the error line, the return value and the untouched
        // array are what count.
        if (answer.ret == 0)
            answer.buffer = answeredEntries(arrays.ids.data(), words.data(), 4);
        driver.then(answer);
        EXPECT_EQ(run([&] {
                      return eponStack_CtlGetCtcStats(1, arrays.ids.data(), 4, arrays.values.data());
                  }),
                  row.result);
        EXPECT_TRUE(matchesLines(output, row.printed));
        for (std::size_t i = 0; i < arrays.values.size(); ++i)
            EXPECT_EQ(arrays.values[i], sentinel32) << "value " << i;
    }
}

// Any non-zero ioctl return is a failure, not a result byte: no refusal line.
TEST_F(CtcStats, FetchIoctlFailingWithAPositiveValuePrintsOnlyTheErrorLine)
{
    FetchArrays arrays(4);
    // The result byte stays at its default 0, so the returned 3 can only be the ioctl's own return
    // value.
    driver.then({.ret = 3, .error = EBUSY});
    EXPECT_EQ(run([&] {
                  return eponStack_CtlGetCtcStats(1, arrays.ids.data(), 4, arrays.values.data());
              }),
              3);
    EXPECT_TRUE(matchesLines(output, errorLine("eponStack_CtlGetCtcStats", std::strerror(EBUSY))));
}

TEST_F(CtcStats, FetchRefusesNullArraysAndCountsOfHundredOrMore)
{
    struct Row {
        const char *name;
        bool nullIds, nullValues;
        std::uint8_t count;
    };
    // 100 is the smallest count refused, next to the accepted 99 in the tests above. Null values
    // are refused even for count 0, although no pair would be written.
    const Row rows[] = {
        {"null ids", true, false, 1},
        {"null values", false, true, 1},
        {"null values, count 0", false, true, 0},
        {"count 100", false, false, 100},
        {"count 255", false, false, 255},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Filled for 99 whatever the row's count, as the arrays hold only 100 ids: a count of 255
        // would read beyond them if it were not refused.
        FetchArrays arrays(99);
        EXPECT_EQ(run([&] {
                      return eponStack_CtlGetCtcStats(0, row.nullIds ? nullptr : arrays.ids.data(),
                                                      row.count,
                                                      row.nullValues ? nullptr : arrays.values.data());
                  }),
                  test::einval);
        EXPECT_EQ(output, "");
        for (std::size_t i = 0; i < arrays.values.size(); ++i)
            EXPECT_EQ(arrays.values[i], sentinel32) << "value " << i;
    }
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(driver.opens(), 0);
}

// --- Clear -------------------------------------------------------------------

TEST_F(CtcStats, ClearSendsASetWithAnEmptyPayload)
{
    EXPECT_EQ(eponStack_CtlClearCtcStats(), 0);
    const fake::Call &call = onlyCall();
    test::expectSent(call, EPON_CMD_CTC_STATS, Wire(EPON_OP_SET));
    // Everything but the op in byte 1 is zero, the buffer address included. No field wider than a
    // byte is set, so the literal bytes need no big-endian guard.
    test::expectTargetBytes(call, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(CtcStats, ClearPrintsOnlyIoctlFailures)
{
    // Unlike the fetch, a refused clear prints nothing: the result byte is simply returned.
    const Outcome rows[] = {
        {"refused with 1", {.result = 1}, 1, ""},
        {"refused with 9", {.result = 9}, 9, ""},
        {"refused with 255", {.result = 255}, 255, ""},
        {"ioctl failed", {.ret = -1, .error = EIO}, -1,
         errorLine("eponStack_CtlClearCtcStats", std::strerror(EIO))},
    };
    for (const Outcome &row : rows) {
        SCOPED_TRACE(row.name);
        driver.then(row.answer);
        EXPECT_EQ(run([] { return eponStack_CtlClearCtcStats(); }), row.result);
        EXPECT_TRUE(matchesLines(output, row.printed));
    }
}

} // namespace
