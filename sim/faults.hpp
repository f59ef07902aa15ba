// Which exchanges a configured fault hits: every one, the Nth of its command,
// every one from the Nth, or each by chance from a seed. A decision depends on
// the seed, the command and the exchange's number alone, so processes that
// share the count share the decisions, and a seed replays them.
#ifndef TARVISH_SIM_FAULTS_HPP
#define TARVISH_SIM_FAULTS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"

namespace sim {

struct When {
    enum Kind : std::uint8_t { every, nth, from, chance };
    Kind kind = every;
    std::uint64_t n = 0;          // nth, from: counted from 1
    std::uint32_t millionths = 0; // chance: 1..1000000

    bool counted() const { return kind != every; }
    bool operator==(const When &) const = default;
};

inline constexpr std::uint32_t certain = 1000000;

// "" (every), "N", "N-" or "P%" (P in 0..100, at most 4 decimals, above 0);
// nothing for any other text.
std::optional<When> parseWhen(std::string_view text);
// The form parseWhen reads, "" for every exchange.
std::string whenText(const When &w);

// Kept apart so that a command's failures and refusals by chance fall on
// unrelated exchanges.
enum class FaultKind : std::uint8_t { fail = 1, refuse = 2 };

// Whether `w` hits the nth exchange (from 1) of command `code`.
bool hits(const When &w, std::uint64_t n, std::uint64_t seed, unsigned code, FaultKind kind);

// A command as EponStackCmd names it (EPON_CMD_LLID), without its prefix
// (LLID), that in lower case (llid), or its request number.
const protocol::Command *commandNamed(std::string_view name);

} // namespace sim

#endif
