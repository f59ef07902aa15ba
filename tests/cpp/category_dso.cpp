// A shared object built as integrators build theirs, with hidden visibility:
// its refusals must still be in the one category of the process.
#include <system_error>

#include "tarvish.hpp"

namespace TARVISH_TEST_DSO {

__attribute__((visibility("default"))) std::error_code refusal(int result)
{
    return {result, tarvish::driver_category()};
}

} // namespace TARVISH_TEST_DSO
