// Built with -fno-exceptions: the error_code forms alone are declared.
#include "no_exceptions.hpp"

#include <type_traits>

#include "tarvish.hpp"

#if defined(__cpp_exceptions)
#error "this unit is built with -fno-exceptions"
#endif

namespace {

// Invocable with some arguments exactly where the call they make finds a declaration.
constexpr auto getLlidCall = [](auto &&...a) -> decltype(tarvish::get_llid(a...), void()) {};
// The call sits in the return type, so a missing overload makes the lambda non-invocable instead
// of breaking the build. The parameters are named and therefore passed on as lvalues, which lets
// std::error_code & bind.
constexpr auto setPidCall = [](auto &&...a) -> decltype(tarvish::set_pid(a...), void()) {};
constexpr auto setStatesCall = [](auto &&...a) -> decltype(tarvish::set_ctc_alarm_states(a...), void()) {};

using Ids = cpp::View<const std::uint16_t>;
using States = cpp::View<const std::uint8_t>;

static_assert(std::is_invocable_v<decltype(getLlidCall), std::uint8_t, std::error_code &>,
              "the error_code form is declared");
// The accepted argument lists here and above give the negated checks below their meaning: the same
// lists less the error_code must fail because of the missing form, not because an argument type is
// wrong.
static_assert(std::is_invocable_v<decltype(setStatesCall), Ids, States, std::error_code &>,
              "the error_code form is declared");
static_assert(!std::is_invocable_v<decltype(getLlidCall), std::uint8_t> &&
                  !std::is_invocable_v<decltype(setPidCall), std::int32_t> &&
                  !std::is_invocable_v<decltype(setStatesCall), Ids, States>,
              "no throwing form is declared without exceptions");

} // namespace

namespace noexc {

std::uint16_t getLlid(std::uint8_t link, std::error_code &ec)
{
    return tarvish::get_llid(link, ec);
}

void getAlarmStates(cpp::View<const std::uint16_t> ids, cpp::View<std::uint8_t> states, std::error_code &ec)
{
    // Both views must have the same size; otherwise ec becomes invalid_argument and nothing is
    // sent.
    tarvish::get_ctc_alarm_states(ids, states, ec);
}

} // namespace noexc
