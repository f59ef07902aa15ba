// The simulated stack driver as an object, for programs that attach it
// themselves (fuzzers, tests that link it in) instead of preloading it.
#ifndef TARVISH_SIM_SIMULATOR_HPP
#define TARVISH_SIM_SIMULATOR_HPP

#include <memory>

#include "device.hpp"
#include "settings.hpp"

namespace sim {

// A driver with the settings `config` holds, read on every exchange: it must
// outlive the driver. Without a state path the ONU is its own, in memory,
// from the factory defaults.
std::unique_ptr<preload::Driver> makeSimulator(const Config &config);

} // namespace sim

#endif
