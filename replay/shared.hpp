// What the replay driver in every process of the tree and tarvish-replay
// share: the position in the recording and the counts the wrapper reports,
// in one file of the wrapper's private directory, locked around each step.
#ifndef TARVISH_REPLAY_SHARED_HPP
#define TARVISH_REPLAY_SHARED_HPP

#include <cerrno>
#include <cstdint>

#include "commands.hpp"

namespace replay {

// An exchange that does not match the recording, and every one after it, fails so.
inline constexpr int mismatchErrno = EPROTO;
// With --then=fail, every exchange and open after the recording's end fails so.
inline constexpr int beyondErrno = ENODATA;

// tarvish-replay's own exit statuses.
inline constexpr int usageStatus = 2;    // a usage error, or a recording refused
inline constexpr int mismatchStatus = 3; // an exchange did not match
inline constexpr int beyondStatus = 4;   // an exchange came after the recording's end (--then=fail)

struct Shared {
    std::uint32_t next;                                // in the recording's order: the next open or exchange
    std::uint32_t perCode[protocol::commandCodes + 1]; // --unordered: per command, and the opens last
    std::uint32_t exchanges;                           // the program's
    std::uint32_t matched;
    std::uint32_t mismatches;
    std::uint32_t beyond;    // after the end, failed
    std::uint32_t simulated; // after the end, handed to the simulator
    std::uint32_t derailed;  // a mismatch happened: no position any more
};

} // namespace replay

#endif
