// The ONU's state as a JSON file: load, check and save in one place.
#ifndef TARVISH_SIM_STATE_HPP
#define TARVISH_SIM_STATE_HPP

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "onu.hpp"

namespace sim {

inline constexpr std::string_view stateFormat = "tarvish-sim-state";
inline constexpr int stateVersion = 1;

// Why a text is not a state file of this version; says where.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string toJson(const Onu &onu);
Onu fromJson(std::string_view text);

// A state file that consecutive and concurrent processes share. Each
// exchange holds an exclusive lock (on FILE.lock beside it) while it reads
// the file and, when the ONU changed, writes it aside and renames it over.
class StateFile {
public:
    explicit StateFile(std::string path);
    ~StateFile();
    StateFile(const StateFile &) = delete;
    StateFile &operator=(const StateFile &) = delete;

    // Run `fn` on the ONU as the file holds it; `changed` set by `fn` saves it.
    std::uint8_t exchange(const std::function<std::uint8_t(Onu &, bool &changed)> &fn);

    // Before a program starts: create FILE with the defaults when it does
    // not exist, otherwise check it; throws StateError, leaving it as it is.
    static void prepare(const std::string &path);
    // Replace whatever FILE holds with the defaults.
    static void reset(const std::string &path);

private:
    std::string path_;
    int lock_ = -1;
    std::string cachedText_; // the file as last read, and the ONU parsed from it
    Onu cached_;
};

} // namespace sim

#endif
