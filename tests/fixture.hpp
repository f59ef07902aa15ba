// Shared test fixture: the scripted driver attached, standard output
// captured, and the expected record built field by field in host order.
#ifndef TARVISH_TESTS_FIXTURE_HPP
#define TARVISH_TESTS_FIXTURE_HPP

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "device.hpp"
#include "fake/scripted.hpp"
#include "tarvish.h"

namespace test {

#if defined(__cpp_lib_endian)
inline constexpr bool bigEndian = std::endian::native == std::endian::big;
#else
inline constexpr bool bigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
#endif
inline constexpr int einval = -22;

using fake::Answer;
using fake::Bytes;
using Record = std::array<std::uint8_t, 14>;

// A record as the driver should receive it; multi-byte fields in host order.
class Wire {
public:
    explicit Wire(std::uint8_t op) { r_[1] = op; }
    Wire &u8(std::size_t at, std::uint8_t v) { r_[at] = v; return *this; }
    Wire &u16(std::size_t at, std::uint16_t v) { return put(at, v); }
    Wire &u32(std::size_t at, std::uint32_t v) { return put(at, v); }
    // The 32-bit address field: the low half of the address on a wide host.
    Wire &address(std::size_t at, const void *p)
    {
        return u32(at, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)));
    }
    const Record &record() const { return r_; }

private:
    template <class T>
    Wire &put(std::size_t at, T v)
    {
        std::memcpy(&r_[at], &v, sizeof v);
        return *this;
    }
    Record r_{};
};

// Host-order bytes of a value, as the driver would write them.
template <class T>
Bytes bytesOf(T v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Bytes as lowercase hex pairs, each followed by a space.
std::string hex(const std::uint8_t *p, std::size_t n);
template <class Bytes>
std::string hex(const Bytes &bytes)
{
    return hex(std::data(bytes), std::size(bytes));
}

// Equal buffers, or the first byte at which they differ.
::testing::AssertionResult sameBuffer(const Bytes &actual, const Bytes &expected);

// `value`'s bytes copied into `buffer` from `at` on.
void place(Bytes &buffer, std::size_t at, const Bytes &value);

// Byte i of a 32-bit address as the big-endian target lays it out.
inline std::uint8_t addressByte(const void *p, int i)
{
    return static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(p) >> (24 - 8 * i));
}

// An object's bytes as they lie in memory, so caller memory can be compared
// byte by byte, padding and neighbours included.
template <class T>
std::array<std::uint8_t, sizeof(T)> imageOf(const T &v)
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::array<std::uint8_t, sizeof(T)> i;
    std::memcpy(i.data(), &v, sizeof v);
    return i;
}

// An object's bytes in hex, to compare caller memory with a readable failure.
template <class T>
std::string hexOf(const T &object)
{
    return hex(imageOf(object));
}

// An object whose bytes run 0xA0, 0xA1, ...: distinct and non-zero, so a
// byte zeroed, shifted or written outside its variable shows.
template <class T>
T patterned()
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::array<std::uint8_t, sizeof(T)> i;
    for (std::size_t k = 0; k < i.size(); ++k)
        i[k] = static_cast<std::uint8_t>(0xA0 + k);
    T v;
    std::memcpy(&v, i.data(), sizeof v);
    return v;
}

// A page the process may neither read nor write: any touch ends the test
// with a fault. get() is null where the page could not be mapped.
class NoAccessPage {
public:
    NoAccessPage();
    ~NoAccessPage();
    NoAccessPage(const NoAccessPage &) = delete;
    NoAccessPage &operator=(const NoAccessPage &) = delete;

    template <class T = void>
    T *get() const
    {
        return static_cast<T *>(page_);
    }

private:
    std::size_t size_;
    void *page_;
};

// `expected` with every '#' standing for one decimal line number.
::testing::AssertionResult matchesLines(const std::string &actual, const std::string &expected);

// The standard error line of an operation, its line number left open.
std::string errorLine(const std::string &who, const std::string &text);

// The open-failure line, with the system's text for the failed open.
std::string openFailureLine(const std::string &text);

// What this platform answers for an ioctl of `cmd` on the descriptor a failed
// open leaves (natively a bad descriptor; qemu rejects requests it does not
// know first, and knows some of the command codes).
std::string closedChannelText(unsigned long cmd = EPON_CMD_PID);

// The line number in the first error line of `who` in `output`, or -1.
int reportedLine(const std::string &output, const std::string &who);

// Everything written to standard output between construction and take().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string take();

private:
    int saved_ = -1;
    std::FILE *file_ = nullptr;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { preload::device().attach(nullptr); }

    // Run a call with standard output captured into `output`.
    template <class Fn>
    auto run(Fn &&fn)
    {
        StdoutCapture capture;
        auto result = fn();
        output = capture.take();
        return result;
    }

    const fake::Call &onlyCall() const
    {
        EXPECT_EQ(driver.calls.size(), 1u);
        return driver.calls.back();
    }

    fake::ScriptedDriver driver;
    std::string output;
};

// The record and command of one call, and on a wide host the address
// carried beside it (`address` null where the command carries none).
void expectSent(const fake::Call &call, unsigned long cmd, const Wire &wire,
                const void *address = nullptr);

// On the big-endian target, the literal bytes 0..13 as the driver reads them.
// Elsewhere nothing is checked, and the test records that as a property.
void expectTargetBytes(const fake::Call &call, std::initializer_list<std::uint8_t> bytes);

// True on a big-endian host; elsewhere records that the literal target bytes
// went unchecked, for tests that check other things as well.
bool checksTargetBytes();

} // namespace test

// For a test that checks the literal target bytes and nothing else: skipped,
// not passed, where it would check nothing.
#define SKIP_UNLESS_BIG_ENDIAN()                                                           \
    do {                                                                                   \
        if constexpr (!::test::bigEndian)                                                  \
            GTEST_SKIP() << "the literal target bytes are checked on big-endian hosts only"; \
    } while (0)

#endif
