#include "exclusive.hpp"

#include "guest.hpp"

namespace sim {
namespace {

// The guest core's lock: fork() waits for it, and a child finds it free.
constinit guest::Lock exchangeLock;

} // namespace

Exclusive::Exclusive()
{
    exchangeLock.lock();
}

Exclusive::~Exclusive()
{
    exchangeLock.unlock();
}

} // namespace sim
