// Byte-exact areas: the command record and the packing buffers.
#ifndef TARVISH_RECORD_HPP
#define TARVISH_RECORD_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarvish.h"

// Internal linkage throughout: nothing here may become a global name, in
// the shared library or in the static archive.
namespace tarvish {
namespace {

// Fixed-size bytes, zeroed at birth. Fields lie at any byte position and in
// host byte order; byte copies keep every access free of alignment faults.
template <std::size_t Size>
class Bytes {
public:
    static constexpr std::size_t size = Size;

    void put8(std::size_t at, std::uint8_t v) { b_[at] = v; }
    void put16(std::size_t at, std::uint16_t v) { store(at, v); }
    void put32(std::size_t at, std::uint32_t v) { store(at, v); }
    void putBytes(std::size_t at, const void *from, std::size_t n) { std::memcpy(b_ + at, from, n); }

    std::uint8_t get8(std::size_t at) const { return b_[at]; }
    std::uint16_t get16(std::size_t at) const { return load<std::uint16_t>(at); }
    std::uint32_t get32(std::size_t at) const { return load<std::uint32_t>(at); }
    void getBytes(std::size_t at, void *to, std::size_t n) const { std::memcpy(to, b_ + at, n); }

    std::uint8_t *data() { return b_; }

protected:
    // Pointer arithmetic, not a subscript: identical instances for different
    // sizes get folded, and GCC then checks one size's subscripts against another's.
    template <class T>
    void store(std::size_t at, T v) { std::memcpy(b_ + at, &v, sizeof v); }
    template <class T>
    T load(std::size_t at) const
    {
        T v;
        std::memcpy(&v, b_ + at, sizeof v);
        return v;
    }

private:
    // A plain array: GCC clears a std::array member with `rep stosq`, which
    // costs more than the whole packing of a small record.
    alignas(8) std::uint8_t b_[Size]{};
};

#if UINTPTR_MAX > 0xFFFFFFFFu
inline constexpr bool wideHost = true;
using Request = EponStackWideRequest;
inline constexpr std::size_t wideAddressAt = offsetof(EponStackWideRequest, address);
#else
inline constexpr bool wideHost = false;
using Request = EponStackParam;
inline constexpr std::size_t wideAddressAt = 0;
#endif

// Offsets shared by every command.
inline constexpr std::size_t resultAt = 0;
inline constexpr std::size_t opAt = 1;

// The command record as the ioctl takes it: bytes 0..13 are the record; a
// wide host appends the full buffer address behind it.
class Record : public Bytes<sizeof(Request)> {
public:
    explicit Record(std::uint8_t op) { put8(opAt, op); }

    // A 32-bit address field; the low half of the address on a wide host.
    void putAddress(std::size_t at, const void *p)
    {
        auto address = reinterpret_cast<std::uintptr_t>(p);
        put32(at, static_cast<std::uint32_t>(address));
        if constexpr (wideHost)
            store(wideAddressAt, static_cast<std::uint64_t>(address));
    }

    std::uint8_t result() const { return get8(resultAt); }
    void *request() { return data(); }
};

static_assert(sizeof(EponStackParam) == 14);

// A packing buffer: up to 99 entries of `Entry` bytes back to back, with room
// for 100 as the driver expects.
template <std::size_t Entry>
class Batch : public Bytes<Entry * (TARVISH_BATCH_MAX + 1)> {
public:
    // Byte `at` of entry `i`.
    static constexpr std::size_t field(std::size_t i, std::size_t at) { return i * Entry + at; }
};

// Entries whose bytes 2..5 and 6..9 hold two 32-bit words: the alarm
// thresholds and the CTC counters.
class WordPairs : public Batch<10> {
public:
    void putPair(std::size_t i, std::uint32_t first, std::uint32_t second)
    {
        put32(field(i, 2), first);
        put32(field(i, 6), second);
    }
    void getPair(std::size_t i, std::uint32_t &first, std::uint32_t &second) const
    {
        first = get32(field(i, 2));
        second = get32(field(i, 6));
    }
};

} // namespace
} // namespace tarvish

#endif
