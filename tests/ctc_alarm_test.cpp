// CTC alarm states and thresholds, moved in batches through a packing buffer.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fixture.hpp"

namespace {

using namespace test;

using CtcAlarm = DriverTest;

// Room for 100 entries of 3 bytes. The largest accepted batch is 99 entries, or 297 bytes, so the
// last entry always stays zero in what is packed.
constexpr std::size_t stateBufferSize = 300;
// Room for 100 entries of 10 bytes; a full batch of 99 fills 990 of them.
constexpr std::size_t thresholdBufferSize = 1000;
// Cannot be mistaken for a real id: alarmId reaches only 0xC628 at index 98, the last of a full
// batch.
constexpr std::uint16_t unusedId = 0xEEEE;  // behind the batch: must never be packed
constexpr std::uint8_t sentinel8 = 0xA5;
constexpr std::uint32_t sentinel32 = 0xA5A5A5A5u;

// Distinct values whose bytes differ, so a swapped, shifted or truncated field shows.
std::uint16_t alarmId(std::size_t i) { return static_cast<std::uint16_t>(0x0102 + 0x0203 * i); }
// Runs from 0x10 to 0x72 over a full batch, so no value equals sentinel8 or the zero expected
// where states are not packed.
std::uint8_t stateOf(std::size_t i) { return static_cast<std::uint8_t>(0x10 + i); }
// Wraps modulo 2^32 from index 15 on, which is well defined for unsigned values. Index 1 gives
// 0x11121314.
std::uint32_t firstOf(std::size_t i) { return 0x01020304u + 0x10101010u * i; }
// Falls while firstOf rises, so exchanging the two threshold arrays changes the packed bytes.
// Index 1 gives 0xA0B2C3D3.
std::uint32_t secondOf(std::size_t i) { return 0xA1B2C3D4u - 0x01000001u * i; }

// The state buffer as the driver sees it; `states` null packs zero states.
fake::Bytes stateEntries(const std::uint16_t *ids, const std::uint8_t *states, std::size_t count)
{
    // The whole buffer is built, not just the batch, so comparing against it also requires zeros
    // behind the last entry.
    fake::Bytes buffer(stateBufferSize, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // Entries are 3 bytes with no padding: entry 1 has its id in bytes 3 and 4 and its state
        // in byte 5.
        test::place(buffer, 3 * i, bytesOf(ids[i]));
        buffer[3 * i + 2] = states ? states[i] : 0;
    }
    return buffer;
}

// The threshold buffer as the driver sees it; null thresholds pack zeros.
fake::Bytes thresholdEntries(const std::uint16_t *ids, const std::uint32_t *first,
                             const std::uint32_t *second, std::size_t count)
{
    fake::Bytes buffer(thresholdBufferSize, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // Entries are 10 bytes with no padding: the id at 0, the first threshold at 2, the second
        // at 6. Entry 1 therefore has its id at byte 10 and its thresholds at 12 and 16, offsets
        // that a naturally aligned struct would not give.
        test::place(buffer, 10 * i, bytesOf(ids[i]));
        // The literal is unsigned so that both branches have the same 32-bit type and bytesOf
        // yields four bytes either way.
        test::place(buffer, 10 * i + 2, bytesOf(first ? first[i] : 0u));
        test::place(buffer, 10 * i + 6, bytesOf(second ? second[i] : 0u));
    }
    return buffer;
}

// Caller arrays with room for a full batch plus one; entries behind `count`
// hold markers that must neither be packed nor overwritten.
struct StateArrays {
    std::array<std::uint16_t, 100> ids;
    std::array<std::uint8_t, 100> states;
    explicit StateArrays(std::size_t count)
    {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // With a count of 2, ids 0 and 1 are real and 2 to 99 are markers. Even a count of 99
            // leaves index 99 as a marker, so reading or writing one entry too far shows.
            ids[i] = i < count ? alarmId(i) : unusedId;
            states[i] = i < count ? stateOf(i) : sentinel8;
        }
    }
};

