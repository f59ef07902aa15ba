// What the network does to the ONU while a program runs, and faults that hit
// some exchanges only. A scenario is a list of steps, each at a time from the
// start or after the Nth exchange of a command, each a part of a state file
// set or increased; they are applied in order, at the exchanges that find
// them due. The count of exchanges and the steps applied are the tree's: with
// a progress file (TARVISH_SIM_PROGRESS) and a state file, every process
// sharing that state file shares them, under the state file's lock.
#ifndef TARVISH_SIM_SCENARIO_HPP
#define TARVISH_SIM_SCENARIO_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "onu.hpp"
#include "settings.hpp"

namespace sim {

struct Step {
    std::optional<std::uint64_t> atNs; // from the start; otherwise after `count` exchanges of `command`
    unsigned command = 0;
    std::uint64_t count = 0;
    std::string set, increase; // parts of a state file as JSON text; empty: none
};

// FILE's steps, each part checked as a state file's keys on `p` is: throws
// StateError naming FILE and the key path (steps.1.state.links.9: ...).
// `text`, when given, gets the file as read.
std::vector<Step> loadScenario(const std::string &path, const profile::Profile &p, std::string *text = nullptr);

// What the tree has done since it started.
struct Progress {
    std::uint64_t startedNs = 0; // CLOCK_MONOTONIC; 0: not yet
    std::array<std::uint64_t, protocol::commandCodes> exchanges{};
    std::uint64_t applied = 0; // steps
};

std::uint64_t monotonicNs();

// A progress file for a tree that starts now.
void startProgress(const std::string &path);

// The counted faults and the scenario of one process's simulator, around each
// exchange of the ONU.
class Lab {
public:
    // Loads the scenario the settings name; throws StateError.
    Lab(const Config &config, const profile::Profile &p);

    struct Outcome {
        int error = 0;          // the ioctl fails with it
        std::uint8_t result = 0; // otherwise the result byte
    };
    using Serve = std::function<std::uint8_t(Onu &, bool &changed)>;

    // One exchange of command `code` on `onu`, under the lock that guards it:
    // counted, the steps due applied, then a configured fault or `serve`,
    // then the steps its count made due. `changed` tells whether to save the ONU.
    Outcome exchange(unsigned code, Onu &onu, bool &changed, const Serve &serve);

private:
    void applyDue(Onu &onu, Progress &progress, bool &changed) const;

    const Config &config_;
    const profile::Profile &profile_;
    std::vector<Step> steps_;
    bool shared_; // a progress file, under the state file's lock
    Progress own_; // otherwise this process's (a forked child's copy of its parent's)
};

} // namespace sim

#endif
