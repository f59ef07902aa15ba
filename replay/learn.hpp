// The ONU a recording showed: every value its successful exchanges set or
// answered, the later winning, on the simulator's model and written with
// its state file. For --to-state, --then=sim and --against-sim.
#ifndef TARVISH_REPLAY_LEARN_HPP
#define TARVISH_REPLAY_LEARN_HPP

#include <map>
#include <string>

#include "onu.hpp"
#include "recording.hpp"

namespace replay {

// The state file's top-level key a command's values live under.
std::string family(unsigned code);

// The factory's ONU with what `rec`'s answers showed; `p` must be servable
// by the simulator.
sim::Onu learn(const Recording &rec, const profile::Profile &p);

// Per family, how many of the state file's values differ from the factory's.
std::map<std::string, std::size_t> learnedValues(const sim::Onu &onu, const profile::Profile &p);

// Writes `onu` to the state file `path` through the simulator's own writer.
void writeStateFile(const sim::Onu &onu, const profile::Profile &p, const std::string &path);

} // namespace replay

#endif
