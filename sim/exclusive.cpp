#include "exclusive.hpp"

#include <pthread.h>

namespace sim {
namespace {

pthread_mutex_t exchangeLock = PTHREAD_MUTEX_INITIALIZER;
// pthread_once, unlike a flag, leaves a child sound whatever its parent's
// threads were doing when it forked.
pthread_once_t forkWatched = PTHREAD_ONCE_INIT;

void beforeFork()
{
    pthread_mutex_lock(&exchangeLock);
}

void inParent()
{
    pthread_mutex_unlock(&exchangeLock);
}

// The child's one thread is not the one that locked it: made anew, not unlocked.
void inChild()
{
    exchangeLock = PTHREAD_MUTEX_INITIALIZER;
}

void watchForks()
{
    pthread_atfork(beforeFork, inParent, inChild);
}

} // namespace

Exclusive::Exclusive()
{
    pthread_once(&forkWatched, watchForks);
    pthread_mutex_lock(&exchangeLock);
}

Exclusive::~Exclusive()
{
    pthread_mutex_unlock(&exchangeLock);
}

} // namespace sim
