// Every outcome of the result convention as each form reports it: the
// error_code's value, category and message; the exception's type, code and
// what(); and nothing sent for what the argument tests refuse.
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "calls.hpp"
#include "fixture.hpp"

namespace {

using cpp::Caller;
using cpp::Row;

// Starting image for `caller`. The test that runs every row copies it back before each form, so
// the throwing form doesn't start from bytes the error_code form left behind.
const Caller sentinel = test::patterned<Caller>();

std::error_code refusal(int result)
{
    return {result, tarvish::driver_category()};
}

// An error_code compares equal when both value and category match. systemError(EINVAL) therefore
// differs from `invalid`, which has the same number in the generic category.
std::error_code systemError(int error)
{
    return {error, std::system_category()};
}

const std::error_code invalid = std::make_error_code(std::errc::invalid_argument);

class Errors : public test::DriverTest {
protected:
    // The exception a call throws, with standard output captured.
    std::exception_ptr thrown(const std::function<void()> &call)
    {
        // Stays null when the call returns normally, which is how expectThrown detects a missing
        // exception.
        std::exception_ptr caught;
        // The exception is caught inside the callback, so it never unwinds through run() and the
        // capture around it ends normally.
        run([&] {
            try {
                call();
            } catch (...) {
                caught = std::current_exception();
            }
            return 0;
        });
        return caught;
    }

    // The throwing form's exception for a failure whose error_code is `code`:
    // a refusal as driver_refused, the rest as their standard types.
    void expectThrown(const std::function<void()> &call, const std::string &name, const std::error_code &code)
    {
        const std::exception_ptr e = thrown(call);
        // Must come before the rethrow, because rethrowing a null exception_ptr is undefined. The
        // assertion leaves this helper alone; the calling test carries on with its next statement.
        ASSERT_TRUE(e) << name << ": nothing thrown";
        const std::string who = "tarvish::" + name;
        try {
            // The first matching handler wins, so the refusal type is tried before
            // std::system_error. A refusal thrown as a plain system_error would land in the second
            // handler and fail there, since the expected category is the driver's.
            std::rethrow_exception(e);
        } catch (const tarvish::driver_refused &x) {
            EXPECT_EQ(code.category(), tarvish::driver_category()) << name << ": thrown as a refusal";
            EXPECT_EQ(x.code(), code) << name;
            EXPECT_EQ(x.result(), code.value()) << name;
            // The whole text is compared. For get_llid refused with 2 it is "tarvish::get_llid:
            // refused by the driver with result 2".
            EXPECT_EQ(std::string(x.what()), who + ": " + code.message());
        } catch (const std::system_error &x) {
            EXPECT_EQ(code.category(), std::system_category()) << name << ": thrown as a system error";
            EXPECT_EQ(x.code(), code) << name;
            EXPECT_EQ(std::string(x.what()), who + ": " + code.message());
        } catch (const std::invalid_argument &x) {
            EXPECT_EQ(code, invalid) << name << ": thrown as invalid_argument";
            EXPECT_EQ(std::string(x.what()), who + ": invalid argument, nothing sent");
        } catch (...) {
            ADD_FAILURE() << name << ": another exception type";
        }
    }

