#include "onu.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "user_memory.hpp"

namespace sim {

std::array<std::uint8_t, persBlockSize> defaultPers()
{
    std::array<std::uint8_t, persBlockSize> block{};
    auto put = [&](std::string_view name, std::uint32_t v) {
        putField(block.data(), field(EPON_CMD_PERS, "", name), v);
    };
    put("available", 1);
    put("dnRateMap", 0x0001);
    put("upRateMap", 0x0001);
    put("laserOn", 32);
    put("laserOff", 32);
    put("txPolarity", 1);
    put("offTimeOffset", 0);
    put("maxFrameSize", 1536);
    put("preDraft2dot1", 0);
    put("nttReporting", 0);
    put("powerupTime", 100);
    // Locally administered, unicast.
    constexpr std::uint8_t mac[] = {0x02, 0x10, 0x18, 0x00, 0x00, 0x01};
    std::memcpy(&block[field(EPON_CMD_PERS, "", "PonMac").at], mac, sizeof mac);
    put("defaultlinknum", 1);
    return block;
}

Onu defaults()
{
    Onu onu;
    onu.links[0] = {0x0001, true};
    onu.pers = defaultPers();
    for (const StatsKind &k : statsKinds())
        onu.stats[k.kind - 1].assign(k.counters.size(), 0);
    return onu;
}

bool registered(const Onu &onu, std::size_t link)
{
    return link < linkCount && onu.links[link].registered && onu.tx.transmitting();
}

void Request::read(std::size_t offset, void *to, std::size_t n) const
{
    if (!preload::copyFromUser(to, address_ ? address_ + offset : 0, n))
        throw Fault{EFAULT};
}

void Request::write(std::size_t offset, const void *from, std::size_t n) const
{
    if (!preload::copyToUser(address_ ? address_ + offset : 0, from, n))
        throw Fault{EFAULT};
}

namespace {

// A field of the request's own shape.
const Field &f(const Request &req, std::string_view name)
{
    for (const Field &x : req.layout().fields)
        if (x.name == name)
            return x;
    return field(req.command().code, req.layout().name, name);
}

bool isSet(const Request &req)
{
    return req.op() == EPON_OP_SET;
}

// Scalar settings: one variable per record field, taken on a set and
// answered on a get.
template <class T>
void scalar(Request &req, std::string_view name, T &value)
{
    if (isSet(req)) {
        value = static_cast<T>(req.get(f(req, name)));
        req.changed = true;
    } else {
        req.put(f(req, name), value);
    }
}

std::uint8_t pers(Onu &onu, Request &req)
{
    if (isSet(req)) {
        std::array<std::uint8_t, persBlockSize> block;
        req.read(0, block.data(), block.size());
        onu.pers = block;
        req.changed = true;
    } else {
        req.write(0, onu.pers.data(), onu.pers.size());
    }
    return 0;
}

std::uint8_t loadPers(Onu &onu, Request &req)
{
    // Selector 0 is the factory copy; the model keeps no other.
    if (req.get(f(req, "selector")) != 0)
        return refusedSelector;
    onu.pers = defaultPers();
    req.changed = true;
    return 0;
}

std::uint8_t debug(Onu &onu, Request &req)
{
    const auto module = static_cast<std::uint8_t>(req.get(f(req, "module")));
    if (isSet(req)) {
        onu.settings.debug[module] = static_cast<std::uint8_t>(req.get(f(req, "level")));
        req.changed = true;
    } else {
        req.put(f(req, "level"), onu.settings.debug.get(module));
    }
    return 0;
}

std::uint8_t report(Onu &onu, Request &req)
{
    scalar(req, "report", onu.settings.report);
    return 0;
}

std::uint8_t linkNum(Onu &onu, Request &req)
{
    scalar(req, "link_num", onu.settings.linkNum);
    return 0;
}

std::uint8_t fec(Onu &onu, Request &req)
{
    const auto link = req.get(f(req, "link"));
    if (link >= linkCount)
        return refusedSelector;
    scalar(req, "upstream", onu.settings.fec[link][0]);
    scalar(req, "downstream", onu.settings.fec[link][1]);
    return 0;
}

std::uint8_t protectSwitch(Onu &onu, Request &req)
{
    scalar(req, "protect_switch", onu.settings.protectSwitch);
    return 0;
}

std::uint8_t holdover(Onu &onu, Request &req)
{
    scalar(req, "value8", onu.settings.holdover8);
    scalar(req, "value16", onu.settings.holdover16);
    return 0;
}

std::uint8_t losCheckTime(Onu &onu, Request &req)
{
    scalar(req, "first", onu.settings.losCheckTime[0]);
    scalar(req, "second", onu.settings.losCheckTime[1]);
    return 0;
}

std::uint8_t l2PonState(Onu &onu, Request &req)
{
    scalar(req, "byte0", onu.settings.l2PonState[0]);
    scalar(req, "byte1", onu.settings.l2PonState[1]);
    return 0;
}

// Registers are 32 bits wide at addresses that step by 4.
bool inRegisterFile(std::uint32_t address, std::size_t count)
{
    const std::uint64_t end = std::uint64_t{address} + 4 * std::uint64_t{count};
    return address % 4 == 0 && address >= registerFirst && end <= registerEnd;
}

std::uint8_t registers(Onu &onu, Request &req)
{
    const std::uint32_t address = req.get(f(req, "address"));
    const std::size_t count = req.get(f(req, "count"));
    if (!req.layout().buffer) { // a single write, its value in the record
        if (!inRegisterFile(address, 1))
            return refusedAddress;
        onu.registers[address] = req.get(f(req, "value"));
        req.changed = true;
        return 0;
    }
    if (count == 0)
        return 0;
    if (!inRegisterFile(address, count))
        return refusedAddress;
    std::array<std::uint32_t, TARVISH_BATCH_MAX> values; // the count was checked against it
    if (isSet(req)) {
        req.read(0, values.data(), 4 * count);
        for (std::size_t i = 0; i < count; ++i)
            onu.registers[address + 4 * static_cast<std::uint32_t>(i)] = values[i];
        req.changed = true;
    } else {
        for (std::size_t i = 0; i < count; ++i)
            values[i] = onu.registers.get(address + 4 * static_cast<std::uint32_t>(i));
        req.write(0, values.data(), 4 * count);
    }
    return 0;
}

std::uint8_t stats(Onu &onu, Request &req)
{
    const StatsKind *kind = statsKind(static_cast<std::uint8_t>(req.get(f(req, "kind"))));
    if (!kind)
        return refusedSelector;
    const std::size_t n = entriesOf(*req.layout().buffer, req.record());
    std::vector<std::uint8_t> out(n * statsEntrySize);
    const auto &entry = req.layout().buffer->entry;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t v = onu.stats[kind->kind - 1][i];
        std::uint8_t *e = out.data() + i * statsEntrySize;
        putField(e, entry[0], static_cast<std::uint32_t>(i));
        putField(e, entry[1], static_cast<std::uint32_t>(v >> 32));
        putField(e, entry[2], static_cast<std::uint32_t>(v));
    }
    req.write(0, out.data(), out.size());
    return 0;
}

std::uint8_t statsDump(Onu &onu, Request &req)
{
    const auto selector = static_cast<std::uint8_t>(req.get(f(req, "selector")));
    if (selector > EPON_STATS_LIF)
        return refusedSelector;
    // A driver dumps to its console; the simulated one to standard error.
    std::string text;
    for (const StatsKind &k : statsKinds()) {
        if (selector != 0 && selector != k.kind)
            continue;
        for (std::size_t i = 0; i < k.counters.size(); ++i)
            text += "tarvish-sim: " + std::string(k.name) + " " + std::string(k.counters[i].name) + " " +
                    std::to_string(onu.stats[k.kind - 1][i]) + "\n";
    }
    [[maybe_unused]] auto written = ::write(2, text.data(), text.size());
    return 0;
}

std::uint8_t statsGather(Onu &onu, Request &req)
{
    for (const StatsKind &k : statsKinds())
        for (std::size_t i = 0; i < k.counters.size(); ++i)
            onu.stats[k.kind - 1][i] += k.counters[i].step;
    req.changed = true;
    return 0;
}

std::uint8_t llid(Onu &onu, Request &req)
{
    const auto link = req.get(f(req, "link"));
    if (link >= linkCount)
        return refusedSelector;
    req.put(f(req, "llid"), registered(onu, link) ? onu.links[link].llid : noLlid);
    return 0;
}

std::uint8_t mpcp(Onu &onu, Request &req)
{
    const auto link = req.get(f(req, "link"));
    if (link >= linkCount)
        return refusedSelector;
    req.put(f(req, "status"), registered(onu, link) ? mpcpRegistered : mpcpDeregistered);
    return 0;
}

std::uint8_t linkQueue(Onu &onu, Request &req)
{
    const auto link = req.get(f(req, "link"));
    if (link >= linkCount)
        return refusedSelector;
    auto &table = onu.queues.table[link];
    if (isSet(req)) {
        std::array<std::uint8_t, queueTableSize> in;
        req.read(0, in.data(), in.size());
        table = in;
    } else {
        req.write(0, table.data(), table.size());
    }
    scalar(req, "value", onu.queues.value[link]);
    return 0;
}

std::uint8_t burstCap(Onu &onu, Request &req)
{
    const auto selector = static_cast<std::uint8_t>(req.get(f(req, "selector")));
    if (isSet(req)) {
        std::array<std::uint16_t, burstCapMax> caps; // the count was checked against it
        const std::size_t n = req.get(f(req, "count"));
        req.read(0, caps.data(), 2 * n);
        onu.queues.burst[selector].assign(caps.begin(), caps.begin() + static_cast<std::ptrdiff_t>(n));
        req.changed = true;
        return 0;
    }
    auto it = onu.queues.burst.find(selector);
    if (it != onu.queues.burst.end() && !it->second.empty()) {
        req.write(0, it->second.data(), 2 * it->second.size());
        req.put(f(req, "count"), static_cast<std::uint32_t>(it->second.size()));
    } else {
        req.put(f(req, "count"), 0);
    }
    return 0;
}

std::uint8_t shaper(Onu &onu, Request &req)
{
    const std::string_view shape = req.layout().name;
    if (shape == "unknown action")
        return refusedOperation;
    if (shape == "add") {
        if (onu.shapers.size() >= shaperMax)
            return refusedTableFull;
        std::uint8_t id = 1;
        while (onu.shapers.count(id))
            ++id;
        onu.shapers[id] = {req.get(f(req, "first")), req.get(f(req, "second")),
                           static_cast<std::uint16_t>(req.get(f(req, "third")))};
        req.put(f(req, "id"), id);
        req.changed = true;
        return 0;
    }
    const auto id = static_cast<std::uint8_t>(req.get(f(req, "id")));
    auto it = onu.shapers.find(id);
    if (it == onu.shapers.end())
        return refusedUnknownId;
    if (shape == "delete") {
        onu.shapers.erase(id);
        req.changed = true;
        return 0;
    }
    req.put(f(req, "first"), it->second.first);
    req.put(f(req, "second"), it->second.second);
    req.put(f(req, "third"), it->second.third);
    return 0;
}

// A field of a batch entry, read and written as the 32-bit word at its
// offset masked to its width: no test of the width for every entry. Other
// widths than 1, 2 and 4 read as 0 and take nothing, as with getField().
class Word {
public:
    explicit Word(const Field &f)
    {
        const unsigned width = f.width == 1 || f.width == 2 || f.width == 4 ? f.width : 0;
        const bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
        at_ = f.at;
        shift_ = big && width ? 8 * (4 - width) : 0;
        mask_ = (width == 4 ? 0xFFFFFFFFu : (1u << 8 * width) - 1) << shift_;
    }
    std::uint32_t get(const std::uint8_t *entry) const { return (load(entry) & mask_) >> shift_; }
    void put(std::uint8_t *entry, std::uint32_t v) const
    {
        const std::uint32_t w = (load(entry) & ~mask_) | ((v << shift_) & mask_);
        std::memcpy(entry + at_, &w, sizeof w);
    }

private:
    std::uint32_t load(const std::uint8_t *entry) const
    {
        std::uint32_t w;
        std::memcpy(&w, entry + at_, sizeof w);
        return w;
    }

