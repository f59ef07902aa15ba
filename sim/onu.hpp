// The simulated ONU: plain data per family, and one handler per command.
// Every fact a driver decides (sizes of its tables, statistics layouts,
// status values, refusal codes) comes from the driver profile it is built on.
#ifndef TARVISH_SIM_ONU_HPP
#define TARVISH_SIM_ONU_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace profile {
struct Profile;    // profile.hpp
struct Capacities;
} // namespace profile

namespace sim {

// The model reads and writes every record through the command table.
using namespace protocol;

inline constexpr std::uint16_t noLlid = 0xFFFF; // what a deregistered link answers

struct Link {
    std::uint16_t llid = noLlid;
    bool registered = false; // as the OLT left it; the transmitter may hide it
    bool operator==(const Link &) const = default;
};

struct Fec {
    std::uint8_t upstream = 0, downstream = 0;
    bool operator==(const Fec &) const = default;
};

struct Holdover {
    std::uint8_t value8 = 0;
    std::uint16_t value16 = 0;
    bool operator==(const Holdover &) const = default;
};

struct LosCheckTime {
    std::uint16_t first = 0, second = 0;
    bool operator==(const LosCheckTime &) const = default;
};

struct L2PonState {
    std::uint8_t byte0 = 0, byte1 = 0;
    bool operator==(const L2PonState &) const = default;
};

struct Settings {
    std::map<std::uint8_t, std::uint8_t> debug; // module -> level; absent: 0
    std::uint8_t report = 0;
    std::uint8_t linkNum = 1;
    std::vector<Fec> fec; // per link
    std::uint16_t protectSwitch = 0;
    Holdover holdover;
    LosCheckTime losCheckTime;
    L2PonState l2PonState;
    bool operator==(const Settings &) const = default;
};

struct Threshold {
    std::uint32_t first = 0, second = 0;
    bool operator==(const Threshold &) const = default;
};

struct Ctc {
    std::map<std::uint16_t, std::uint8_t> alarmStates;  // absent: 0
    std::map<std::uint16_t, Threshold> thresholds;      // absent: 0, 0
    std::uint32_t period = 0;                           // 0: disabled
    std::map<std::uint8_t, std::map<std::uint8_t, std::uint64_t>> counters; // selector -> id; absent: 0
    bool operator==(const Ctc &) const = default;
};

struct QueueLink {
    std::uint8_t value = 0;
    std::vector<std::uint8_t> table; // the profile's queue table size
    bool operator==(const QueueLink &) const = default;
};

struct Queues {
    std::vector<QueueLink> links;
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

struct KeyMode {
    std::uint8_t first = 0, second = 0;
    std::uint16_t third = 0;
    bool operator==(const KeyMode &) const = default;
};

struct Keys {
    KeyMode mode;
    std::map<std::uint8_t, std::uint8_t> inUse; // selector -> key index; absent: 0
    bool operator==(const Keys &) const = default;
};

using Pers = std::array<std::uint8_t, persBlockSize>;

// Statistics by kind 1..3, one value per counter in the profile's order;
// empty for a kind the profile does not serve.
struct Counters {
    std::array<std::vector<std::uint64_t>, 3> byKind;
    bool operator==(const Counters &) const = default;
};

struct Onu {
    std::vector<Link> links; // the profile's links
    Pers pers{};
    Settings settings;
    std::map<std::uint32_t, std::uint32_t> registers; // absent: 0
    Counters stats;
    Ctc ctc;
    Queues queues;
    std::map<std::uint8_t, Shaper> shapers; // ids 1..the profile's shapers
    Transmitter tx;
    Keys keys;
    std::int32_t pid = 0;

    bool operator==(const Onu &) const = default;
};

// The ONU as it leaves the factory, with the tables `p` sizes.
Onu defaults(const profile::Profile &p);
Pers defaultPers();

// The simulator's own profile (sim/profile.json, built in).
const profile::Profile &builtinProfile();

// Whether the model can be built on `p`: false, with one line in `why`
// naming what is missing (a capacity, an MPCP status, a refusal code that a
// command can come to give).
bool checkProfile(const profile::Profile &p, std::string &why);

// The profile at `path` (empty: the built-in one) into `out`, checked; false
// with one line in `why` when it cannot be read or served.
bool loadProfile(const std::string &path, profile::Profile &out, std::string &why);

// The register file's addresses: first, first + step, ... below end (the
// reader checks that first and end - first are multiples of the step).
bool registerAddress(const profile::Capacities &c, std::uint64_t address);
std::uint32_t lastRegister(const profile::Capacities &c);

// One exchange as a handler sees it: the record copied in, and the buffer
// the record addresses reached through guarded copies.
class Request {
public:
    // `recordAt`: where the caller keeps the record, if in its memory.
    Request(const Command &cmd, std::uint8_t *record, std::uintptr_t address, std::uintptr_t recordAt = 0)
        : cmd_(cmd), layout_(layoutOf(cmd, record)), record_(record), address_(address), recordAt_(recordAt)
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
    // The buffer's answers and the record, answered 0, in one copy: a
    // handler may then change the ONU, as nothing is left to fail.
    void answer(const void *from, std::size_t n);

    bool changed = false;  // the handler changed the ONU
    bool answered = false; // answer() wrote the record

private:
    const Command &cmd_;
    const Layout &layout_;
    std::uint8_t *record_;
    std::uintptr_t address_;
    std::uintptr_t recordAt_;
};

// The ioctl fails with this errno.
struct Fault {
    int error;
};

// Whether `req` can change the ONU before its record is written back: a set,
// or a clear of the CTC statistics. A CTC fetch advances its counters only
// after answer(). Every other request only reads the ONU.
bool mayChange(const Request &req);

// Carry out one request on `onu`, built on `p`: the result byte, 0 or the
// profile's code for the refusal. Op bytes and counts are checked here,
// before any handler runs.
std::uint8_t handle(const profile::Profile &p, Onu &onu, Request &req);

// Effective link state, with the transmitter taken into account.
bool registered(const Onu &onu, std::size_t link);

} // namespace sim

#endif
