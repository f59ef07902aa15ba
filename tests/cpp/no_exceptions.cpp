// Built with -fno-exceptions: the error_code forms alone are declared.
#include "no_exceptions.hpp"

#include "tarvish.hpp"

#if defined(__cpp_exceptions)
#error "this unit is built with -fno-exceptions"
#endif

namespace {

// Whether a call with these arguments finds a declaration.
constexpr bool llid = [](auto... a) { return requires { tarvish::get_llid(a...); }; }(std::uint8_t{0});
constexpr bool llidWithCode = [](auto link, auto *ec) { return requires { tarvish::get_llid(link, *ec); }; }(
    std::uint8_t{0}, static_cast<std::error_code *>(nullptr));
constexpr bool pid = [](auto... a) { return requires { tarvish::set_pid(a...); }; }(std::int32_t{0});
constexpr bool states = [](auto ids, auto st) {
    return requires { tarvish::set_ctc_alarm_states(ids, st); };
}(std::span<const std::uint16_t>(), std::span<const std::uint8_t>());

static_assert(llidWithCode, "the error_code form is declared");
static_assert(!llid && !pid && !states, "no throwing form is declared without exceptions");

} // namespace

namespace noexc {

std::uint16_t getLlid(std::uint8_t link, std::error_code &ec)
{
    return tarvish::get_llid(link, ec);
}

void getAlarmStates(std::span<const std::uint16_t> ids, std::span<std::uint8_t> states, std::error_code &ec)
{
    tarvish::get_ctc_alarm_states(ids, states, ec);
}

} // namespace noexc
