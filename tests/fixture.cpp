#include "fixture.hpp"

#include <cctype>
#include <cstdio>
#include <unistd.h>

namespace test {

std::string hex(const std::uint8_t *p, std::size_t n)
{
    std::string s;
    char group[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(group, sizeof group, "%02x ", p[i]);
        s += group;
    }
    return s;
}

::testing::AssertionResult matchesLines(const std::string &actual, const std::string &expected)
{
    std::size_t a = 0;
    bool same = true;
    for (std::size_t e = 0; same && e < expected.size(); ++e) {
        if (expected[e] == '#') {
            std::size_t start = a;
            while (a < actual.size() && std::isdigit(static_cast<unsigned char>(actual[a])))
                ++a;
            same = a > start;
        } else {
            same = a < actual.size() && actual[a++] == expected[e];
        }
    }
    if (same && a == actual.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "printed  " << ::testing::PrintToString(actual)
                                         << "\nexpected " << ::testing::PrintToString(expected)
                                         << " (# = a line number)";
}

std::string errorLine(const std::string &who, const std::string &text)
{
    return "\033[0;37;40m[ERROR tarvish] " + who + ", #: " + text + "\033[0m\n";
}

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
}

std::string StdoutCapture::take()
{
    std::string text;
    if (!file_)
        return text;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file_);
    file_ = nullptr;
    return text;
}

StdoutCapture::~StdoutCapture()
{
    take();
}

void expectSent(const fake::Call &call, unsigned long cmd, const Wire &wire, const void *address)
{
    EXPECT_EQ(call.cmd, cmd);
    EXPECT_EQ(hex(call.record.data(), 14), hex(wire.record().data(), 14)) << "record bytes 0..13";
    if constexpr (sizeof(void *) > 4) {
        EXPECT_EQ(call.reserved[0] | call.reserved[1], 0) << "wide request bytes 14..15";
        EXPECT_EQ(call.wideAddress, reinterpret_cast<std::uintptr_t>(address))
            << "wide request bytes 16..23";
    }
}

void expectTargetBytes(const fake::Call &call, std::initializer_list<std::uint8_t> bytes)
{
    if constexpr (bigEndian) {
        ASSERT_EQ(bytes.size(), 14u);
        EXPECT_EQ(hex(call.record.data(), 14), hex(std::data(bytes), 14)) << "target bytes";
    }
}

} // namespace test