// The counterpart of StateArrays with two value arrays. Both use the same marker, so a test has to
// check each array by itself.
struct ThresholdArrays {
    std::array<std::uint16_t, 100> ids;
    std::array<std::uint32_t, 100> first;
    std::array<std::uint32_t, 100> second;
    explicit ThresholdArrays(std::size_t count)
    {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ids[i] = i < count ? alarmId(i) : unusedId;
            first[i] = i < count ? firstOf(i) : sentinel32;
            second[i] = i < count ? secondOf(i) : sentinel32;
        }
    }
};

// One batch to send. The table serves the state and the threshold test alike, since both calls
// follow the same rule on what is packed.
struct PackRow {
    const char *name;
    std::uint8_t op;
    std::uint8_t count;
};

// A count of 0 is still sent, and so are ops 0 and 3. For those two the ids are packed but the
// values stay zero, as for a get.
const PackRow packRows[] = {
    {"set of 0", EPON_OP_SET, 0},   {"set of 1", EPON_OP_SET, 1}, {"set of 99", EPON_OP_SET, 99},
    {"get of 0", EPON_OP_GET, 0},   {"get of 1", EPON_OP_GET, 1}, {"get of 99", EPON_OP_GET, 99},
    {"op 0", 0, 2},                 {"op 3", 3, 2},
};

// The record: op, count, and the address of the buffer the driver read.
void expectBatchRecord(const fake::Call &call, unsigned long cmd, std::uint8_t op,
                       std::uint8_t count)
{
    // The buffer is the library's own, so its address cannot be known beforehand. It is taken from
    // the call, which checks that the record's address field at offset 3 agrees with the buffer
    // the driver read. Callers assert first that it is not null.
    test::expectSent(call, cmd, Wire(op).u8(2, count).address(3, call.address), call.address);
}

// --- Alarm states ------------------------------------------------------------

TEST_F(CtcAlarm, StatePacksIdsForEveryOpAndStatesForASetOnly)
{
    for (const PackRow &row : packRows) {
        SCOPED_TRACE(row.name);
        StateArrays arrays(row.count);
        // Drops the previous row's call, so that the size check and calls[0] concern this row
        // alone.
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlCfgCtcAlarmState(row.op, arrays.ids.data(), row.count,
                                                arrays.states.data()),
                  0);
        ASSERT_EQ(driver.calls.size(), 1u);
        const fake::Call &call = driver.calls[0];
        // Holds for a count of 0 too: an empty batch still carries a buffer.
        ASSERT_NE(call.address, nullptr);
        expectBatchRecord(call, EPON_CMD_CTC_ALARM_STATE, row.op, row.count);
        // The caller's array holds non-zero states for a get as well. Expecting zeros there shows
        // that they are not passed on to the driver.
        const std::uint8_t *packed = row.op == EPON_OP_SET ? arrays.states.data() : nullptr;
        EXPECT_TRUE(test::sameBuffer(call.buffer, stateEntries(arrays.ids.data(), packed, row.count)));
    }
}

TEST_F(CtcAlarm, StateEntryOnTargetIsIdMostSignificantFirstThenState)
{
    SKIP_UNLESS_BIG_ENDIAN();
    // 258 is 0x0102, so its two bytes differ and their order can be read from the dump.
    const std::uint16_t ids[] = {258, 0xABCD};
    std::uint8_t states[] = {7, 0xFE};
    EXPECT_EQ(eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, ids, 2, states), 0);
    const fake::Call &call = onlyCall();
    ASSERT_EQ(call.buffer.size(), stateBufferSize);
    // Seven bytes are the two entries of three and the first byte behind them, which must be zero.
    EXPECT_EQ(test::hex(call.buffer.data(), 7), "01 02 07 ab cd fe 00 ");
}

