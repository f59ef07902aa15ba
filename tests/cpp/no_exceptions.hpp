// Calls made from a unit built with -fno-exceptions, as firmware builds its own.
#ifndef TARVISH_TESTS_CPP_NO_EXCEPTIONS_HPP
#define TARVISH_TESTS_CPP_NO_EXCEPTIONS_HPP

#include <cstdint>
#include <span>
#include <system_error>

namespace noexc {

std::uint16_t getLlid(std::uint8_t link, std::error_code &ec);
void getAlarmStates(std::span<const std::uint16_t> ids, std::span<std::uint8_t> states, std::error_code &ec);

} // namespace noexc

#endif
