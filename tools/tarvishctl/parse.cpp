/*
 * Turns command-line words and file contents into checked values, or throws BadInput through one
 * helper, so a refusal reads as the argument's name, a colon and the reason. Number parsing has
 * two stages: a digit reader settles syntax and 64-bit overflow, then the signed and unsigned
 * front ends apply the caller's range. File input goes through a descriptor owner and a loop that
 * reads until full, asking for one byte beyond the limit so that excess shows. No state is kept
 * between calls.
 */
#include "parse.hpp"

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "hex.hpp"

namespace tarvishctl::parse {
namespace {

std::string quoted(std::string_view text)
{
    return "'" + shown(text) + "'";
}

// Being noreturn lets callers such as onOff end with it without a return value.
[[noreturn]] void bad(std::string_view what, const std::string &why)
{
    throw BadInput(std::string(what) + ": " + why);
}

std::string range(std::uint64_t min, std::uint64_t max)
{
    return std::to_string(min) + ".." + std::to_string(max);
}

// Digits only: no sign, blank or suffix; leading zeros stay decimal.
bool digits(std::string_view text, std::uint64_t &out, bool &tooLarge)
{
    int base = 10;
    // from_chars does not take the prefix, so it is cut off here. A bare "0x" is too short for
    // this test and fails below on its x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    // Checked before converting, so that an overlong number with a stray letter is reported as
    // malformed and not as too large.
    for (char c : text) {
        const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
        if (!ok)
            return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    tooLarge = ec == std::errc::result_out_of_range;
    // An overflow still counts as a number; out is then left unwritten, so callers must test
    // tooLarge before using it.
    return tooLarge || (ec == std::errc{} && end == text.data() + text.size());
}

int read(int fd, std::uint8_t *to, std::size_t want, std::size_t &got)
{
    got = 0;
    // A pipe may deliver less than asked, so reading goes on until the buffer is full or the input
    // ends. got below want with a result of 0 means end of input.
    while (got < want) {
        const ssize_t n = ::read(fd, to + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

class Fd {
public:
    explicit Fd(std::string_view path)
    {
        if (path == "-") {
            // Descriptor 0 is borrowed: owned_ stays false and the destructor leaves standard
            // input open.
            fd_ = 0;
            return;
        }
        fd_ = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
        owned_ = true;
    }
    ~Fd()
    {
        if (owned_ && fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
    bool owned_ = false;
};

std::string source(std::string_view path)
{
    return path == "-" ? "standard input" : shown(path);
}

} // namespace

std::uint64_t unsignedIn(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max)
{
    std::uint64_t v = 0;
    bool tooLarge = false;
    if (!digits(text, v, tooLarge))
        bad(what, quoted(text) + " is not a number (decimal, or hexadecimal with 0x)");
    // The text can appear unquoted here, as digits() has already limited it to digits and a
    // prefix.
    if (tooLarge || v < min || v > max)
        bad(what, std::string(text) + " is out of range " + range(min, max));
    return v;
}

std::int64_t signedIn(std::string_view text, std::string_view what, std::int64_t min, std::int64_t max)
{
    const bool negative = !text.empty() && text[0] == '-';
    std::string_view magnitude = negative ? text.substr(1) : text;
    std::uint64_t v = 0;
    bool tooLarge = false;
    if (!digits(magnitude, v, tooLarge))
        bad(what, quoted(text) + " is not a number (decimal, or hexadecimal with 0x, optionally negative)");
    // The largest magnitude allowed on this side of zero. For min -128 the unsigned subtraction
    // wraps to 128, which also works for the lowest 64-bit value, where negating the signed number
    // would overflow.
    const std::uint64_t limit =
        negative ? 0 - static_cast<std::uint64_t>(min) : static_cast<std::uint64_t>(max);
    if (tooLarge || v > limit)
        bad(what, std::string(text) + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
    return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::vector<std::uint8_t> bytes(std::string_view text, std::size_t width, std::string_view what)
{
    std::vector<std::uint8_t> out;
    std::string_view rest = text;
    // With width 2, "0a:ff" yields 0a, drops the colon, yields ff and stops with nothing left.
    // "0a:ff:" leaves a colon over and "0a" stops one byte short; the test after the loop refuses
    // both.
    while (out.size() < width) {
        const int high = rest.size() >= 2 ? protocol::hexValue(rest[0]) : -1;
        const int low = rest.size() >= 2 ? protocol::hexValue(rest[1]) : -1;
        if (high < 0 || low < 0)
            break;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
        rest.remove_prefix(2);
        if (out.size() < width) {
            if (rest.empty() || rest[0] != ':')
                break;
            rest.remove_prefix(1);
        }
    }
    if (out.size() != width || !rest.empty()) {
        std::string form;
        for (std::size_t i = 0; i < width; ++i)
            form += i ? ":xx" : "xx";
        bad(what, quoted(text) + " is not " + std::to_string(width) + " hex bytes as " + form);
    }
    return out;
}

std::string bytesText(const std::uint8_t *data, std::size_t width)
{
    std::string s(protocol::hexSize(width, ':'), '\0');
    s.resize(static_cast<std::size_t>(protocol::hex(s.data(), data, width, ':') - s.data()));
    return s;
}

bool onOff(std::string_view text, std::string_view what)
{
    if (text == "on")
        return true;
    if (text == "off")
        return false;
    bad(what, quoted(text) + " is neither on nor off");
}

std::pair<std::string_view, std::string_view> split(std::string_view text, char sep, std::string_view what,
                                                    std::string_view whole)
{
    // The first separator counts, so "a=b=c" splits into "a" and "b=c". The results are views into
    // text and must not outlive its storage.
    const auto at = text.find(sep);
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size())
        bad(what, quoted(whole.empty() ? text : whole) + " is not of the form " + std::string(what));
    return {text.substr(0, at), text.substr(at + 1)};
}

void batch(std::size_t n, std::size_t min, std::size_t max, std::string_view what)
{
    if (n < min || n > max)
        bad(what, std::to_string(n) + " given, " + (min == max ? std::to_string(min) : range(min, max)) +
                      " expected");
}

void readSecret(std::string_view path, std::uint8_t *to, std::size_t size)
{
    Fd fd(path);
    if (fd.get() < 0)
        bad("key material", "cannot open " + source(path) + ": " + std::strerror(errno));
    if (::isatty(fd.get()))
        bad("key material", source(path) + " is a terminal, which would echo it; give a FILE or a pipe");
    // One byte more than asked tells a long file from an exact one; the
    // spare byte is wiped with the rest.
    std::vector<std::uint8_t> buf(size + 1);
    std::size_t got = 0;
    const int error = read(fd.get(), buf.data(), buf.size(), got);
    // The caller's buffer is written only for an exact length; after a refusal it is untouched.
    if (error == 0 && got == size)
        std::memcpy(to, buf.data(), size);
    // Before the throws below, which would otherwise free the buffer with key bytes still in it.
    wipe(buf.data(), buf.size());
    if (error)
        bad("key material", "cannot read " + source(path) + ": " + std::strerror(error));
    // For 16 bytes the buffer holds 17, so a key file with a trailing newline is refused as "more
    // than 16", and a short one is named by its count.
    if (got != size)
        bad("key material", source(path) + " holds " +
                                (got > size ? "more than " + std::to_string(size) : std::to_string(got)) +
                                " bytes; exactly " + std::to_string(size) + " expected");
}

void wipe(void *data, std::size_t size)
{
    // Unlike a plain memset, this is not optimised away when the memory is about to be freed.
    explicit_bzero(data, size);
}

std::vector<std::uint8_t> readFile(std::string_view path, std::size_t limit)
{
    Fd fd(path);
    if (fd.get() < 0)
        bad("FILE", "cannot open " + source(path) + ": " + std::strerror(errno));
    // The extra byte separates a file of exactly limit bytes, which is accepted, from a longer
    // one. An empty file gives an empty vector.
    std::vector<std::uint8_t> data(limit + 1);
    std::size_t got = 0;
    if (int error = read(fd.get(), data.data(), data.size(), got))
        bad("FILE", "cannot read " + source(path) + ": " + std::strerror(error));
    if (got > limit)
        bad("FILE", source(path) + " is larger than " + std::to_string(limit) + " bytes");
    data.resize(got);
    return data;
}

} // namespace tarvishctl::parse
