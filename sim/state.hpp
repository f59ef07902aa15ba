// The ONU's state as a JSON file: load, check and save in one place, from
// one description of its keys.
#ifndef TARVISH_SIM_STATE_HPP
#define TARVISH_SIM_STATE_HPP

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "onu.hpp"

namespace sim {

inline constexpr std::string_view stateFormat = "tarvish-sim-state";
inline constexpr int stateVersion = 1;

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

// A state file that consecutive and concurrent processes share. Each
// exchange holds an exclusive lock (on FILE.lock beside it, which holds
// nothing) while it reads the file and, when the ONU changed, writes it
// aside and renames it over. The profile must outlive the object.
class StateFile {
public:
    explicit StateFile(std::string path, const profile::Profile &p = builtinProfile());
    ~StateFile();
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
    int lockFd();

    std::string path_;
    const profile::Profile &profile_;
    std::mutex mutex_; // the lock's descriptor is one for all threads
    int lock_ = -1;
    int lockOwner_ = 0;      // the process that opened it: a forked child needs its own
    std::string cachedText_; // the file as last read or written, and the ONU it holds
    Onu cached_;
};

} // namespace sim

#endif
