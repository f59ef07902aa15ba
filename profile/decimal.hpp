// Decimal digits of a 64-bit value with 32-bit arithmetic alone: on the
// 32-bit targets a 64-bit division is a call into libgcc, whose two
// routines are 2 KiB of a library preloaded into devices' daemons.
#ifndef TARVISH_PROFILE_DECIMAL_HPP
#define TARVISH_PROFILE_DECIMAL_HPP

#include <cstddef>
#include <cstdint>

namespace profile {

inline constexpr std::size_t decimalMax = 20; // the digits of UINT64_MAX

// Writes the digits backwards, ending before `end`; returns the first.
// Not inline: the trace's lines and the reader's messages share one copy.
char *decimal(char *end, std::uint64_t v);

} // namespace profile

#endif
