// A profile the simulator cannot serve (TARVISH_PROFILE names
// tests/sim/profiles/unservable.json, which has no code for a register
// address outside the file): one line says what is missing, and the device
// is absent.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "tarvish.h"

namespace {

TEST(UnservableProfile, OneLineNamesWhatIsMissingAndTheDeviceIsAbsent)
{
    std::uint16_t llid = 0;
    std::string printed;
    const std::string complaint =
        captured(2, [&] { printed = captured(1, [&] { EXPECT_EQ(eponStack_CtlGetLLID(0, &llid), -1); }); });
    EXPECT_EQ(complaint, "tarvish-sim: " + std::string(std::getenv("TARVISH_PROFILE")) +
                             ": profile \"unservable\" cannot be simulated: no refusal named \"address\" for "
                             "EPON_CMD_REGISTER\n");
    EXPECT_NE(printed.find(std::strerror(ENOENT)), std::string::npos) << printed;

    // Said once: every later open fails alike, and quietly.
    const std::string later = captured(2, [] {
        errno = 0;
        EXPECT_EQ(::open("/dev/epon_stack_shell", O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
    });
    EXPECT_EQ(later, "");
}

} // namespace
