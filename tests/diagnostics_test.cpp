// Log level rules and every line printed outside an exchange.
#include <climits>
#include <cstdint>
#include <string>

#include "fixture.hpp"

namespace {

using namespace test;

const std::string assertLine =
    "\033[0;37;40m[ASSERT tarvish_api.cpp] tarvish_logLevelIsEnabled,#: "
    "logLevel >= 0 && logLevel < TARVISH_LOG_LEVEL_MAX\033[0m\n";

std::string invalidLevelLine(const std::string &shown)
{
    return test::errorLine("tarvish_setLogLevel",
                           "Invalid Log Level: " + shown + " (allowed values are 0 to 3)");
}

using Diagnostics = DriverTest;

TEST_F(Diagnostics, LevelStartsAtZeroWithErrorsEnabled)
{
    EXPECT_EQ(tarvish_getLogLevel(), 0u);
    EXPECT_EQ(run([] { return tarvish_logLevelIsEnabled(0); }), 1);
    EXPECT_EQ(output, "");
}

TEST_F(Diagnostics, ValidLevelsAreStoredSilentlyAndEnableLowerLevels)
{
    EXPECT_EQ(run([] { return tarvish_setLogLevel(3); }), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(tarvish_getLogLevel(), 3u);
    EXPECT_EQ(tarvish_logLevelIsEnabled(3), 1);

    // At level 2, levels 0 to 2 are enabled and 3 is not: a level counts as enabled when it does
    // not exceed the stored one.
    EXPECT_EQ(tarvish_setLogLevel(2), 0);
    EXPECT_EQ(tarvish_logLevelIsEnabled(2), 1);
    EXPECT_EQ(tarvish_logLevelIsEnabled(3), 0);
    for (std::uint32_t level = 0; level < TARVISH_LOG_LEVEL_MAX; ++level) {
        ASSERT_EQ(tarvish_setLogLevel(level), 0);
        EXPECT_EQ(tarvish_logLevelIsEnabled(0), 1) << "at level " << level;
    }
}

TEST_F(Diagnostics, InvalidLevelIsRefusedPrintedSignedAndLeavesLevel)
{
    // Level 1 rather than the initial 0, so that a refused call which reset the level would be
    // noticed.
    ASSERT_EQ(tarvish_setLogLevel(1), 0);
    const struct {
        std::uint32_t level;
        const char *shown;
    } cases[] = {{4, "4"}, {255, "255"}, {0x80000000u, "-2147483648"}, {UINT32_MAX, "-1"}};
    // The argument is unsigned but printed as signed: UINT32_MAX appears as -1 and 0x80000000 as
    // -2147483648.
    for (const auto &c : cases) {
        EXPECT_EQ(run([&] { return tarvish_setLogLevel(c.level); }), test::einval) << c.level;
        EXPECT_TRUE(matchesLines(output, invalidLevelLine(c.shown))) << c.level;
        EXPECT_EQ(tarvish_getLogLevel(), 1u) << c.level;
    }
}

TEST_F(Diagnostics, TestingLevelFourOrAboveAssertsAndAnswersNo)
{
    // Even with the highest level stored, 4 and above get 0 and the assert line, and the process
    // goes on.
    for (std::uint32_t level : {4u, 255u, UINT32_MAX}) {
        ASSERT_EQ(tarvish_setLogLevel(3), 0);
        EXPECT_EQ(run([&] { return tarvish_logLevelIsEnabled(level); }), 0) << level;
        EXPECT_TRUE(matchesLines(output, assertLine)) << level;
    }
}

struct DumpCase {
    const char *name;
    std::uint16_t size;
    std::string expected;
};

TEST_F(Diagnostics, HexDumpRowsOfSixteen)
{
    std::uint8_t bytes[40];
    for (int i = 0; i < 40; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    // Rows are built with the shared hex helper; the literal one-byte case pins the format of a
    // group, two digits and a trailing space.
    const auto rowOf = [&](int first, int count) { return test::hex(bytes + first, count); };
    const DumpCase cases[] = {
        {"empty", 0, "size:0\n\n"},
        {"one", 1, "size:1\n\n00 \n"},
        {"full row", 16, "size:16\n\n" + rowOf(0, 16) + "\n"},
        {"row and one", 17, "size:17\n\n" + rowOf(0, 16) + "\n" + rowOf(16, 1) + "\n"},
        {"three rows", 40, "size:40\n\n" + rowOf(0, 16) + "\n" + rowOf(16, 16) + "\n" + rowOf(32, 8) + "\n"},
    };
    for (const auto &c : cases) {
        run([&] { UDumpData(bytes, c.size); return 0; });
        EXPECT_EQ(output, c.expected) << c.name;
    }
}

TEST_F(Diagnostics, HexDumpPrintsBytesAsUnsignedLowercase)
{
    // 0xAB, 0xFF and 0x80 have the top bit set, so a signed char would be widened and print as
    // ffffffab and the like.
    const std::uint8_t bytes[] = {0x01, 0xAB, 0x10, 0x0A, 0xFF, 0x80};
    run([&] { UDumpData(bytes, sizeof bytes); return 0; });
    EXPECT_EQ(output, "size:6\n\n01 ab 10 0a ff 80 \n");
}

TEST_F(Diagnostics, HexDumpOfLargestSizeEnds)
{
    // 65535 is the largest 16-bit size: a 16-bit row offset stepping by 16 would wrap from 65520
    // to 0 and never finish. Static storage is zeroed and spares the stack.
    static std::uint8_t bytes[65535];
    bytes[65534] = 0x5a;
    run([&] { UDumpData(bytes, 65535); return 0; });
    // The header is 12 characters long and each byte takes 3, so with 4096 newlines the output is
    // 12 + 196605 + 4096 = 200713 characters.
    EXPECT_EQ(output.rfind("size:65535\n\n", 0), 0u);
    // 4096 rows; the last holds 15 groups.
    EXPECT_EQ(output.size(), 12 + 65535 * 3 + 4096 + 0u);
    EXPECT_EQ(output.substr(output.size() - 4), "5a \n");
}

} // namespace
