// One refusal category per process: a code made in a shared object built
// with hidden visibility equals the same code made here.
#include <system_error>

#include <gtest/gtest.h>

#include "tarvish.hpp"

extern "C" std::error_code tarvish_test_refusal_a(int result);
extern "C" std::error_code tarvish_test_refusal_b(int result);

namespace {

TEST(Category, OneObjectAcrossSharedObjectsWithHiddenVisibility)
{
    const std::error_code here(6, tarvish::driver_category());
    EXPECT_EQ(tarvish_test_refusal_a(6), here);
    EXPECT_EQ(tarvish_test_refusal_b(6), here);
    EXPECT_EQ(&tarvish_test_refusal_a(1).category(), &tarvish_test_refusal_b(1).category());
    EXPECT_EQ(tarvish_test_refusal_a(6).message(), "refused by the driver with result 6");
}

} // namespace
