// The error_code form from a unit built with -fno-exceptions: the same
// exchange as the C call, and each failure in its category.
#include <array>
#include <cerrno>
#include <system_error>

#include "calls.hpp"
#include "fixture.hpp"
#include "no_exceptions.hpp"
#include "tarvish.hpp"

namespace {

using NoExceptions = test::DriverTest;

TEST_F(NoExceptions, SendsAsTheCCallAndReturnsTheAnswer)
{
    std::uint16_t llid = 0;
    driver.then(cpp::answers(0, 3, test::bytesOf<std::uint16_t>(0x1234)));
    ASSERT_EQ(eponStack_CtlGetLLID(6, &llid), 0);
    driver.then(cpp::answers(0, 3, test::bytesOf<std::uint16_t>(0x1234)));
    // Starts out holding an error, so the EXPECT_FALSE below proves that a success clears the code
    // rather than leaving it alone.
    std::error_code ec(1, tarvish::driver_category());
    EXPECT_EQ(noexc::getLlid(6, ec), llid);
    EXPECT_FALSE(ec);
    ASSERT_EQ(driver.calls.size(), 2u);
    EXPECT_EQ(test::hex(driver.calls[1].record), test::hex(driver.calls[0].record));
}

TEST_F(NoExceptions, FailuresLandInTheirCategories)
{
    std::error_code ec;
    // The ioctl itself succeeds here and the driver answers 9, so the value belongs to
    // driver_category; the -1 with EPERM further down is an errno and belongs to system_category.
    driver.then(cpp::answers(9));
    noexc::getLlid(0, ec);
    EXPECT_EQ(ec, std::error_code(9, tarvish::driver_category()));

    driver.then(cpp::ioctlReturns(-1, EPERM));
    run([&] { return noexc::getLlid(0, ec); });
    EXPECT_EQ(ec, std::error_code(EPERM, std::system_category()));

    const std::array<std::uint16_t, 2> ids{1, 2};
    // Three states against two ids. The count of 2 checked below comes from the two failures
    // above, so a third call would mean the batch had been sent.
    std::array<std::uint8_t, 3> states{};
    noexc::getAlarmStates(ids, states, ec);
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(driver.calls.size(), 2u) << "a mismatched batch is not sent";
}

} // namespace