TEST_F(CtcAlarm, StateGetCopiesTheDriversStatesForCountEntriesOnly)
{
    for (std::uint8_t count : {0, 1, 2, 99}) {
        SCOPED_TRACE("count " + std::to_string(count));
        StateArrays arrays(count);
        // Replaces the states set by the constructor, so each element that changes was written by
        // the call.
        arrays.states.fill(sentinel8);
        // The driver answers one entry more than asked; it must not land.
        std::array<std::uint8_t, 100> answers;
        // The answers run from 0x40 to 0xA3 and so never equal sentinel8; a stray copy cannot pass
        // for an untouched element.
        for (std::size_t i = 0; i < answers.size(); ++i)
            answers[i] = static_cast<std::uint8_t>(0x40 + i);
        // For a count of 99 this makes 100 entries and fills the buffer to its last byte.
        driver.then({.buffer = stateEntries(arrays.ids.data(), answers.data(), count + 1u)});
        EXPECT_EQ(eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, arrays.ids.data(), count,
                                                arrays.states.data()),
                  0);
        for (std::size_t i = 0; i < arrays.states.size(); ++i)
            EXPECT_EQ(arrays.states[i], i < count ? answers[i] : sentinel8) << "state " << i;
    }
}

// A call after which the caller's values must be unchanged, with the driver's answer and the
// expected return value. Used for states and thresholds.
struct UntouchedRow {
    const char *name;
    std::uint8_t op;
    Answer answer;
    int result;
    bool failed;  // the standard error line is printed
};

// A refusal comes back as the driver's own number: 255 must stay 255 and not turn into the -1 that
// stands for a failed ioctl.
const UntouchedRow untouchedRows[] = {
    {"set accepted", EPON_OP_SET, {}, 0, false},
    {"op 0 accepted", 0, {}, 0, false},
    {"op 3 accepted", 3, {}, 0, false},
    {"op 3 refused", 3, {.result = 6}, 6, false},
    {"get refused with 3", EPON_OP_GET, {.result = 3}, 3, false},
    {"get refused with 255", EPON_OP_GET, {.result = 255}, 255, false},
    {"get with a failed ioctl", EPON_OP_GET, {.ret = -1, .error = EIO}, -1, true},
};

TEST_F(CtcAlarm, StatesUntouchedUnlessAGetSucceeds)
{
    for (const UntouchedRow &row : untouchedRows) {
        SCOPED_TRACE(row.name);
        StateArrays arrays(4);
        const auto before = arrays.states;
        // Differs from the states 0x10 to 0x13 in the caller's array, so a copy made by mistake
        // would be noticed.
        std::array<std::uint8_t, 4> answers{0x5A, 0x5B, 0x5C, 0x5D};
        Answer answer = row.answer;
        // Where the ioctl succeeds, the driver fills the buffer even for a set or a refusal. The
        // values are there to be copied, and the call has to decide not to.
        if (answer.ret == 0)
            answer.buffer = stateEntries(arrays.ids.data(), answers.data(), answers.size());
        driver.then(answer);
        EXPECT_EQ(run([&] {
                      return eponStack_CtlCfgCtcAlarmState(row.op, arrays.ids.data(), 4,
                                                           arrays.states.data());
                  }),
                  row.result);
        EXPECT_EQ(arrays.states, before);
        // Only the failed ioctl prints a line; a refusal by the driver is reported through the
        // return value alone.
        const std::string printed =
            row.failed ? errorLine("eponStack_CtlCfgCtcAlarmState", std::strerror(EIO)) : "";
        EXPECT_TRUE(matchesLines(output, printed));
    }
}

TEST_F(CtcAlarm, StateRefusesNullArraysAndCountsOfHundredOrMore)
{
    struct Row {
        const char *name;
        std::uint8_t op;
        bool nullIds, nullStates;
        std::uint8_t count;
    };
    // Null arrays are refused whatever the op, even where the states would not be used, and even
    // with a count of 0, where no element would be read. Count 100 is the first value past the
    // limit of 99.
    const Row rows[] = {
        {"null ids", EPON_OP_SET, true, false, 1},
        {"null states on a set", EPON_OP_SET, false, true, 1},
        {"null states on a get", EPON_OP_GET, false, true, 1},
        {"null states on op 0", 0, false, true, 1},
        {"null states on op 3", 3, false, true, 0},
        {"count 100 on a get", EPON_OP_GET, false, false, 100},
        {"count 100 on a set", EPON_OP_SET, false, false, 100},
        {"count 255", 3, false, false, 255},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The arrays have 100 elements, so the row with count 255 relies on the refusal coming
        // before any element is read.
        StateArrays arrays(99);
        const auto before = arrays.states;
        EXPECT_EQ(run([&] {
                      return eponStack_CtlCfgCtcAlarmState(
                          row.op, row.nullIds ? nullptr : arrays.ids.data(), row.count,
                          row.nullStates ? nullptr : arrays.states.data());
                  }),
                  test::einval);
        EXPECT_EQ(output, "");
        EXPECT_EQ(arrays.states, before);
    }
    // Checked once after all rows: the arguments are refused before the device is even opened, not
    // merely before the exchange.
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(driver.opens(), 0);
}

