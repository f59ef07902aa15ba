// The state file: the ONU's text (state_schema.hpp) in a file that processes
// share, opened, locked, read and written back without following a planted
// link, and every fault naming the file.
#ifndef TARVISH_SIM_STATE_HPP
#define TARVISH_SIM_STATE_HPP

#include <cstdint>
#include <functional>
#include <string>

#include "state_schema.hpp"

namespace sim {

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
