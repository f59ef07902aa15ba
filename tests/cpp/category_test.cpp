// One refusal category per process: a code made in a shared object built
// with hidden visibility equals the same code made here.
#include <system_error>

#include <gtest/gtest.h>

#include "tarvish.hpp"

// From category_dso.cpp, built twice.
namespace dso_a {
std::error_code refusal(int result);
}
namespace dso_b {
std::error_code refusal(int result);
}

namespace {

TEST(Category, OneObjectAcrossSharedObjectsWithHiddenVisibility)
{
    const std::error_code here(6, tarvish::driver_category());
    EXPECT_EQ(dso_a::refusal(6), here);
    EXPECT_EQ(dso_b::refusal(6), here);
    EXPECT_EQ(&dso_a::refusal(1).category(), &dso_b::refusal(1).category());
    EXPECT_EQ(dso_a::refusal(6).message(), "refused by the driver with result 6");
}

} // namespace