// --- Alarm thresholds --------------------------------------------------------

TEST_F(CtcAlarm, ThresholdPacksIdsForEveryOpAndThresholdsForASetOnly)
{
    for (const PackRow &row : packRows) {
        SCOPED_TRACE(row.name);
        ThresholdArrays arrays(row.count);
        driver.calls.clear();
        EXPECT_EQ(eponStack_CtlCfgCtcAlarmThreshold(row.op, arrays.ids.data(), row.count,
                                                    arrays.first.data(), arrays.second.data()),
                  0);
        ASSERT_EQ(driver.calls.size(), 1u);
        const fake::Call &call = driver.calls[0];
        ASSERT_NE(call.address, nullptr);
        expectBatchRecord(call, EPON_CMD_CTC_ALARM_THRESHOLD, row.op, row.count);
        // Both threshold arrays follow the op together: a set packs the two of them, any other op
        // leaves all eight value bytes of an entry zero.
        const bool set = row.op == EPON_OP_SET;
        EXPECT_TRUE(test::sameBuffer(
            call.buffer, thresholdEntries(arrays.ids.data(), set ? arrays.first.data() : nullptr,
                                          set ? arrays.second.data() : nullptr, row.count)));
    }
}

TEST_F(CtcAlarm, ThresholdEntryOnTargetIsMostSignificantFirst)
{
    SKIP_UNLESS_BIG_ENDIAN();
    const std::uint16_t ids[] = {258, 0xABCD};
    std::uint32_t first[] = {1, 0x11223344};
    std::uint32_t second[] = {0x01020304, 0xFFFFFFFE};
    EXPECT_EQ(eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, ids, 2, first, second), 0);
    const fake::Call &call = onlyCall();
    ASSERT_EQ(call.buffer.size(), thresholdBufferSize);
    // Twenty-one bytes are two entries of ten and the first byte behind them. The second entry
    // starts at byte 10 with ab cd, directly after 01 02 03 04, which shows that there is no
    // padding.
    EXPECT_EQ(test::hex(call.buffer.data(), 21),
              "01 02 00 00 00 01 01 02 03 04 ab cd 11 22 33 44 ff ff ff fe 00 ");
}

TEST_F(CtcAlarm, ThresholdGetCopiesTheDriversValuesForCountEntriesOnly)
{
    for (std::uint8_t count : {0, 1, 2, 99}) {
        SCOPED_TRACE("count " + std::to_string(count));
        ThresholdArrays arrays(count);
        arrays.first.fill(sentinel32);
        arrays.second.fill(sentinel32);
        // The driver answers one entry more than asked; it must not land.
        std::array<std::uint32_t, 100> firstAnswers, secondAnswers;
        // Neither series meets sentinel32: the first ends at 0x6D6E6F70 and the second keeps 0xF0
        // as its top byte. They also differ from each other, so values landing in the wrong array
        // are caught.
        for (std::size_t i = 0; i < firstAnswers.size(); ++i) {
            firstAnswers[i] = 0x0A0B0C0Du + 0x01010101u * i;
            secondAnswers[i] = 0xF0E0D0C0u - 0x00010001u * i;
        }
        driver.then({.buffer = thresholdEntries(arrays.ids.data(), firstAnswers.data(),
                                                secondAnswers.data(), count + 1u)});
        EXPECT_EQ(eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, arrays.ids.data(), count,
                                                    arrays.first.data(), arrays.second.data()),
                  0);
        // Goes over all 100 elements, not just the batch, so the extra entry answered by the
        // driver would be found at index count.
        for (std::size_t i = 0; i < arrays.first.size(); ++i) {
            EXPECT_EQ(arrays.first[i], i < count ? firstAnswers[i] : sentinel32) << "first " << i;
            EXPECT_EQ(arrays.second[i], i < count ? secondAnswers[i] : sentinel32) << "second " << i;
        }
    }
}

