// The ONU's state as a JSON file: load, check and save in one place, from
// one description of its keys.
#ifndef TARVISH_SIM_STATE_HPP
#define TARVISH_SIM_STATE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A file read whole as the state file is: never through a link, never a
// FIFO or device, at most stateSizeMost bytes; `missing` tells instead of a
// throw that it does not exist.
std::string readLikeState(const std::string &path, bool &missing);

// The file a state path stands for: the links of its last component
// followed, its directory made absolute and free of links. The lock and the
// file written aside are named from it, so that every spelling of one file
// shares one lock.
std::string resolveStatePath(const std::string &given);

// A state file that consecutive and concurrent processes share. Each
// exchange holds an exclusive lock (on FILE.lock beside it, which holds
// nothing, opened for the exchange alone) while it reads the file and, when
// the ONU changed, writes it aside and renames it over. The path is resolved
// at the first exchange, once. The profile must outlive the object.
class StateFile {
public:
    explicit StateFile(std::string path, const profile::Profile &p = builtinProfile());
    StateFile(const StateFile &) = delete;
    StateFile &operator=(const StateFile &) = delete;

    // Run `fn` on the ONU as the file holds it; `changed` set by `fn` saves it.
    // Whatever `fn` throws propagates, with the lock released and nothing saved.
    std::uint8_t exchange(const std::function<std::uint8_t(Onu &, bool &changed)> &fn);

    // Before a program starts: create FILE with the defaults when it does
    // not exist, otherwise check it; throws StateError, leaving it as it is.
    static void prepare(const std::string &path, const profile::Profile &p = builtinProfile());
    // Replace whatever FILE holds with the defaults.
    static void reset(const std::string &path, const profile::Profile &p = builtinProfile());

private:
    static void create(const std::string &path, const profile::Profile &p);

    std::string given_;
    std::string path_; // resolved; empty until the first exchange
    const profile::Profile &profile_;
    std::string cachedText_; // the file as last read or written, and the ONU it holds
    Onu cached_;
    bool parsed_ = false; // cached_ holds an ONU read or written
};

} // namespace sim

#endif
