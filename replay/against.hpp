// tarvish-replay --against-sim: each recorded request sent to the simulated
// ONU in this process, and where its answers differ from the device's.
#ifndef TARVISH_REPLAY_AGAINST_HPP
#define TARVISH_REPLAY_AGAINST_HPP

#include <cstdio>
#include <string>

#include "onu.hpp"
#include "recording.hpp"

namespace replay {

// Prints one line per exchange that differs, and the count, to `out`;
// returns how many differ. `onu` is where the simulator starts.
std::size_t compareWithSimulator(const Recording &rec, const profile::Profile &p, sim::Onu onu, std::FILE *out);

} // namespace replay

#endif
