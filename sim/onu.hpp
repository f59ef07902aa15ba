// The simulated ONU: plain data per family, and one handler per command.
#ifndef TARVISH_SIM_ONU_HPP
#define TARVISH_SIM_ONU_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "commands.hpp"

namespace sim {

inline constexpr std::size_t linkCount = 8;
inline constexpr std::size_t shaperMax = 16;
inline constexpr std::uint32_t registerFirst = 0x1000;
inline constexpr std::uint32_t registerEnd = 0x2000; // one past the last byte
inline constexpr std::uint16_t noLlid = 0xFFFF;      // what a deregistered link answers

// MPCP states as EPON_CMD_MPCP_STATUS answers them.
enum Mpcp : std::uint8_t { mpcpDeregistered = 0, mpcpRegistering = 1, mpcpRegistered = 2 };

struct Link {
    std::uint16_t llid = noLlid;
    bool registered = false; // as the OLT left it; the transmitter may hide it
    bool operator==(const Link &) const = default;
};

struct Settings {
    std::map<std::uint8_t, std::uint8_t> debug; // module -> level; absent: 0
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
    std::map<std::uint16_t, std::uint8_t> alarmStates;                // absent: 0
    std::map<std::uint16_t, std::array<std::uint32_t, 2>> thresholds; // absent: 0, 0
    std::uint32_t period = 0;                                         // 0: disabled
    std::map<std::uint16_t, std::uint64_t> counters; // selector << 8 | id; absent: 0
    bool operator==(const Ctc &) const = default;
};

struct Queues {
    std::array<std::uint8_t, linkCount> value{};
    std::array<std::array<std::uint8_t, queueTableSize>, linkCount> table{};
    std::map<std::uint8_t, std::vector<std::uint16_t>> burst; // selector -> capacities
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
    std::map<std::uint8_t, std::uint8_t> inUse; // selector -> key index; absent: 0
    bool operator==(const Keys &) const = default;
};

struct Onu {
    std::array<Link, linkCount> links{};
    std::array<std::uint8_t, persBlockSize> pers{};
    Settings settings;
    std::map<std::uint32_t, std::uint32_t> registers; // absent: 0
    std::array<std::vector<std::uint64_t>, 3> stats;  // by kind 1..3, one value per counter
    Ctc ctc;
    Queues queues;
    std::map<std::uint8_t, Shaper> shapers; // id 1..16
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
