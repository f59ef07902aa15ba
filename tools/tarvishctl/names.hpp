// What the tool knows of the driver: only what a driver profile says. With
// no profile it names nothing and shows the driver's numbers as they are.
#ifndef TARVISHCTL_NAMES_HPP
#define TARVISHCTL_NAMES_HPP

#include <cstdint>

#include "facts.hpp"
#include "profile.hpp"

namespace tarvishctl {

class Names {
public:
    // The profile `given` names (an option; null or empty: none), else the
    // one profile::choose finds; no file at all leaves the tool without one.
    // False, with `error` one line naming the file, when it does not load.
    bool load(const char *given, Sink &error);
    void unload() { profile_ = nullptr; }

    const profile::Profile *profile() const { return profile_; }
    // The profile's name for the call's refusal code, or null.
    const char *refusal(const Call &call) const;
    // An MPCP status's name, or null.
    const char *mpcp(std::uint8_t status) const;
    // The kind's entry layout, or null: no profile, or the kind not in it.
    const profile::Stats *stats(std::uint8_t kind) const;
    // Capacities; 0 where the profile gives none (or there is no profile).
    unsigned links() const;
    unsigned queueTable() const;

private:
    const profile::Profile *profile_ = nullptr;
};

} // namespace tarvishctl

#endif
