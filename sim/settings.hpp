// The simulator's settings, from the environment the wrapper prepares.
#ifndef TARVISH_SIM_SETTINGS_HPP
#define TARVISH_SIM_SETTINGS_HPP

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "faults.hpp"

namespace sim {

// TARVISH_PROFILE=FILE          the driver profile to simulate (empty: the built-in one)
// TARVISH_SIM_STATE=FILE        the ONU lives in FILE, shared by processes
// TARVISH_SIM_ABSENT=1          the device does not exist
// TARVISH_SIM_FAIL=CODE:ERRNO[:WHEN],… that command's ioctl fails with ERRNO
// TARVISH_SIM_REFUSE=CODE:RESULT[:WHEN],… the driver refuses that command
// TARVISH_SIM_SEED=S            the seed of faults by chance
// TARVISH_SIM_SCENARIO=FILE     the steps to play (scenario.hpp)
// TARVISH_SIM_PROGRESS=FILE     where the tree counts its exchanges and steps
struct Config {
    std::string profilePath;
    std::string statePath;
    bool absent = false;
    std::array<int, protocol::commandCodes> fail{};
    std::array<std::uint8_t, protocol::commandCodes> refuse{};
    std::array<When, protocol::commandCodes> failWhen{}, refuseWhen{};
    std::uint64_t seed = 0;
    std::string scenarioPath;
    std::string progressPath;

    // Whether an exchange's fate depends on what came before it: a fault
    // on some exchanges only, or a scenario.
    bool counted() const;

    int failure(unsigned code) const { return code < fail.size() ? fail[code] : 0; }
    std::uint8_t refusal(unsigned code) const { return code < refuse.size() ? refuse[code] : 0; }
};

// One line on standard error, prefixed "tarvish-sim: ", never on standard
// output: it is the program's. Never throws.
void complain(std::string_view what) noexcept;

// Read once, on first use.
const Config &config();

// The CODE:VALUE[:WHEN] lists as the wrapper writes them; malformed items
// are ignored (the wrapper has refused them before the program started).
void parseFaults(std::string_view list, int maxValue, void (*apply)(Config &, unsigned, int, When),
                 Config &into);

} // namespace sim

#endif
