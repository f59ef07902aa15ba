#include "decimal.hpp"

namespace profile {

char *decimal(char *end, std::uint64_t v)
{
    // Above 32 bits: divided by 10 as four digits base 65536, the
    // remainder of each carried into the next.
    while (v >> 32) {
        std::uint64_t quotient = 0;
        std::uint32_t rest = 0;
        for (int shift = 48; shift >= 0; shift -= 16) {
            const std::uint32_t part = rest << 16 | static_cast<std::uint32_t>(v >> shift & 0xffff);
            quotient |= std::uint64_t{part / 10} << shift;
            rest = part % 10;
        }
        *--end = static_cast<char>('0' + rest);
        v = quotient;
    }
    auto low = static_cast<std::uint32_t>(v);
    do {
        *--end = static_cast<char>('0' + low % 10);
        low /= 10;
    } while (low);
    return end;
}

} // namespace profile
