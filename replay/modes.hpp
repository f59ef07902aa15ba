// tarvish-replay's options, shared by its modes.
#ifndef TARVISH_REPLAY_MODES_HPP
#define TARVISH_REPLAY_MODES_HPP

#include <string>

#include "match.hpp"

namespace replay {

struct Options {
    IgnoreList ignored;
    bool unordered = false;
    std::string then = "fail";
    std::string profile; // absolute; empty: none
};

} // namespace replay

#endif
