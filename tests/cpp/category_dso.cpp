// A shared object built as integrators build theirs, with hidden visibility:
// its refusals must still be in the one category of the process.
#include <system_error>

#include "tarvish.hpp"

#define TARVISH_DSO_FUNCTION_(name) tarvish_test_refusal_##name
#define TARVISH_DSO_FUNCTION(name) TARVISH_DSO_FUNCTION_(name)

extern "C" __attribute__((visibility("default"))) std::error_code TARVISH_DSO_FUNCTION(TARVISH_TEST_DSO)(int result)
{
    return {result, tarvish::driver_category()};
}
