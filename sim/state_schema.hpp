// The ONU as the text of a state file, from one description of its keys:
// saved, loaded and checked, and a part of it merged, in one place.
#ifndef TARVISH_SIM_STATE_SCHEMA_HPP
#define TARVISH_SIM_STATE_SCHEMA_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "onu.hpp"

namespace sim {

inline constexpr std::string_view stateFormat = "tarvish-sim-state";
inline constexpr int stateVersion = 1;
// What a state file may hold: a larger one is refused unread, and an exchange
// that would make it larger fails with the file as it was.
inline constexpr std::size_t stateSizeMost = std::size_t{1} << 20;

// Why a text is not a state file of this version for the profile in force,
// or a file cannot be used; names the key path or the file, and the fault.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The fault of a text or file of `size` bytes, more than stateSizeMost.
std::string stateTooLarge(std::uint64_t size);

// The ONU as the documented, pretty-printed JSON text, and back: keys left
// out take the defaults; unknown keys, wrong types, values out of range and
// anything the profile `p` has no room for are refused.
std::string toJson(const Onu &onu, const profile::Profile &p = builtinProfile());
Onu fromJson(std::string_view text, const profile::Profile &p = builtinProfile());

// A part of a state file (its keys, without format and version) laid over
// `onu`: each value given is set, or with `increase` added to (wrapping as a
// counter does). Refused as a file's keys are, the key path below `path`.
enum class Merge : std::uint8_t { set, increase };
void mergeJson(Onu &onu, std::string_view part, const profile::Profile &p, Merge how, const std::string &path);

} // namespace sim

#endif
