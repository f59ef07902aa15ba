// What the fuzz targets share:
// the input read as a stream of values, and how a violation is told.
#ifndef TARVISH_FUZZ_INPUT_HPP
#define TARVISH_FUZZ_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TARVISH_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVISH_FUZZ_ASAN 1
#endif
#endif
#ifdef TARVISH_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fuzz {

// Standard error as the process started with it: libFuzzer's -close_fd_mask
// later points descriptor 2 at /dev/null to quieten the code under test.
inline const int reportFd = ::dup(2);

[[noreturn]] inline void violation(const char *target, const std::string &what)
{
    const std::string line = std::string(target) + " fuzz: " + what + "\n";
    [[maybe_unused]] auto written = ::write(reportFd >= 0 ? reportFd : 2, line.data(), line.size());
    std::abort();
}

// The input as a stream of values; zeros once it runs out.
class Input {
public:
    Input() = default;
    Input(const std::uint8_t *data, std::size_t size) : at_(data), end_(data + size) {}
    void reset(const std::uint8_t *data, std::size_t size)
    {
        at_ = data;
        end_ = data + size;
    }
    bool empty() const { return at_ == end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }
    std::uint8_t u8() { return at_ == end_ ? 0 : *at_++; }
    // Most significant first, read in sequence whatever the compiler.
    std::uint16_t u16()
    {
        const unsigned high = u8();
        return static_cast<std::uint16_t>(high << 8 | u8());
    }
    std::uint32_t u32()
    {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }
    void fill(void *to, std::size_t n)
    {
        auto *p = static_cast<std::uint8_t *>(to);
        for (std::size_t i = 0; i < n; ++i)
            p[i] = u8();
    }

private:
    const std::uint8_t *at_ = nullptr;
    const std::uint8_t *end_ = nullptr;
};

} // namespace fuzz

#endif
