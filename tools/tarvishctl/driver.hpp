// What the tool knows of the driver: only what a driver profile says. With
// no profile the tool names nothing and shows the driver's numbers as they are.
#ifndef TARVISHCTL_DRIVER_HPP
#define TARVISHCTL_DRIVER_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "profile.hpp"
#include "render.hpp"

namespace tarvishctl {

class Driver {
public:
    // The profile `given` names (an option; empty: none), else the one
    // profile::choose finds; no file at all leaves the tool without one.
    // False, with `error` one line naming the file, when it does not load.
    bool load(const std::string &given, std::string &error);

    const profile::Profile *profile() const { return profile_.get(); }

    // The profile's name for the call's refusal code, or null.
    const char *refusal(const Call &call) const;
    // An MPCP status, named when the profile names it.
    Value mpcp(std::uint8_t status) const;
    // The kind's entry layout, or null: no profile, or the kind not in it.
    const profile::Stats *stats(std::uint8_t kind) const;
    // Capacities; 0 where the profile gives none (or there is no profile).
    unsigned links() const;
    unsigned queueTable() const;

private:
    std::unique_ptr<profile::Profile> profile_; // large: on the heap
};

} // namespace tarvishctl

#endif
