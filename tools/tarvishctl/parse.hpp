// Everything the tool reads from its command line and files: numbers, byte
// strings, lists and key material. Widths come from the library's own
// parameter types; anything malformed or out of range is a BadInput.
#ifndef TARVISHCTL_PARSE_HPP
#define TARVISHCTL_PARSE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "printable.hpp"

namespace tarvishctl {

// One line for standard error, exit status 2, nothing sent.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value type of parameter I of the exported function F (through one pointer).
template <class F>
struct ParamsOf;
template <class R, class... A>
struct ParamsOf<R (*)(A...)> {
    using Tuple = std::tuple<A...>;
};
template <auto F, std::size_t I>
using Param =
    std::remove_cv_t<std::remove_pointer_t<std::tuple_element_t<I, typename ParamsOf<decltype(F)>::Tuple>>>;

namespace parse {

// TEXT as a message may show it: control bytes as \xNN, so one line stays one line.
using protocol::shown;

// Decimal or 0x/0X hexadecimal digits, nothing else, within min..max.
std::uint64_t unsignedIn(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max);
// As unsignedIn with an optional leading minus sign.
std::int64_t signedIn(std::string_view text, std::string_view what, std::int64_t min, std::int64_t max);

template <class T>
T unsignedOf(std::string_view text, std::string_view what)
{
    static_assert(std::is_unsigned_v<T>);
    return static_cast<T>(unsignedIn(text, what, 0, std::numeric_limits<T>::max()));
}

template <class T>
T signedOf(std::string_view text, std::string_view what)
{
    static_assert(std::is_signed_v<T>);
    return static_cast<T>(signedIn(text, what, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// Exactly `width` colon-separated hex byte pairs, either case (a MAC for six).
std::vector<std::uint8_t> bytes(std::string_view text, std::size_t width, std::string_view what);
// Lower case, colon-separated.
std::string bytesText(const std::uint8_t *data, std::size_t width);

bool onOff(std::string_view text, std::string_view what);

// "LEFT<sep>RIGHT", both parts non-empty; a refusal quotes `whole`, the
// argument `text` came from (text itself by default).
std::pair<std::string_view, std::string_view> split(std::string_view text, char sep, std::string_view what,
                                                    std::string_view whole = {});

// A batch of n items must hold min..max of them.
void batch(std::size_t n, std::size_t min, std::size_t max, std::string_view what);

// Key material: exactly N bytes from `path`, "-" meaning standard input.
// Never from a terminal, where it would be echoed.
template <std::size_t N>
struct Secret {
    std::array<std::uint8_t, N> bytes{};
    ~Secret();
};
void readSecret(std::string_view path, std::uint8_t *to, std::size_t size);
void wipe(void *data, std::size_t size);
template <std::size_t N>
Secret<N>::~Secret()
{
    wipe(bytes.data(), bytes.size());
}

// A whole file of at most `limit` bytes.
std::vector<std::uint8_t> readFile(std::string_view path, std::size_t limit);

} // namespace parse
} // namespace tarvishctl

#endif
