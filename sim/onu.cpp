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
    if (!copyFromUser(to, address_ ? address_ + offset : 0, n))
        throw Fault{EFAULT};
}

void Request::write(std::size_t offset, const void *from, std::size_t n) const
{
    if (!copyToUser(address_ ? address_ + offset : 0, from, n))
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
        auto it = onu.settings.debug.find(module);
        req.put(f(req, "level"), it == onu.settings.debug.end() ? 0 : it->second);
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
    std::vector<std::uint32_t> values(count);
    if (isSet(req)) {
        req.read(0, values.data(), 4 * count);
        for (std::size_t i = 0; i < count; ++i)
            onu.registers[address + 4 * static_cast<std::uint32_t>(i)] = values[i];
        req.changed = true;
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            auto it = onu.registers.find(address + 4 * static_cast<std::uint32_t>(i));
            values[i] = it == onu.registers.end() ? 0 : it->second;
        }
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
        std::vector<std::uint16_t> caps(req.get(f(req, "count")));
        req.read(0, caps.data(), 2 * caps.size());
        onu.queues.burst[selector] = caps;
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
        onu.shapers.erase(it);
        req.changed = true;
        return 0;
    }
    req.put(f(req, "first"), it->second.first);
    req.put(f(req, "second"), it->second.second);
    req.put(f(req, "third"), it->second.third);
    return 0;
}

// The batches of entries behind an address, read whole, updated, and for a
// get written back whole.
std::vector<std::uint8_t> readEntries(const Request &req)
{
    const Buffer &b = *req.layout().buffer;
    std::vector<std::uint8_t> entries(entriesOf(b, req.record()) * b.entrySize);
    req.read(0, entries.data(), entries.size());
    return entries;
}

std::uint8_t alarmState(Onu &onu, Request &req)
{
    auto entries = readEntries(req);
    const Buffer &b = *req.layout().buffer;
    for (std::size_t at = 0; at < entries.size(); at += b.entrySize) {
        std::uint8_t *e = entries.data() + at;
        const auto id = static_cast<std::uint16_t>(getField(e, b.entry[0]));
        if (isSet(req)) {
            onu.ctc.alarmStates[id] = static_cast<std::uint8_t>(getField(e, b.entry[1]));
        } else {
            auto it = onu.ctc.alarmStates.find(id);
            putField(e, b.entry[1], it == onu.ctc.alarmStates.end() ? 0 : it->second);
        }
    }
    if (isSet(req))
        req.changed = !entries.empty();
    else
        req.write(0, entries.data(), entries.size());
    return 0;
}

std::uint8_t alarmThreshold(Onu &onu, Request &req)
{
    auto entries = readEntries(req);
    const Buffer &b = *req.layout().buffer;
    for (std::size_t at = 0; at < entries.size(); at += b.entrySize) {
        std::uint8_t *e = entries.data() + at;
        const auto id = static_cast<std::uint16_t>(getField(e, b.entry[0]));
        if (isSet(req)) {
            onu.ctc.thresholds[id] = {getField(e, b.entry[1]), getField(e, b.entry[2])};
        } else {
            auto it = onu.ctc.thresholds.find(id);
            const std::array<std::uint32_t, 2> t = it == onu.ctc.thresholds.end()
                                                       ? std::array<std::uint32_t, 2>{}
                                                       : it->second;
            putField(e, b.entry[1], t[0]);
            putField(e, b.entry[2], t[1]);
        }
    }
    if (isSet(req))
        req.changed = !entries.empty();
    else
        req.write(0, entries.data(), entries.size());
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
    auto entries = readEntries(req);
    const Buffer &b = *req.layout().buffer;
    const auto selector = static_cast<std::uint16_t>(req.get(f(req, "selector")));
    for (std::size_t at = 0; at < entries.size(); at += b.entrySize) {
        std::uint8_t *e = entries.data() + at;
        const auto id = static_cast<std::uint8_t>(getField(e, b.entry[0]));
        std::uint64_t &counter = onu.ctc.counters[static_cast<std::uint16_t>(selector << 8 | id)];
        counter += ctcStep(id);
        putField(e, b.entry[1], static_cast<std::uint32_t>(counter >> 32));
        putField(e, b.entry[2], static_cast<std::uint32_t>(counter));
    }
    req.write(0, entries.data(), entries.size());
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
    auto it = onu.keys.inUse.find(static_cast<std::uint8_t>(req.get(f(req, "selector"))));
    req.put(f(req, "key_inuse"), it == onu.keys.inUse.end() ? 0 : it->second);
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
