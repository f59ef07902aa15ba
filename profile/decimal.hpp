// The decimal writer's names for the parts that still spell them profile::
// (the trace, the profile's tests); it lives in text/.
#ifndef TARVISH_PROFILE_DECIMAL_HPP
#define TARVISH_PROFILE_DECIMAL_HPP

#include "../text/text.hpp"

namespace profile {

using text::decimal;
using text::decimalMax;

} // namespace profile

#endif
