// System calls refused to this thread, as a seccomp filter of a container
// or a sandbox refuses them, for tests of what the layers do then.
#ifndef TARVISH_TESTS_PRELOAD_REFUSE_HPP
#define TARVISH_TESTS_PRELOAD_REFUSE_HPP

#include <initializer_list>

namespace test {

// Every later call of `calls` from this thread, and the threads it starts,
// fails with `error`; nothing can undo it. False where no filter can be
// installed (an emulator, or an architecture this does not know).
bool refuse(std::initializer_list<long> calls, int error);

} // namespace test

#endif
