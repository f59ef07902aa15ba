// A run of a caller's elements, passed as the layer's ranges: std::span where
// the standard library has it, elsewhere a pointer and a size of the same use.
#ifndef TARVISH_TESTS_CPP_VIEW_HPP
#define TARVISH_TESTS_CPP_VIEW_HPP

#include <cstddef>
#include <iterator>
#include <type_traits>
#if __has_include(<span>)
#include <span>
#endif

namespace cpp {

#if defined(__cpp_lib_span)
template <class T>
using View = std::span<T>;

// The whole of a fixed-size range, its size in the type.
template <class R>
auto whole(R &range)
{
    return std::span(range);
}
#else
template <class T>
class View {
public:
    constexpr View() noexcept = default;
    constexpr View(T *data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <class R, class = std::enable_if_t<std::is_convertible_v<decltype(std::data(std::declval<R &>())), T *>>>
    constexpr View(R &range) noexcept : View(std::data(range), std::size(range))
    {
    }
    constexpr T *data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }

private:
    T *data_ = nullptr;
    std::size_t size_ = 0;
};

template <class R>
R &whole(R &range)
{
    return range;
}
#endif

// The first `n` elements of `range`, their count known at run time only.
template <class R>
auto first(R &range, std::size_t n)
{
    return View<std::remove_pointer_t<decltype(std::data(range))>>(std::data(range), n);
}

} // namespace cpp

#endif