    std::size_t at_;
    unsigned shift_;
    std::uint32_t mask_;
};

// The batch of entries behind an address, read whole, answered in place,
// and for a get written back whole. Counts were checked against the
// buffer's most. Handlers capture the entry's fields by value: stores into
// the bytes would otherwise make the compiler reload them for every entry.
class Entries {
public:
    explicit Entries(const Request &req)
        : b_(*req.layout().buffer), size_(entriesOf(b_, req.record()) * b_.entrySize)
    {
        if (size_ > TARVISH_BATCH_MAX * 10)
            throw Fault{EINVAL}; // a layout this model was not built for
        req.read(0, bytes_.data(), size_);
    }

    bool empty() const { return size_ == 0; }
    Word field(std::size_t n) const { return Word(b_.entry[n]); }
    void writeBack(const Request &req) const { req.write(0, bytes_.data(), size_); }

    // fn(entry) for every entry in turn.
    template <class Fn>
    void each(Fn &&fn)
    {
        const std::size_t step = b_.entrySize;
        for (std::uint8_t *e = bytes_.data(), *end = e + size_; e != end; e += step)
            fn(e);
    }

private:
    const Buffer &b_;
    std::size_t size_;
    // The widest batch entries have 10 bytes; a word read at the last byte needs 3 more.
    std::array<std::uint8_t, TARVISH_BATCH_MAX * 10 + 3> bytes_;
};

std::uint8_t alarmState(Onu &onu, Request &req)
{
    Entries entries(req);
    const Word alarm = entries.field(0), value = entries.field(1);
    auto &states = onu.ctc.alarmStates;
    if (isSet(req)) {
        entries.each([alarm, value, &states](const std::uint8_t *e) {
            states[static_cast<std::uint16_t>(alarm.get(e))] = static_cast<std::uint8_t>(value.get(e));
        });
        req.changed = !entries.empty();
    } else {
        entries.each([alarm, value, &states](std::uint8_t *e) {
            value.put(e, states.get(static_cast<std::uint16_t>(alarm.get(e))));
        });
        entries.writeBack(req);
    }
    return 0;
}

std::uint8_t alarmThreshold(Onu &onu, Request &req)
{
    Entries entries(req);
    const Word alarm = entries.field(0), first = entries.field(1), second = entries.field(2);
    auto &thresholds = onu.ctc.thresholds;
    if (isSet(req)) {
        entries.each([alarm, first, second, &thresholds](const std::uint8_t *e) {
            thresholds[static_cast<std::uint16_t>(alarm.get(e))] = {first.get(e), second.get(e)};
        });
        req.changed = !entries.empty();
    } else {
        entries.each([alarm, first, second, &thresholds](std::uint8_t *e) {
            const std::array<std::uint32_t, 2> t = thresholds.get(static_cast<std::uint16_t>(alarm.get(e)));
            first.put(e, t[0]);
            second.put(e, t[1]);
        });
        entries.writeBack(req);
    }
    return 0;
}

std::uint8_t ctcPeriod(Onu &onu, Request &req)
{
    scalar(req, "period", onu.ctc.period);
    return 0;
}

// Every fetch of a counter while enabled advances it by this much first.
std::uint64_t ctcStep(std::uint8_t id)
{
    return 16u * (id + 1u);
}

std::uint8_t ctcStats(Onu &onu, Request &req)
{
    if (req.layout().name == "clear") {
        onu.ctc.counters.clear();
        req.changed = true;
        return 0;
    }
    if (onu.ctc.period == 0)
        return refusedDisabled;
    Entries entries(req);
    const Word statistic = entries.field(0), first = entries.field(1), second = entries.field(2);
    const auto selector = static_cast<std::uint16_t>(req.get(f(req, "selector")));
    auto &counters = onu.ctc.counters;
    entries.each([statistic, first, second, selector, &counters](std::uint8_t *e) {
        const auto id = static_cast<std::uint8_t>(statistic.get(e));
        const std::uint64_t v = counters[static_cast<std::uint16_t>(selector << 8 | id)] += ctcStep(id);
        first.put(e, static_cast<std::uint32_t>(v >> 32));
        second.put(e, static_cast<std::uint32_t>(v));
    });
    entries.writeBack(req);
    req.changed = !entries.empty();
    return 0;
}

std::uint8_t txPower(Onu &onu, Request &req)
{
    if (req.get(f(req, "selector")) != 0)
        return refusedSelector;
    scalar(req, "power", onu.tx.power);
    return 0;
}

std::uint8_t silence(Onu &onu, Request &req)
{
    if (req.get(f(req, "selector")) != 0)
        return refusedSelector;
    scalar(req, "silence", onu.tx.silence);
    return 0;
}

std::uint8_t laser(Onu &onu, Request &req)
{
    if (req.get(f(req, "selector")) != 0)
        return refusedSelector;
    scalar(req, "enable", onu.tx.laser);
    return 0;
}

std::uint8_t keyInuse(Onu &onu, Request &req)
{
    req.put(f(req, "key_inuse"), onu.keys.inUse.get(static_cast<std::uint8_t>(req.get(f(req, "selector")))));
    return 0;
}

std::uint8_t keyMode(Onu &onu, Request &req)
{
    scalar(req, "first", onu.keys.modeFirst);
    scalar(req, "second", onu.keys.modeSecond);
    scalar(req, "third", onu.keys.modeThird);
    return 0;
}

std::uint8_t keyData(Onu &onu, Request &req)
{
    // The material is taken and dropped: a simulator has no cipher to load
    // it into, and nothing may keep a key where others could read it.
    std::array<std::uint8_t, keySize> key;
    req.read(0, key.data(), key.size());
    explicit_bzero(key.data(), key.size());
    // The selector (byte 2) now uses the key index given in byte 3.
    onu.keys.inUse[static_cast<std::uint8_t>(req.get(f(req, "second")))] =
        static_cast<std::uint8_t>(req.get(f(req, "first")));
    req.changed = true;
    return 0;
}

std::uint8_t pid(Onu &onu, Request &req)
{
    onu.pid = static_cast<std::int32_t>(req.get(f(req, "pid")));
    req.changed = true;
    return 0;
}

using Handler = std::uint8_t (*)(Onu &, Request &);

constexpr auto handlers = [] {
    std::array<Handler, 31> h{};
    h[EPON_CMD_PERS] = pers;
    h[EPON_CMD_DEBUG] = debug;
    h[EPON_CMD_REGISTER] = registers;
    h[EPON_CMD_REPORT] = report;
    h[EPON_CMD_STATS] = stats;
    h[EPON_CMD_LLID] = llid;
    h[EPON_CMD_LINK_NUM] = linkNum;
    h[EPON_CMD_LINK_QUEUE] = linkQueue;
    h[EPON_CMD_MPCP_STATUS] = mpcp;
    h[EPON_CMD_FEC] = fec;
    h[EPON_CMD_PROTECT_SWITCH] = protectSwitch;
    h[EPON_CMD_TX_POWER] = txPower;
    h[EPON_CMD_STATS_DUMP] = statsDump;
    h[EPON_CMD_STATS_GATHER] = statsGather;
    h[EPON_CMD_SILENCE] = silence;
    h[EPON_CMD_BURST_CAP] = burstCap;
    h[EPON_CMD_KEY_INUSE] = keyInuse;
    h[EPON_CMD_KEY_MODE] = keyMode;
    h[EPON_CMD_KEY_DATA] = keyData;
    h[EPON_CMD_SHAPER] = shaper;
    h[EPON_CMD_CTC_ALARM_STATE] = alarmState;
    h[EPON_CMD_CTC_ALARM_THRESHOLD] = alarmThreshold;
    h[EPON_CMD_CTC_STATS_PERIOD] = ctcPeriod;
    h[EPON_CMD_CTC_STATS] = ctcStats;
    h[EPON_CMD_HOLDOVER] = holdover;
    h[EPON_CMD_LOS_CHECK_TIME] = losCheckTime;
    h[EPON_CMD_PID] = pid;
    h[EPON_CMD_LOAD_PERS] = loadPers;
    h[EPON_CMD_L2_PON_STATE] = l2PonState;
    h[EPON_CMD_LASER_ENABLE] = laser;
    return h;
}();

bool takes(Ops ops, std::uint8_t op)
{
    switch (ops) {
    case Ops::SetGet: return op == EPON_OP_SET || op == EPON_OP_GET;
    case Ops::Set: return op == EPON_OP_SET;
    case Ops::Get: return op == EPON_OP_GET;
    case Ops::Any: return true;
    }
    return false;
}

// A count that travels in and exceeds what the buffer holds.
bool countTooLarge(const Request &req)
{
    const Buffer *b = req.layout().buffer;
    if (!b || b->countAt < 0)
        return false;
    for (const Field &x : req.layout().fields)
        if (x.at == b->countAt && travelsIn(x.way, req.op()))
            return req.byte(x.at) > b->count;
    return false;
}

} // namespace

std::uint8_t handle(Onu &onu, Request &req)
{
    if (!takes(req.command().ops, req.op()))
        return refusedOperation;
    if (countTooLarge(req))
        return refusedCount;
    return handlers[req.command().code](onu, req);
}

} // namespace sim
