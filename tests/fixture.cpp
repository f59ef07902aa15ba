/*
 * Runs one test per process against a scripted driver and gives the tests their text tools. Setup
 * attaches the driver, a StdoutCapture diverts descriptor 1 into a temporary file while a call
 * runs, and take() restores it and returns the text. That text is then compared with lines built
 * by errorLine(), whose line number is left open as '#' for matchesLines(). What the driver
 * received is compared as hex with a Wire record.
 */
#include "fixture.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

namespace {

// The channel opens once per process, so every test needs a process of its
// own, as ctest gives it. A direct run picks one test with --gtest_filter.
class OneTestPerProcess : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Counts the tests left after filtering. Leaving from here, before the first test starts,
        // keeps a second test from inheriting an opened channel.
        const int selected = ::testing::UnitTest::GetInstance()->test_to_run_count();
        if (selected <= 1)
            return;
        std::fprintf(stderr,
                     "%d tests selected, but these tests run one per process: run them through ctest, "
                     "or pick one with --gtest_filter=Suite.Name\n",
                     selected);
        std::exit(2);
    }
};

// Registered during static initialization, before the tests run. GoogleTest owns the environment
// and deletes it, so the pointer is not freed here.
[[maybe_unused]] const auto *const oneTestPerProcess =
    ::testing::AddGlobalTestEnvironment(new OneTestPerProcess);

} // namespace

void DriverTest::SetUp()
{
    // A run with standard input closed would hand descriptor 0 to the first
    // open; only the test that closes it on purpose may see that.
    if (fcntl(STDIN_FILENO, F_GETFD) < 0)
        open("/dev/null", O_RDONLY);
    preload::device().attach(&driver);
}

std::string hex(const std::uint8_t *p, std::size_t n)
{
    std::string s;
    // Two digits, a space and the terminating null.
    char group[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(group, sizeof group, "%02x ", p[i]);
        s += group;
    }
    return s;
}

::testing::AssertionResult sameBuffer(const Bytes &actual, const Bytes &expected)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure()
               << "buffer of " << actual.size() << " bytes, expected " << expected.size();
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "buffer byte " << i << " is " << int(actual[i])
                                                 << ", expected " << int(expected[i]);
    return ::testing::AssertionSuccess();
}

void place(Bytes &buffer, std::size_t at, const Bytes &value)
{
    // `buffer` must already hold at least at + value.size() bytes, since nothing here makes it
    // grow.
    std::memcpy(&buffer[at], value.data(), value.size());
}

NoAccessPage::NoAccessPage()
    : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
      page_(mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
{
    // Turned into null, so that get() can be tested and the destructor has nothing to unmap.
    if (page_ == MAP_FAILED)
        page_ = nullptr;
}

NoAccessPage::~NoAccessPage()
{
    if (page_)
        munmap(page_, size_);
}

::testing::AssertionResult matchesLines(const std::string &actual, const std::string &expected)
{
    std::size_t a = 0;
    bool same = true;
    for (std::size_t e = 0; same && e < expected.size(); ++e) {
        // One '#' takes the whole run of digits and needs at least one: "f, #: x" matches "f, 120:
        // x" but not "f, : x".
        if (expected[e] == '#') {
            std::size_t start = a;
            while (a < actual.size() && std::isdigit(static_cast<unsigned char>(actual[a])))
                ++a;
            same = a > start;
        } else {
            same = a < actual.size() && actual[a++] == expected[e];
        }
    }
    // Text left over in `actual` is a mismatch too, so an extra line printed is caught.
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

std::string openFailureLine(const std::string &text)
{
    return errorLine("EponStatckCtlInit", "/dev/epon_stack_shell: " + text);
}

std::string closedChannelText(unsigned long cmd)
{
    // The text comes from a real ioctl on descriptor -1, not from a fixed EBADF, so it follows
    // what the platform answers for this command.
    EponStackParam record{};
    ::ioctl(-1, cmd, &record);
    return std::strerror(errno);
}

int reportedLine(const std::string &output, const std::string &who)
{
    const std::string lead = who + ", ";
    std::size_t at = output.find(lead);
    if (at == std::string::npos)
        return -1;
    at += lead.size();
    int line = -1;
    // Stays -1 when no digit follows the name; for "12" it goes 1, then 12.
    for (; at < output.size() && std::isdigit(static_cast<unsigned char>(output[at])); ++at)
        line = (line < 0 ? 0 : 10 * line) + (output[at] - '0');
    return line;
}

#ifndef TARVISH_TEST_TMPDIR
#error "TARVISH_TEST_TMPDIR: the build tree's directory for the tests' temporary files"
#endif

// An unnamed file under the build tree, gone when closed.
static std::FILE *temporaryFile()
{
    mkdir(TARVISH_TEST_TMPDIR, 0755);
    std::string path = TARVISH_TEST_TMPDIR "/capture.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return nullptr;
    // The name goes at once while the open descriptor keeps the file, so even a test that crashes
    // leaves nothing behind.
    unlink(path.c_str());
    return fdopen(fd, "w+");
}

StdoutCapture::StdoutCapture()
{
    // Earlier text must go to the real standard output, not into the capture.
    std::fflush(stdout);
    file_ = temporaryFile();
    if (!file_) {
        ADD_FAILURE() << "no temporary file under " TARVISH_TEST_TMPDIR ": " << std::strerror(errno);
        return;
    }
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
}

std::string StdoutCapture::take()
{
    std::string text;
    // Also the case of a second call, which makes the destructor harmless after an explicit
    // take().
    if (!file_)
        return text;
    // Must come before dup2(), while descriptor 1 is still the file; buffered text would otherwise
    // miss the capture.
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
    // Restores standard output when a test returns early without calling take().
    take();
}

void expectSent(const fake::Call &call, unsigned long cmd, const Wire &wire, const void *address)
{
    EXPECT_EQ(call.cmd, cmd);
    EXPECT_EQ(hex(call.record.data(), 14), hex(wire.record().data(), 14)) << "record bytes 0..13";
    if constexpr (sizeof(void *) > 4) {
        // With `address` left null, the wide address is expected to be 0.
        EXPECT_EQ(call.reserved[0] | call.reserved[1], 0) << "wide request bytes 14..15";
        EXPECT_EQ(call.wideAddress, reinterpret_cast<std::uintptr_t>(address))
            << "wide request bytes 16..23";
    }
}

bool checksTargetBytes()
{
    if constexpr (!bigEndian)
        ::testing::Test::RecordProperty("target_bytes", "not checked on a little-endian host");
    return bigEndian;
}

void expectTargetBytes(const fake::Call &call, std::initializer_list<std::uint8_t> bytes)
{
    if (checksTargetBytes()) {
        ASSERT_EQ(bytes.size(), 14u);
        EXPECT_EQ(hex(call.record.data(), 14), hex(std::data(bytes), 14)) << "target bytes";
    }
}

} // namespace test
