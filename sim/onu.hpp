// The simulated ONU: plain data per family, and one handler per command.
#ifndef TARVISH_SIM_ONU_HPP
#define TARVISH_SIM_ONU_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands.hpp"

namespace sim {

// The model reads and writes every record through the command table.
using namespace protocol;

inline constexpr std::size_t linkCount = 8;
inline constexpr std::size_t shaperMax = 16;
inline constexpr std::uint32_t registerFirst = 0x1000;
inline constexpr std::uint32_t registerEnd = 0x2000; // one past the last byte
inline constexpr std::uint16_t noLlid = 0xFFFF;      // what a deregistered link answers

// Values by numeric id, absent ids reading as the model's default: an open
// addressing table, as a batch of 99 entries looks up every one of them and
// a search tree would cost more than the rest of the exchange. Iteration is
// in no order; sorted() gives the key order that the state file keeps.
template <class K, class V>
class IdMap {
public:
    using value_type = std::pair<K, V>;

private:
    struct Slot {
        bool used = false;
        value_type item{};
    };

public:
    IdMap() = default;
    IdMap(std::initializer_list<value_type> items)
    {
        for (const value_type &item : items)
            (*this)[item.first] = item.second;
    }

    template <bool Const>
    class Iterator {
        using Slots = std::conditional_t<Const, const std::vector<Slot>, std::vector<Slot>>;
        using Item = std::conditional_t<Const, const value_type, value_type>;

    public:
        Iterator(Slots *slots, std::size_t at) : slots_(slots), at_(at) { skip(); }
        Item &operator*() const { return (*slots_)[at_].item; }
        Item *operator->() const { return &(*slots_)[at_].item; }
        Iterator &operator++()
        {
            ++at_;
            skip();
            return *this;
        }
        bool operator==(const Iterator &other) const { return at_ == other.at_; }