TEST_F(CtcAlarm, ThresholdsUntouchedUnlessAGetSucceeds)
{
    for (const UntouchedRow &row : untouchedRows) {
        SCOPED_TRACE(row.name);
        ThresholdArrays arrays(4);
        const auto firstBefore = arrays.first;
        const auto secondBefore = arrays.second;
        // The same answers serve both arrays, which is enough here because none of them may land
        // in either.
        std::array<std::uint32_t, 4> answers{0x5A5A5A5A, 0x5B5B5B5B, 0x5C5C5C5C, 0x5D5D5D5D};
        Answer answer = row.answer;
        // A failed ioctl is given no buffer contents; every other row offers thresholds that must
        // be ignored.
        if (answer.ret == 0)
            answer.buffer =
                thresholdEntries(arrays.ids.data(), answers.data(), answers.data(), answers.size());
        driver.then(answer);
        EXPECT_EQ(run([&] {
                      return eponStack_CtlCfgCtcAlarmThreshold(row.op, arrays.ids.data(), 4,
                                                               arrays.first.data(),
                                                               arrays.second.data());
                  }),
                  row.result);
        EXPECT_EQ(arrays.first, firstBefore);
        EXPECT_EQ(arrays.second, secondBefore);
        const std::string printed =
            row.failed ? errorLine("eponStack_CtlCfgCtcAlarmThreshold", std::strerror(EIO)) : "";
        EXPECT_TRUE(matchesLines(output, printed));
    }
}

TEST_F(CtcAlarm, ThresholdRefusesNullArraysAndCountsOfHundredOrMore)
{
    struct Row {
        const char *name;
        std::uint8_t op;
        bool nullIds, nullFirst, nullSecond;
        std::uint8_t count;
    };
    // Each threshold array is null in turn while the other is valid, so a check that covers only
    // one of them fails. The rows with a count of 0 show that an empty batch does not excuse a
    // null array.
    const Row rows[] = {
        {"null ids", EPON_OP_GET, true, false, false, 1},
        {"null first on a set", EPON_OP_SET, false, true, false, 1},
        {"null first on a get", EPON_OP_GET, false, true, false, 1},
        {"null first on op 3", 3, false, true, false, 0},
        {"null second on a set", EPON_OP_SET, false, false, true, 1},
        {"null second on a get", EPON_OP_GET, false, false, true, 1},
        {"null second on op 0", 0, false, false, true, 0},
        {"count 100 on a get", EPON_OP_GET, false, false, false, 100},
        {"count 100 on a set", EPON_OP_SET, false, false, false, 100},
        {"count 255", 0, false, false, false, 255},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ThresholdArrays arrays(99);
        const auto firstBefore = arrays.first;
        const auto secondBefore = arrays.second;
        EXPECT_EQ(run([&] {
                      return eponStack_CtlCfgCtcAlarmThreshold(
                          row.op, row.nullIds ? nullptr : arrays.ids.data(), row.count,
                          row.nullFirst ? nullptr : arrays.first.data(),
                          row.nullSecond ? nullptr : arrays.second.data());
                  }),
                  test::einval);
        // Arguments refused by the library itself print nothing, unlike a failed ioctl.
        EXPECT_EQ(output, "");
        EXPECT_EQ(arrays.first, firstBefore);
        EXPECT_EQ(arrays.second, secondBefore);
    }
    // No row may have left a call or an open behind, so these checks stand after the loop.
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(driver.opens(), 0);
}

} // namespace
