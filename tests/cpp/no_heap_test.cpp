// No call of the C++ layer allocates: the error_code form on every outcome
// (accepted, refused by the driver, failed ioctl, refused arguments, absent
// device, first open), the throwing form where it succeeds. The heap is
// counted as for the library's own operations.
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "calls.hpp"
#include "robust/no_heap.hpp"

namespace {

using cpp::Caller;
using cpp::Row;

Caller caller;
std::array<cpp::Entry, 3> linkEntries;
std::array<std::uint16_t, 3> alarmIds;
std::array<std::uint8_t, 3> alarmStates;
std::uint8_t dumped[16];

// The wrapped calls of the table whose ranges are not on the heap, and the
// calls the table builds vectors for, over arrays: each one exchange or more.
std::vector<Row> exchanges()
{
    std::vector<Row> calls;
    for (const Row &row : cpp::rows()) {
        if (!row.buildsVectors)
            calls.push_back(row);
    }
    calls.push_back(cpp::row("get_link_stats", {}, nullptr,
                             [](Caller &, auto &...ec) { tarvish::get_link_stats(linkEntries, ec...); }));
    calls.push_back(cpp::row("set_ctc_alarm_states", {}, nullptr, [](Caller &, auto &...ec) {
        tarvish::set_ctc_alarm_states(alarmIds, alarmStates, ec...);
    }));
    return calls;
}

const Row openChannel =
    cpp::row("open_channel", {}, nullptr, [](Caller &, auto &...ec) { tarvish::open_channel(ec...); });
const Row setLogLevel =
    cpp::row("set_log_level", {}, nullptr, [](Caller &, auto &...ec) { tarvish::set_log_level(2, ec...); });

// Calls that report no error: the error_code is theirs to leave alone.
std::vector<Row> unreported()
{
    std::vector<Row> calls;
    calls.push_back(cpp::row("log_level", {}, nullptr, [](Caller &, auto &...) { return void(tarvish::log_level()); }));
    calls.push_back(cpp::row("log_level_enabled", {}, nullptr,
                             [](Caller &, auto &...) { return void(tarvish::log_level_enabled(1)); }));
    calls.push_back(cpp::row("dump", {}, nullptr, [](Caller &, auto &...) { tarvish::dump(dumped, sizeof dumped); }));
    return calls;
}

class CppNoHeap : public heap::Fixture {
protected:
    void SetUp() override
    {
        Fixture::SetUp();
        warmInterposer();
    }

    // The error_code form allocates nothing; the code it leaves.
    std::error_code errorCodeForm(const Row &row)
    {
        std::error_code ec(9, tarvish::driver_category());
        EXPECT_TRUE(allocatesNothing(row.name, [&] { row.withCode(caller, ec); }));
        return ec;
    }

    const std::vector<Row> layer = exchanges();
    const std::vector<Row> plain = unreported();
};

TEST_F(CppNoHeap, ErrorCodeFormOnEveryOutcome)
{
    const struct {
        const char *name;
        int ret;
        int error;
        std::uint8_t result;
        std::error_code code;
    } outcomes[] = {
        {"accepted", 0, 0, 0, {}},
        {"refused", 0, 0, 5, {5, tarvish::driver_category()}},
        {"ioctl failed", -1, EIO, 0, {EIO, std::system_category()}},
    };
    for (const auto &outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        driver.ret = outcome.ret;
        driver.error = outcome.error;
        driver.result = outcome.result;
        for (const Row &row : layer)
            EXPECT_EQ(errorCodeForm(row), outcome.code) << row.name;
        // Sends nothing once the channel is open.
        EXPECT_EQ(errorCodeForm(openChannel), std::error_code()) << openChannel.name;
    }
    EXPECT_EQ(errorCodeForm(setLogLevel), std::error_code());
    // Refused after the library's line.
    const Row levelTooHigh = cpp::row("set_log_level", {}, nullptr, [](Caller &, auto &...ec) {
        tarvish::set_log_level(tarvish::log_level_max, ec...);
    });
    EXPECT_EQ(errorCodeForm(levelTooHigh), std::errc::invalid_argument);
    for (const Row &row : cpp::refusedArguments())
        EXPECT_EQ(errorCodeForm(row), std::errc::invalid_argument) << row.name;
    for (const Row &row : plain)
        errorCodeForm(row);
}

TEST_F(CppNoHeap, ErrorCodeFormOnAnAbsentDeviceAndTheFirstOpen)
{
    // The failed open's errno, or the failed exchange's after it.
    for (const Row *row : {&openChannel, &layer.front(), &layer.back()}) {
        driver.failOpens(1, ENOENT);
        const std::error_code ec = errorCodeForm(*row);
        EXPECT_TRUE(ec && ec.category() == std::system_category()) << row->name << ": " << ec;
    }
    for (const Row &row : layer) {
        driver.failOpens(1, ENOENT);
        errorCodeForm(row);
    }
    EXPECT_EQ(driver.opens(), 0);
    driver.failOpens(0, 0);
    EXPECT_EQ(errorCodeForm(openChannel), std::error_code());
    EXPECT_EQ(driver.opens(), 1);
}

TEST_F(CppNoHeap, ThrowingFormWhereItSucceeds)
{
    const auto throwing = [&](const Row &row) {
        EXPECT_TRUE(allocatesNothing(row.name, [&] { row.throwing(caller); }));
    };
    throwing(openChannel);
    throwing(setLogLevel);
    for (const Row &row : layer)
        throwing(row);
    for (const Row &row : plain)
        throwing(row);
}

} // namespace
