// The one lock every exchange of the simulator in a process holds: over the
// ONU in memory, and over a state file's cache and lock. Never held across
// the caller's code.
#ifndef TARVISH_SIM_EXCLUSIVE_HPP
#define TARVISH_SIM_EXCLUSIVE_HPP

namespace sim {

// Held from construction to destruction. fork() waits for it (fork handlers
// registered before it is first taken), so a child starts with it free and
// with the ONU whole, whatever its parent's other threads were doing.
class Exclusive {
public:
    Exclusive();
    ~Exclusive();
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;
};

} // namespace sim

#endif