    private:
        void skip()
        {
            while (at_ < slots_->size() && !(*slots_)[at_].used)
                ++at_;
        }
        Slots *slots_;
        std::size_t at_;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    iterator begin() { return {&slots_, 0}; }
    iterator end() { return {&slots_, slots_.size()}; }
    const_iterator begin() const { return {&slots_, 0}; }
    const_iterator end() const { return {&slots_, slots_.size()}; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator find(K key) { return {&slots_, indexOf(lookup(key))}; }
    const_iterator find(K key) const { return {&slots_, indexOf(lookup(key))}; }
    std::size_t count(K key) const { return lookup(key) != nullptr; }

    // The value of `key`, or `absent` when it has none.
    V get(K key, V absent = V{}) const
    {
        const Slot *s = lookup(key);
        return s ? s->item.second : absent;
    }

    V &operator[](K key)
    {
        if (2 * size_ >= mask_)
            grow();
        std::size_t at = home(key);
        for (; slots_[at].used; at = next(at))
            if (slots_[at].item.first == key)
                return slots_[at].item.second;
        slots_[at] = {true, {key, V{}}};
        ++size_;
        return slots_[at].item.second;
    }

    std::size_t erase(K key)
    {
        const Slot *found = lookup(key);
        if (!found)
            return 0;
        std::size_t hole = indexOf(found);
        // Backward shift: every entry after the hole whose probe passes
        // over it moves into it, so that lookups never stop short.
        for (std::size_t at = next(hole); slots_[at].used; at = next(at)) {
            const std::size_t want = home(slots_[at].item.first);
            const bool passes = hole < at ? want <= hole || want > at : want <= hole && want > at;
            if (passes) {
                slots_[hole] = std::move(slots_[at]);
                hole = at;
            }
        }
        slots_[hole] = Slot{};
        --size_;
        return 1;
    }

    void clear()
    {
        slots_.clear();
        size_ = mask_ = 0;
    }

    // The entries in key order.
    std::vector<const value_type *> sorted() const
    {
        std::vector<const value_type *> out;
        out.reserve(size_);
        for (const value_type &item : *this)
            out.push_back(&item);
        std::sort(out.begin(), out.end(), [](const value_type *a, const value_type *b) { return a->first < b->first; });
        return out;
    }

    friend bool operator==(const IdMap &a, const IdMap &b)
    {
        if (a.size_ != b.size_)
            return false;
        for (const value_type &item : a) {
            const Slot *s = b.lookup(item.first);
            if (!s || !(s->item.second == item.second))
                return false;
        }
        return true;
    }

private:
    // Fibonacci hashing: ids in a row, and register addresses that step by
    // 4, spread over the whole table.
    std::size_t home(K key) const
    {
        const std::uint64_t product = static_cast<std::uint32_t>(static_cast<std::uint32_t>(key) * 0x9E3779B1u);
        return static_cast<std::size_t>(product >> shift_); // 64 bits: an empty table's shift of 32 is defined
    }
    std::size_t next(std::size_t at) const { return (at + 1) & mask_; }

    // The slot holding `key`, or null.
    const Slot *lookup(K key) const
    {
        if (size_ == 0)
            return nullptr;
        const Slot *slots = slots_.data();
        for (std::size_t at = home(key); slots[at].used; at = next(at))
            if (slots[at].item.first == key)
                return &slots[at];
        return nullptr;
    }
    std::size_t indexOf(const Slot *s) const
    {
        return s ? static_cast<std::size_t>(s - slots_.data()) : slots_.size();
    }

    // Never more than half full: probes stay short.
    void grow()
    {
        std::vector<Slot> old = std::move(slots_);
        const std::size_t capacity = old.empty() ? 16 : 2 * old.size();
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 32;
        for (std::size_t c = capacity; c > 1; c /= 2)
            --shift_;
        for (Slot &s : old)
            if (s.used) {
                std::size_t at = home(s.item.first);
                while (slots_[at].used)
                    at = next(at);
                slots_[at] = std::move(s);
            }
    }

    std::vector<Slot> slots_; // a power of two in size, or empty
    std::size_t size_ = 0;
    std::size_t mask_ = 0; // slots_.size() - 1, or 0
    unsigned shift_ = 32;
};

// MPCP states as EPON_CMD_MPCP_STATUS answers them.
enum Mpcp : std::uint8_t { mpcpDeregistered = 0, mpcpRegistering = 1, mpcpRegistered = 2 };

struct Link {
    std::uint16_t llid = noLlid;
    bool registered = false; // as the OLT left it; the transmitter may hide it
    bool operator==(const Link &) const = default;
};

struct Settings {
    IdMap<std::uint8_t, std::uint8_t> debug; // module -> level; absent: 0
    std::uint8_t report = 0;
    std::uint8_t linkNum = 1;
    std::array<std::array<std::uint8_t, 2>, linkCount> fec{}; // upstream, downstream
    std::uint16_t protectSwitch = 0;
    std::uint8_t holdover8 = 0;
    std::uint16_t holdover16 = 0;
    std::array<std::uint16_t, 2> losCheckTime{};
    std::array<std::uint8_t, 2> l2PonState{};
    bool operator==(const Settings &) const = default;
};

struct Ctc {
    IdMap<std::uint16_t, std::uint8_t> alarmStates;                // absent: 0
    IdMap<std::uint16_t, std::array<std::uint32_t, 2>> thresholds; // absent: 0, 0
    std::uint32_t period = 0;                                      // 0: disabled
    IdMap<std::uint16_t, std::uint64_t> counters; // selector << 8 | id; absent: 0
    bool operator==(const Ctc &) const = default;
};

struct Queues {
    std::array<std::uint8_t, linkCount> value{};
    std::array<std::array<std::uint8_t, queueTableSize>, linkCount> table{};
    IdMap<std::uint8_t, std::vector<std::uint16_t>> burst; // selector -> capacities
    bool operator==(const Queues &) const = default;
};

struct Shaper {
    std::uint32_t first = 0, second = 0;
    std::uint16_t third = 0;
    bool operator==(const Shaper &) const = default;
};

struct Transmitter {
    std::uint16_t power = 0;
    std::uint8_t laser = 1;   // 0: off
    std::uint8_t silence = 0; // non-zero: silenced
    bool operator==(const Transmitter &) const = default;
    bool transmitting() const { return laser != 0 && silence == 0; }
};

struct Keys {
    std::uint8_t modeFirst = 0, modeSecond = 0;
    std::uint16_t modeThird = 0;
    IdMap<std::uint8_t, std::uint8_t> inUse; // selector -> key index; absent: 0
    bool operator==(const Keys &) const = default;
};

struct Onu {
    std::array<Link, linkCount> links{};
    std::array<std::uint8_t, persBlockSize> pers{};
    Settings settings;
    IdMap<std::uint32_t, std::uint32_t> registers;   // absent: 0
    std::array<std::vector<std::uint64_t>, 3> stats; // by kind 1..3, one value per counter
    Ctc ctc;
    Queues queues;
    IdMap<std::uint8_t, Shaper> shapers; // id 1..16
    Transmitter tx;
    Keys keys;
    std::int32_t pid = 0;

    bool operator==(const Onu &) const = default;
};

// The ONU as it leaves the factory.
Onu defaults();
std::array<std::uint8_t, persBlockSize> defaultPers();

// One exchange as a handler sees it: the record copied in, and the buffer
// the record addresses reached through guarded copies.
class Request {
public:
    Request(const Command &cmd, std::uint8_t *record, std::uintptr_t address)
        : cmd_(cmd), layout_(layoutOf(cmd, record)), record_(record), address_(address)
    {
    }

    const Command &command() const { return cmd_; }
    const Layout &layout() const { return layout_; }
    std::uint8_t op() const { return record_[1]; }
    std::uint8_t byte(std::size_t at) const { return record_[at]; }
    std::uint32_t get(const Field &f) const { return getField(record_, f); }
    void put(const Field &f, std::uint32_t v) { putField(record_, f, v); }
    std::uint8_t *record() { return record_; }
    const std::uint8_t *record() const { return record_; }

    // The caller's buffer; both throw Fault(EFAULT) on a null or bad address.
    void read(std::size_t offset, void *to, std::size_t n) const;
    void write(std::size_t offset, const void *from, std::size_t n) const;

    bool changed = false; // the handler changed the ONU

private:
    const Command &cmd_;
    const Layout &layout_;
    std::uint8_t *record_;
    std::uintptr_t address_;
};

// The ioctl fails with this errno.
struct Fault {
    int error;
};

// Carry out one request on `onu`: the result byte. Op bytes and counts are
// checked here, before any handler runs.
std::uint8_t handle(Onu &onu, Request &req);

// Effective link state, with the transmitter taken into account.
bool registered(const Onu &onu, std::size_t link);

} // namespace sim

#endif