    Caller caller;
};

TEST_F(Errors, EveryCallReportsAFailedIoctlAndARefusalInBothForms)
{
    // Each form gets a single scripted answer, even for a row whose own `answers` list holds more,
    // so a failure of the first exchange has to be what the call reports.
    const struct {
        const char *name;
        fake::Answer answer;
        std::error_code code;
    } failures[] = {
        {"ioctl failure", cpp::ioctlReturns(-1, EIO), systemError(EIO)},
        {"refusal", cpp::answers(7), refusal(7)},
    };
    for (const Row &row : cpp::rows()) {
        for (const auto &f : failures) {
            SCOPED_TRACE(std::string(row.name) + ", " + f.name);
            std::memcpy(&caller, &sentinel, sizeof caller);
            driver.then(f.answer);
            std::error_code ec;
            // The comma expression gives the void call an int result for run() to return.
            run([&] { return row.withCode(caller, ec), 0; });
            EXPECT_EQ(ec, f.code);
            EXPECT_EQ(ec.message(), f.code.message());

            std::memcpy(&caller, &sentinel, sizeof caller);
            driver.then(f.answer);
            expectThrown([&] { row.throwing(caller); }, row.name, f.code);
            // Empties the record of calls so that it doesn't grow over every row and failure.
            driver.calls.clear();
        }
    }
}

TEST_F(Errors, IoctlReturnsMapByTheResultConvention)
{
    // The boundary is 255: a return of 300 is reported through errno, while 2 is a refusal even
    // with errno set to EBUSY. With errno 0 the code must become EIO, because an error_code of
    // value 0 would test as success.
    const struct {
        const char *name;
        fake::Answer answer;
        std::error_code code;
    } rows[] = {
        {"-1 with errno", cpp::ioctlReturns(-1, ENOTTY), systemError(ENOTTY)},
        // Not the code of an argument the library refused, though EINVAL too.
        {"-1 with EINVAL", cpp::ioctlReturns(-1, EINVAL), systemError(EINVAL)},
        {"-1 with errno 0 still fails", cpp::ioctlReturns(-1, 0), systemError(EIO)},
        {"a positive value above any result byte", cpp::ioctlReturns(300, EBUSY), systemError(EBUSY)},
        // The library hands back a positive ioctl value as it stands: no
        // caller can tell it from the driver's result byte.
        {"a positive value in the result bytes' range", cpp::ioctlReturns(2, EBUSY), refusal(2)},
        {"the lowest result byte", cpp::answers(1), refusal(1)},
        {"the highest result byte", cpp::answers(255), refusal(255)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // One answer is used up per call, so the same answer is scripted again for the throwing
        // form below.
        driver.then(row.answer);
        std::error_code ec;
        run([&] { return tarvish::get_llid(1, ec); });
        EXPECT_EQ(ec, row.code);
        driver.then(row.answer);
        expectThrown([] { tarvish::get_llid(1); }, "get_llid", row.code);
    }
}

TEST_F(Errors, RefusalCategoryIsNamedAndSaysTheResult)
{
    const std::error_category &category = tarvish::driver_category();
    EXPECT_STREQ(category.name(), "tarvish.driver");
    EXPECT_EQ(category.message(5), "refused by the driver with result 5");
    // Categories compare by address, so repeated calls must return the same object for equal
    // refusals to compare equal.
    EXPECT_EQ(&category, &tarvish::driver_category());
    // A refusal is no generic condition: it never compares equal to one.
    EXPECT_NE(refusal(22), std::errc::invalid_argument);
    // Same number, different category: result byte 5 must not be mistaken for errno 5.
    EXPECT_NE(refusal(5), systemError(5));
}

TEST_F(Errors, ArgumentsRefusedHereOrByTheLibraryAreInvalidAndSendNothing)
{
    for (const Row &row : cpp::refusedArguments()) {
        SCOPED_TRACE(row.name);
        // Starts as an unrelated failure, so a form that forgot to write `ec` would fail the
        // comparison with `invalid`.
        std::error_code ec = refusal(3);
        run([&] { return row.withCode(caller, ec), 0; });
        EXPECT_EQ(ec, invalid);
        EXPECT_EQ(ec.category(), std::generic_category());
        expectThrown([&] { row.throwing(caller); }, row.name, invalid);
        EXPECT_EQ(output, "");
    }
    // Checked after the whole table: the arguments are refused before the channel is even opened,
    // so there is no ioctl and no open attempt.
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(driver.openAttempts(), 0);
}

TEST_F(Errors, RefusedLogLevelIsInvalidAfterTheLibrarysLine)
{
    std::error_code ec;
    // The limit itself is refused: log_level_max is 4, as the printed line shows, and 3 is
    // accepted further down.
    run([&] { return tarvish::set_log_level(tarvish::log_level_max, ec), 0; });
    EXPECT_EQ(ec, invalid);
    EXPECT_NE(output.find("Invalid Log Level: 4"), std::string::npos) << output;
    expectThrown([] { tarvish::set_log_level(7); }, "set_log_level", invalid);
    // Both refused levels, 4 and 7, must leave the level in force untouched.
    EXPECT_EQ(tarvish::log_level(), 0u);
    tarvish::set_log_level(3, ec);
    // `ec` still held `invalid` from the refused call, so this also shows that success clears it.
    EXPECT_FALSE(ec);
    EXPECT_EQ(tarvish::log_level(), 3u);
    EXPECT_TRUE(tarvish::log_level_enabled(3));
}

TEST_F(Errors, FailedOpenIsASystemErrorWithTheOpensErrno)
{
    // Two failures, one for each form. The third open succeeds, so a failed open must not be
    // remembered as final.
    driver.failOpens(2, ENOENT);
    std::error_code ec;
    run([&] { return tarvish::open_channel(ec), 0; });
    EXPECT_EQ(ec, systemError(ENOENT));
    EXPECT_TRUE(test::matchesLines(output, test::openFailureLine(std::strerror(ENOENT))));
    expectThrown([] { tarvish::open_channel(); }, "open_channel", systemError(ENOENT));

    tarvish::open_channel(ec);
    EXPECT_FALSE(ec);
    // Counts successful opens: the two failed attempts are not included.
    EXPECT_EQ(driver.opens(), 1);
}

TEST_F(Errors, ErrorCodeFormReturnsWhatTheCCallLeft)
{
    std::error_code ec;
    // Nothing written: the layer's own zeros, or the bytes the get sent.
    driver.then(cpp::answers(3, 3, {0x12, 0x34}));
    // The answer wrote 0x12 and 0x34 into the record, yet the call returns 0, so on a refusal
    // those bytes are not handed back.
    EXPECT_EQ(tarvish::get_llid(0, ec), 0);
    EXPECT_EQ(ec, refusal(3));
    driver.then(cpp::ioctlReturns(-1, EIO));
    const std::array<std::uint8_t, 2> request{7, 8};
    // The get sends the caller's two bytes, and after a failed ioctl returns {7, 8} unchanged. A
    // caller has to look at `ec`, since the value alone looks like a good reading.
    EXPECT_EQ(run([&] { return tarvish::get_debug(request, ec); }), request);
    EXPECT_EQ(ec, systemError(EIO));
    // A refused queue get still stores the driver's byte.
    driver.then(cpp::answers(5, 3, {0x5A}));
    std::array<std::uint8_t, 8> table{};
    // Unlike get_llid above, the returned byte here comes from the driver although the call was
    // refused with 5.
    EXPECT_EQ(tarvish::get_link_queue(1, table.data(), ec), 0x5A);
    EXPECT_EQ(ec, refusal(5));
    // A disabled period reads as {false, 0}, whatever the period was.
    driver.then(cpp::answers(0, 2, {0, 0, 0, 0}));
    const tarvish::ctc_stats_period period = tarvish::get_ctc_stats_period(ec);
    // `ec` held refusal(5) from the step before, so the successful get must have reset it.
    EXPECT_FALSE(ec);
    EXPECT_FALSE(period.enable);
    EXPECT_EQ(period.period, 0u);
}

TEST_F(Errors, RefusedCtcStatsFetchKeepsTheLibrarysLine)
{
    driver.then(cpp::answers(1));
    std::error_code ec;
    // One id takes two counter words, hence the two values below.
    const std::uint8_t ids[1] = {4};
    std::array<std::uint32_t, 2> values{11, 12};
    run([&] { return tarvish::get_ctc_stats(0, ids, values, ec), 0; });
    EXPECT_EQ(ec, refusal(1));
    EXPECT_NE(output.find("Ctc Stats disable"), std::string::npos) << output;
    // A refused fetch leaves the caller's counters as they were.
    EXPECT_EQ(values, (std::array<std::uint32_t, 2>{11, 12}));
}

} // namespace
