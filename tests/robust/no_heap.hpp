// Counting the heap around a call: every allocation entry point of the
// process counts its calls on the calling thread while a call runs, and a
// driver that allocates nothing answers. The program's main() is here too:
// standard output's buffer must exist before anything is printed.
#ifndef TARVISH_TESTS_ROBUST_NO_HEAP_HPP
#define TARVISH_TESTS_ROBUST_NO_HEAP_HPP

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "../fake/counting.hpp"
#include "device.hpp"

namespace heap {

// Counted only between arm() and disarm(), on the thread that armed.
void arm();
void disarm();
unsigned calls();
// The entry point the first counted call went through.
const char *first();

// Answers without allocating: the result byte and ioctl outcome set by the
// test, and a few answer bytes so that the copy-back paths run.
class QuietDriver : public fake::Counting {
public:
    int ioctl(int, unsigned long, void *request, preload::IoctlBelow) override
    {
        auto *record = static_cast<std::uint8_t *>(request);
        record[0] = result;
        record[3] = 3;  // a count of three burst capacities, a non-zero period, an LLID byte
        record[5] = 1;
        if (ret != 0)
            errno = error;
        return ret;
    }

    int ret = 0;
    int error = 0;
    std::uint8_t result = 0;
};

class Fixture : public ::testing::Test {
protected:
    void SetUp() override { preload::device().attach(&driver); }
    void TearDown() override { preload::device().attach(nullptr); }

    // The allocations `call` made, with the first entry point hit.
    template <class Call>
    static ::testing::AssertionResult allocatesNothing(const char *name, Call &&call)
    {
        arm();
        call();
        disarm();
        if (calls() == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << name << ": " << calls() << " calls of the allocator, first "
                                             << first();
    }

    // The interposer looks up libc's open and ioctl on its first call of each,
    // and dlsym may release glibc's leftover error text then. That is the test
    // harness's, so a call on an absent device does it first, without opening
    // the channel: the first open is still measured.
    void warmInterposer();

    QuietDriver driver;
};

} // namespace heap

#endif
