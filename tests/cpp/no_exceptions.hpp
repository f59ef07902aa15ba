// Calls made from a unit built with -fno-exceptions, as firmware builds its own.
#ifndef TARVISH_TESTS_CPP_NO_EXCEPTIONS_HPP
#define TARVISH_TESTS_CPP_NO_EXCEPTIONS_HPP

#include <cstdint>
#include <system_error>

#include "view.hpp"

namespace noexc {

std::uint16_t getLlid(std::uint8_t link, std::error_code &ec);
void getAlarmStates(cpp::View<const std::uint16_t> ids, cpp::View<std::uint8_t> states, std::error_code &ec);

} // namespace noexc

#endif
