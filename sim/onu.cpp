#include "onu.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include "guest.hpp"
#include "profile.hpp"
#include "user_memory.hpp"

namespace sim {

using profile::Profile;

// Starts from zeros, so a field that is not put here reads 0. Offsets and widths come from the
// command table by name, which keeps the block in step with the record the caller sees.
Pers defaultPers()
{
    Pers block{};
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
    // Six bytes are no number for putField(), so they are copied in order.
    std::memcpy(&block[field(EPON_CMD_PERS, "", "PonMac").at], mac, sizeof mac);
    put("defaultlinknum", 1);
    return block;
}

// Sizes the lists by the profile, so a handler can index them after one range check. Link 0 is
// written without a test: the profile must have a link, which checkProfile() makes sure of. That
// link starts registered with LLID 1, the others as a plain Link.
Onu defaults(const Profile &p)
{
    const profile::Capacities &c = p.capacities;
    Onu onu;
    onu.links.assign(c.links, Link{});
    onu.links[0] = {0x0001, true};
    onu.pers = defaultPers();
    onu.settings.fec.assign(c.links, Fec{});
    onu.queues.links.assign(c.links, QueueLink{0, std::vector<std::uint8_t>(c.queueTable)});
    // Kinds run from 1 to 3 and are stored at kind - 1. A kind the profile lacks gets no counters
    // here, and the handlers ask statsKind() before they index.
    for (std::uint8_t kind = 1; kind <= 3; ++kind)
        if (const profile::Stats *s = p.statsKind(kind))
            onu.stats.byKind[kind - 1].assign(s->counterCount, 0);
    return onu;
}

// The stored flag alone is not enough: while tx.transmitting() is false no link counts as
// registered, and the flags take effect again once it is true. The bounds test must come first.
bool registered(const Onu &onu, std::size_t link)
{
    return link < onu.links.size() && onu.links[link].registered && onu.tx.transmitting();
}

// The step is tested first, since a modulo by 0 is undefined. registerEnd is exclusive: with step
// 4, first 0x100 and end 0x200, 0x1FC is an address, while 0x200 and 0x102 are not. The argument
// has 64 bits so that a sum past 32 bits fails here and does not wrap back into range.
bool registerAddress(const profile::Capacities &c, std::uint64_t address)
{
    return c.registerStep && address % c.registerStep == 0 && address >= c.registerFirst && address < c.registerEnd;
}

// One step back from the exclusive end: 0x200 - 4 = 0x1FC.
std::uint32_t lastRegister(const profile::Capacities &c)
{
    return c.registerEnd - c.registerStep;
}

void Request::read(std::size_t offset, void *to, std::size_t n) const
{
    // A null address stays 0 whatever the offset; null plus 8 would otherwise pass for an address
    // of its own.
    if (!preload::copyFromUser(to, address_ ? address_ + offset : 0, n))
        throw Fault{EFAULT};
}

void Request::write(std::size_t offset, const void *from, std::size_t n) const
{
    if (!preload::copyToUser(address_ ? address_ + offset : 0, from, n))
        throw Fault{EFAULT};
}

// Sends the entries and then the record in one call, and a range that is not copied is a fault.
// The result byte is zeroed before the copy, so the record goes out as a success. Without an
// address for the record only the first range is sent, and answered is false.
void Request::answer(const void *from, std::size_t n)
{
    record_[0] = 0;
    const preload::ToUser ranges[] = {{address_, from, n}, {recordAt_, record_, protocol::recordSize}};
    const std::size_t count = recordAt_ ? 2 : 1;
    if (preload::copyToUser(ranges, count) != count)
        throw Fault{EFAULT};
    answered = recordAt_ != 0;
}

namespace {

// Why the model refuses a request; the profile names each one's code.
enum class Refusal : std::uint8_t { none, operation, count, selector, address, unknownId, tableFull, disabled };
// Kept in the order of Refusal, whose values index it; the texts are the names the profile gives
// codes for. A new refusal needs its name at the same place and a larger size.
constexpr std::array<std::string_view, 8> refusalNames = {
    "", "operation", "count", "selector", "address", "unknown_id", "table_full", "disabled"};

std::string_view nameOf(Refusal r)
{
    return refusalNames[static_cast<std::size_t>(r)];
}

using enum Refusal;

// A field of the request's own shape.
const Field &f(const Request &req, std::string_view name)
{
    // The request's own shape is searched first, since each shape lays out its fields separately.
    for (const Field &x : req.layout().fields)
        if (x.name == name)
            return x;
    return field(req.command().code, req.layout().name, name);
}

// Any other operation byte that a command takes falls to the get side of its handler.
bool isSet(const Request &req)
{
    return req.op() == EPON_OP_SET;
}

// The link the record's "link" field names, unless the profile lacks it.
std::optional<std::size_t> linkOf(const Onu &onu, const Request &req)
{
    // Links count from 0: with 8 of them, 7 is the last one taken. The handlers turn nullopt into
    // the selector refusal.
    const std::size_t link = req.get(f(req, "link"));
    return link < onu.links.size() ? std::optional(link) : std::nullopt;
}

// Scalar settings: one variable per record field, taken on a set and
// answered on a get.
template <class T>
void scalar(Request &req, std::string_view name, T &value)
{
    // A set narrows the field to the variable's type. A get only fills in the record held by the
    // request and copies nothing to the caller here.
    if (isSet(req)) {
        value = static_cast<T>(req.get(f(req, name)));
        req.changed = true;
    } else {
        req.put(f(req, name), value);
    }
}

// The value a map holds for `key`, or its type's default.
template <class Map>
typename Map::mapped_type valueAt(const Map &map, typename Map::key_type key)
{
    // find() and not operator[], which would add an entry for each key merely asked about.
    const auto it = map.find(key);
    return it == map.end() ? typename Map::mapped_type{} : it->second;
}

Refusal pers(const Profile &, Onu &onu, Request &req)
{
    if (isSet(req)) {
        // Read into a block of its own: a fault halfway would otherwise leave the ONU with a
        // mixture of old and new bytes.
        Pers block;
        req.read(0, block.data(), block.size());
        onu.pers = block;
        req.changed = true;
    } else {
        req.write(0, onu.pers.data(), onu.pers.size());
    }
    return none;
}

Refusal loadPers(const Profile &, Onu &onu, Request &req)
{
    // Selector 0 is the factory copy; the model keeps no other.
    if (req.get(f(req, "selector")) != 0)
        return selector;
    onu.pers = defaultPers();
    req.changed = true;
    return none;
}

Refusal debug(const Profile &, Onu &onu, Request &req)
{
    const auto module = static_cast<std::uint8_t>(req.get(f(req, "module")));
    if (isSet(req)) {
        onu.settings.debug[module] = static_cast<std::uint8_t>(req.get(f(req, "level")));
        req.changed = true;
    } else {
        req.put(f(req, "level"), valueAt(onu.settings.debug, module));
    }
    return none;
}

Refusal report(const Profile &, Onu &onu, Request &req)
{
    scalar(req, "report", onu.settings.report);
    return none;
}

Refusal linkNum(const Profile &, Onu &onu, Request &req)
{
    scalar(req, "link_num", onu.settings.linkNum);
    return none;
}

Refusal fec(const Profile &, Onu &onu, Request &req)
{
    const auto link = linkOf(onu, req);
    if (!link)
        return selector;
    scalar(req, "upstream", onu.settings.fec[*link].upstream);
    scalar(req, "downstream", onu.settings.fec[*link].downstream);
    return none;
}

Refusal protectSwitch(const Profile &, Onu &onu, Request &req)
{
    scalar(req, "protect_switch", onu.settings.protectSwitch);
    return none;
}

Refusal holdover(const Profile &, Onu &onu, Request &req)
{
    scalar(req, "value8", onu.settings.holdover.value8);
    scalar(req, "value16", onu.settings.holdover.value16);
    return none;
}

Refusal losCheckTime(const Profile &, Onu &onu, Request &req)
{
    scalar(req, "first", onu.settings.losCheckTime.first);
    scalar(req, "second", onu.settings.losCheckTime.second);
    return none;
}

Refusal l2PonState(const Profile &, Onu &onu, Request &req)
{
    scalar(req, "byte0", onu.settings.l2PonState.byte0);
    scalar(req, "byte1", onu.settings.l2PonState.byte1);
    return none;
}

// `count` 32-bit registers from `address` on, `step` bytes apart, all in the file.
bool inRegisterFile(const profile::Capacities &c, std::uint32_t address, std::size_t count)
{
    // The two ends suffice, since the addresses between them lie on the same step and in the same
    // range. The product is taken in 64 bits so that it does not wrap at 32. With step 4 and end
    // 0x200, three registers from 0x1F8 end at 0x200 and are refused. The count must be at least
    // 1, as count - 1 would wrap.
    return registerAddress(c, address) && registerAddress(c, address + std::uint64_t{c.registerStep} * (count - 1));
}

Refusal registers(const Profile &p, Onu &onu, Request &req)
{
    const profile::Capacities &c = p.capacities;
    const std::uint32_t first = req.get(f(req, "address"));
    const std::size_t count = req.get(f(req, "count"));
    if (!req.layout().buffer) { // a single write, its value in the record
        if (!inRegisterFile(c, first, 1))
            return address;
        onu.registers[first] = req.get(f(req, "value"));
        req.changed = true;
        return none;
    }
    // Nothing to move, and inRegisterFile() needs at least one register.
    if (count == 0)
        return none;
    if (!inRegisterFile(c, first, count))
        return address;
    std::array<std::uint32_t, TARVISH_BATCH_MAX> values; // the count was checked against it
    const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(first + c.registerStep * i); };
    // The whole batch is read before the first register is stored, so a fault leaves all of them
    // as they were.
    if (isSet(req)) {
        req.read(0, values.data(), 4 * count);
        for (std::size_t i = 0; i < count; ++i)
            onu.registers[at(i)] = values[i];
        req.changed = true;
    } else {
        // A register that was never written reads as 0 and is not added to the map.
        for (std::size_t i = 0; i < count; ++i)
            values[i] = valueAt(onu.registers, at(i));
        req.write(0, values.data(), 4 * count);
    }
    return none;
}

// The count is clamped, not refused: with 20 counters, a request for 64 gets 20 entries and its
// record still says 64. Entries are packed at the profile's entry size. Reading leaves the
// counters as they are; statsGather() moves them.
Refusal stats(const Profile &p, Onu &onu, Request &req)
{
    const auto kind = static_cast<std::uint8_t>(req.get(f(req, "kind")));
    const profile::Stats *s = p.statsKind(kind);
    if (!s)
        return selector;
    const std::size_t n = std::min<std::size_t>(req.get(f(req, "count")), s->counterCount);
    std::vector<std::uint8_t> out(n * s->entrySize);
    for (std::size_t i = 0; i < n; ++i)
        s->encode(out.data() + i * s->entrySize, s->counters[i].number, onu.stats.byKind[kind - 1][i]);
    req.write(0, out.data(), out.size());
    return none;
}

Refusal statsDump(const Profile &p, Onu &onu, Request &req)
{
    const auto which = static_cast<std::uint8_t>(req.get(f(req, "selector")));
    if (which != 0 && !p.statsKind(which))
        return selector;
    // A driver dumps to its console; the simulated one to standard error.
    std::string text;
    for (std::uint8_t kind = 1; kind <= 3; ++kind) {
        const profile::Stats *s = p.statsKind(kind);
        if (!s || (which != 0 && which != kind))
            continue;
        for (std::size_t i = 0; i < s->counterCount; ++i)
            text += "tarvish-sim: " + std::string(profile::kindNames[kind - 1]) + " " +
                    std::string(s->counters[i].name.view()) + " " + std::to_string(onu.stats.byKind[kind - 1][i]) +
                    "\n";
    }
    // Through the guest core: never SIGPIPE, never a wait on a full pipe.
    guest::writeStandardError(text.data(), text.size());
    return none;
}

// Each counter moves by its own step from the profile: with a step of 5, two gathers take it from
// 0 to 10.
Refusal statsGather(const Profile &p, Onu &onu, Request &req)
{
    for (std::uint8_t kind = 1; kind <= 3; ++kind)
        if (const profile::Stats *s = p.statsKind(kind))
            for (std::size_t i = 0; i < s->counterCount; ++i)
                onu.stats.byKind[kind - 1][i] += s->counters[i].step;
    req.changed = true;
    return none;
}

Refusal llid(const Profile &, Onu &onu, Request &req)
{
    const auto link = linkOf(onu, req);
    if (!link)
        return selector;
    // A link that exists but is not registered is answered with noLlid, not refused.
    req.put(f(req, "llid"), registered(onu, *link) ? onu.links[*link].llid : noLlid);
    return none;
}

std::uint8_t mpcpValue(const Profile &p, std::string_view name)
{
    std::uint8_t value = 0;
    p.mpcpValue(name, value); // checkProfile made sure it is there
    return value;
}

Refusal mpcp(const Profile &p, Onu &onu, Request &req)
{
    const auto link = linkOf(onu, req);
    if (!link)
        return selector;
    req.put(f(req, "status"), mpcpValue(p, registered(onu, *link) ? "registered" : "deregistered"));
    return none;
}

Refusal linkQueue(const Profile &, Onu &onu, Request &req)
{
    const auto link = linkOf(onu, req);
    if (!link)
        return selector;
    QueueLink &queue = onu.queues.links[*link];
    if (isSet(req)) {
        // The table moves whole, at the size the profile gave it, whatever the caller's buffer
        // holds. It is read aside first, so a fault keeps the old one.
        std::vector<std::uint8_t> in(queue.table.size());
        req.read(0, in.data(), in.size());
        queue.table = std::move(in);
    } else {
        req.write(0, queue.table.data(), queue.table.size());
    }
    // Runs for both operations. On a set it also raises req.changed, which covers the table stored
    // above.
    scalar(req, "value", queue.value);
    return none;
}

// A set replaces the selector's whole list, and an empty list is allowed. Any selector byte serves
// as a key; one that was never set answers a count of 0.
Refusal burstCap(const Profile &p, Onu &onu, Request &req)
{
    const auto which = static_cast<std::uint8_t>(req.get(f(req, "selector")));
    if (isSet(req)) {
        const std::size_t n = req.get(f(req, "count"));
        if (n > p.capacities.burstCapacities)
            return count;
        std::vector<std::uint16_t> caps(n);
        req.read(0, caps.data(), 2 * n);
        onu.queues.burst[which] = std::move(caps);
        req.changed = true;
        return none;
    }
    const auto it = onu.queues.burst.find(which);
    const std::size_t n = it == onu.queues.burst.end() ? 0 : it->second.size();
    // With nothing held, the caller's buffer is not touched.
    if (n)
        req.write(0, it->second.data(), 2 * n);
    req.put(f(req, "count"), static_cast<std::uint32_t>(n));
    return none;
}

Refusal shaper(const Profile &p, Onu &onu, Request &req)
{
    const std::string_view shape = req.layout().name;
    // The action shows in the shape's name: add, delete, or the query answered at the end of the
    // function.
    if (shape == "unknown action")
        return operation;
    if (shape == "add") {
        if (onu.shapers.size() >= p.capacities.shapers)
            return tableFull;
        // Takes the lowest free id from 1 on: with 1 and 3 held the next is 2, so the id of a
        // deleted shaper comes back into use. The caller learns it from the record.
        std::uint8_t id = 1;
        while (onu.shapers.count(id))
            ++id;
        onu.shapers[id] = {req.get(f(req, "first")), req.get(f(req, "second")),
                           static_cast<std::uint16_t>(req.get(f(req, "third")))};
        req.put(f(req, "id"), id);
        req.changed = true;
        return none;
    }
    const auto id = static_cast<std::uint8_t>(req.get(f(req, "id")));
    const auto it = onu.shapers.find(id);
    if (it == onu.shapers.end())
        return unknownId;
    if (shape == "delete") {
        onu.shapers.erase(it);
        req.changed = true;
        return none;
    }
    req.put(f(req, "first"), it->second.first);
    req.put(f(req, "second"), it->second.second);
    req.put(f(req, "third"), it->second.third);
    return none;
}

// A field of a batch entry, read and written as the 32-bit word at its
// offset masked to its width: no test of the width for every entry. Other
// widths than 1, 2 and 4 read as 0 and take nothing, as with getField().
class Word {
public:
    explicit Word(const Field &f)
    {
        // Other widths become 0, which makes the mask (1 << 0) - 1 = 0: it reads 0 and changes no
        // bit.
        const unsigned width = f.width == 1 || f.width == 2 || f.width == 4 ? f.width : 0;
        const bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
        at_ = f.at;
        // On a big-endian host the field lies at the high end of the word: width 2 gives a shift
        // of 8 * (4 - 2) = 16. Width 0 is kept out, since shifting a 32-bit value by 32 is
        // undefined.
        shift_ = big && width ? 8 * (4 - width) : 0;
        // Width 4 needs a mask of its own, as 1u << 32 is undefined too. Width 2 gives 0xFFFF,
        // moved up by the shift.
        mask_ = (width == 4 ? 0xFFFFFFFFu : (1u << 8 * width) - 1) << shift_;
    }
    std::uint32_t get(const std::uint8_t *entry) const { return (load(entry) & mask_) >> shift_; }
    void put(std::uint8_t *entry, std::uint32_t v) const
    {
        // The bits outside the mask are written back as read: the word can reach up to 3 bytes
        // past the field, into the next field or entry.
        const std::uint32_t w = (load(entry) & ~mask_) | ((v << shift_) & mask_);
        std::memcpy(entry + at_, &w, sizeof w);
    }

private:
    std::uint32_t load(const std::uint8_t *entry) const
    {
        std::uint32_t w;
        // Copied with memcpy because a field's offset need not be aligned for a 32-bit load.
        std::memcpy(&w, entry + at_, sizeof w);
        return w;
    }

    std::size_t at_;
    unsigned shift_;
    std::uint32_t mask_;
};

// The batch of entries behind an address, read whole, answered in place,
// and for a get written back whole with the record. Counts were checked
// against the buffer's most.
class Entries {
public:
    explicit Entries(const Request &req)
        : b_(*req.layout().buffer), size_(entriesOf(b_, req.record()) * b_.entrySize)
    {
        if (size_ > TARVISH_BATCH_MAX * widest)
            throw Fault{EINVAL}; // a layout this model was not built for
        req.read(0, bytes_.data(), size_);
    }

    bool empty() const { return size_ == 0; }
    Word field(std::size_t n) const { return Word(b_.entry[n]); }
    // The entries and the record, answered 0: the handler's last word.
    void answer(Request &req) const { req.answer(bytes_.data(), size_); }

    // fn(entry) for every entry in turn.
    template <class Fn>
    void each(Fn &&fn)
    {
        const std::size_t step = b_.entrySize;
        // The walk meets end exactly, since size_ is a whole number of entries.
        for (std::uint8_t *e = bytes_.data(), *end = e + size_; e != end; e += step)
            fn(e);
    }

private:
    const Buffer &b_;
    std::size_t size_;
    // Bytes of the widest entry the model serves; a word read at the last byte needs 3 more.
    static constexpr std::size_t widest = 10;
    std::array<std::uint8_t, TARVISH_BATCH_MAX * widest + 3> bytes_;
};

// Fields are taken by their place in the table's entry: 0 is the alarm, 1 its value. A set that
// names an alarm twice keeps the later value. A get gives the type's default for an alarm never
// set, and writes the record back even when there are no entries.
Refusal alarmState(const Profile &, Onu &onu, Request &req)
{
    Entries entries(req);
    const Word alarm = entries.field(0), value = entries.field(1);
    auto &states = onu.ctc.alarmStates;
    if (isSet(req)) {
        entries.each([&](const std::uint8_t *e) {
            states[static_cast<std::uint16_t>(alarm.get(e))] = static_cast<std::uint8_t>(value.get(e));
        });
        req.changed = !entries.empty();
    } else {
        entries.each([&](std::uint8_t *e) { value.put(e, valueAt(states, static_cast<std::uint16_t>(alarm.get(e)))); });
        entries.answer(req);
    }
    return none;
}

// Works as alarmState() does, with two values to a key.
Refusal alarmThreshold(const Profile &, Onu &onu, Request &req)
{
    Entries entries(req);
    const Word alarm = entries.field(0), first = entries.field(1), second = entries.field(2);
    auto &thresholds = onu.ctc.thresholds;
    if (isSet(req)) {
        entries.each([&](const std::uint8_t *e) {
            thresholds[static_cast<std::uint16_t>(alarm.get(e))] = {first.get(e), second.get(e)};
        });
        req.changed = !entries.empty();
    } else {
        entries.each([&](std::uint8_t *e) {
            const Threshold t = valueAt(thresholds, static_cast<std::uint16_t>(alarm.get(e)));
            first.put(e, t.first);
            second.put(e, t.second);
        });
        entries.answer(req);
    }
    return none;
}

Refusal ctcPeriod(const Profile &, Onu &onu, Request &req)
{
    scalar(req, "period", onu.ctc.period);
    return none;
}

// A fetch checks every id, works out the answers aside, hands them over and only then stores the
// counters, so one id out of range refuses the whole batch and moves nothing. A clear drops the
// counters of all selectors, and it works while the period is 0 because it comes before that test.
Refusal ctcStats(const Profile &p, Onu &onu, Request &req)
{
    if (req.layout().name == "clear") {
        onu.ctc.counters.clear();
        req.changed = true;
        return none;
    }
    if (onu.ctc.period == 0)
        return disabled;
    Entries entries(req);
    if (entries.empty())
        return none;
    const Word statistic = entries.field(0), first = entries.field(1), second = entries.field(2);
    const profile::Capacities &c = p.capacities;
    bool served = true;
    entries.each([&](const std::uint8_t *e) {
        const std::uint32_t id = statistic.get(e);
        served = served && id >= c.ctcFirstId && id <= c.ctcLastId;
    });
    if (!served)
        return selector;
    // Every fetch of a counter while enabled advances it first; the answers
    // reach the caller before the counters change, which a fault would undo.
    const auto selector = static_cast<std::uint8_t>(req.get(f(req, "selector")));
    // Where the ONU holds each id's counter, found in one walk: a map's
    // nodes stay where they are while others are added.
    std::array<std::uint64_t *, 256> held{};
    // A selector that was never fetched has no map yet, and its pointers all stay null.
    if (const auto found = onu.ctc.counters.find(selector); found != onu.ctc.counters.end())
        for (auto &[id, v] : found->second)
            held[id] = &v;
    std::array<std::uint64_t, 256> value; // by id: as held, then as answered; once fetched
    std::array<bool, 256> fetched{};
    const std::uint64_t step = p.simulation.ctcStep;
    entries.each([&](std::uint8_t *e) {
        const auto id = static_cast<std::uint8_t>(statistic.get(e));
        // Loaded on the first entry of an id only, so a repeated id goes on from its last answer:
        // with step 1, id 3 and 10 held, the first entry gives 10 + 1 * 4 = 14 and the second 18.
        if (!fetched[id])
            value[id] = held[id] ? *held[id] : 0;
        fetched[id] = true;
        const std::uint64_t v = value[id] += step * (id + 1u);
        // The 64-bit value is answered in halves, the high one first: 0x100000002 gives 1 and 2.
        first.put(e, static_cast<std::uint32_t>(v >> 32));
        second.put(e, static_cast<std::uint32_t>(v));
    });
    entries.answer(req);
    // Not reached if answer() throws. A new id gets its counter here, and the pointer is kept so
    // that a second entry of the same id finds it and does not add another.
    entries.each([&](const std::uint8_t *e) {
        const auto id = static_cast<std::uint8_t>(statistic.get(e));
        if (held[id])
            *held[id] = value[id];
        else
            held[id] = &onu.ctc.counters[selector].emplace(id, value[id]).first->second;
    });
    req.changed = true;
    return none;
}

// Selector 0 is the only one served, for a get as for a set; silence() and laser() keep the same
// rule.
Refusal txPower(const Profile &, Onu &onu, Request &req)
{
    if (req.get(f(req, "selector")) != 0)
        return selector;
    scalar(req, "power", onu.tx.power);
    return none;
}

Refusal silence(const Profile &, Onu &onu, Request &req)
{
    if (req.get(f(req, "selector")) != 0)
        return selector;
    scalar(req, "silence", onu.tx.silence);
    return none;
}

Refusal laser(const Profile &, Onu &onu, Request &req)
{
    if (req.get(f(req, "selector")) != 0)
        return selector;
    scalar(req, "enable", onu.tx.laser);
    return none;
}

// A selector that keyData() never named is answered with the default value, not refused.
Refusal keyInuse(const Profile &, Onu &onu, Request &req)
{
    req.put(f(req, "key_inuse"), valueAt(onu.keys.inUse, static_cast<std::uint8_t>(req.get(f(req, "selector")))));
    return none;
}

Refusal keyMode(const Profile &, Onu &onu, Request &req)
{
    scalar(req, "first", onu.keys.mode.first);
    scalar(req, "second", onu.keys.mode.second);
    scalar(req, "third", onu.keys.mode.third);
    return none;
}

Refusal keyData(const Profile &, Onu &onu, Request &req)
{
    // The material is taken and dropped: a simulator has no cipher to load
    // it into, and nothing may keep a key where others could read it.
    std::array<std::uint8_t, keySize> key;
    // Still read although it is not kept, so that an unreadable address faults before the key
    // index changes.
    req.read(0, key.data(), key.size());
    // explicit_bzero() and not memset(), which the compiler may drop when the array is not read
    // again.
    explicit_bzero(key.data(), key.size());
    // The selector (byte 2) now uses the key index given in byte 3.
    onu.keys.inUse[static_cast<std::uint8_t>(req.get(f(req, "second")))] =
        static_cast<std::uint8_t>(req.get(f(req, "first")));
    req.changed = true;
    return none;
}

Refusal pid(const Profile &, Onu &onu, Request &req)
{
    onu.pid = static_cast<std::int32_t>(req.get(f(req, "pid")));
    req.changed = true;
    return none;
}

using Handler = Refusal (*)(const Profile &, Onu &, Request &);

// Each command's handler, and the refusals it gives of its own beyond an
// operation byte or a count that every command is checked for.
struct Served {
    Handler handler = nullptr;
    // Places left out hold none, the enum's 0.
    std::array<Refusal, 2> refusals{};
};

// Built at compile time and indexed by command code, so the lines may stand in any order. A
// handler that comes to return another refusal must list it here: canRefuse() reads these lists to
// demand a code from the profile. Refusals for an operation or a count are judged there without a
// listing.
constexpr auto handlers = [] {
    std::array<Served, commandCodes> h{};
    h[EPON_CMD_PERS] = {pers};
    h[EPON_CMD_DEBUG] = {debug};
    h[EPON_CMD_REGISTER] = {registers, {address}};
    h[EPON_CMD_REPORT] = {report};
    h[EPON_CMD_STATS] = {stats, {selector}};
    h[EPON_CMD_LLID] = {llid, {selector}};
    h[EPON_CMD_LINK_NUM] = {linkNum};
    h[EPON_CMD_LINK_QUEUE] = {linkQueue, {selector}};
    h[EPON_CMD_MPCP_STATUS] = {mpcp, {selector}};
    h[EPON_CMD_FEC] = {fec, {selector}};
    h[EPON_CMD_PROTECT_SWITCH] = {protectSwitch};
    h[EPON_CMD_TX_POWER] = {txPower, {selector}};
    h[EPON_CMD_STATS_DUMP] = {statsDump, {selector}};
    h[EPON_CMD_STATS_GATHER] = {statsGather};
    h[EPON_CMD_SILENCE] = {silence, {selector}};
    h[EPON_CMD_BURST_CAP] = {burstCap};
    h[EPON_CMD_KEY_INUSE] = {keyInuse};
    h[EPON_CMD_KEY_MODE] = {keyMode};
    h[EPON_CMD_KEY_DATA] = {keyData};
    h[EPON_CMD_SHAPER] = {shaper, {unknownId, tableFull}};
    h[EPON_CMD_CTC_ALARM_STATE] = {alarmState};
    h[EPON_CMD_CTC_ALARM_THRESHOLD] = {alarmThreshold};
    h[EPON_CMD_CTC_STATS_PERIOD] = {ctcPeriod};
    h[EPON_CMD_CTC_STATS] = {ctcStats, {disabled, selector}};
    h[EPON_CMD_HOLDOVER] = {holdover};
    h[EPON_CMD_LOS_CHECK_TIME] = {losCheckTime};
    h[EPON_CMD_PID] = {pid};
    h[EPON_CMD_LOAD_PERS] = {loadPers, {selector}};
    h[EPON_CMD_L2_PON_STATE] = {l2PonState};
    h[EPON_CMD_LASER_ENABLE] = {laser, {selector}};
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
    // A negative countAt marks a buffer whose shape has no count field.
    if (!b || b->countAt < 0)
        return false;
    // A count equal to the buffer's most still passes. registers() relies on this test for its
    // fixed array.
    for (const Field &x : req.layout().fields)
        if (x.at == b->countAt && travelsIn(x.way, req.op()))
            return req.byte(x.at) > b->count;
    return false;
}

// Whether some request of `cmd` carries a count in.
bool takesCount(const Command &cmd)
{
    // Looks at all shapes, as the profile must be ready for any request of the command.
    for (const Layout &l : cmd.layouts)
        if (l.buffer && l.buffer->countAt >= 0)
            for (const Field &x : l.fields)
                if (x.at == l.buffer->countAt && x.way != Way::Out)
                    return true;
    return false;
}

// Whether `cmd` can come to refuse with `r` under `p`.
bool canRefuse(const Profile &p, const Command &cmd, Refusal r)
{
    if (r == operation)
        return true; // an operation byte it does not take, or a shaper action
    if (r == count)
        return takesCount(cmd);
    // A CTC statistic id is one byte: a profile may serve them all.
    if (r == selector && cmd.code == EPON_CMD_CTC_STATS)
        return p.capacities.ctcFirstId > 0 || p.capacities.ctcLastId < 255;
    // The CTC statistics list selector too, but the test above has already answered for them: a
    // profile serving ids 0 to 255 needs no such code, while one serving 1 to 255 does, since id 0
    // is refused.
    const auto &own = handlers[cmd.code].refusals;
    return std::find(own.begin(), own.end(), r) != own.end();
}

std::string quoted(std::string_view name)
{
    std::string s(1, '"');
    s += name;
    s += '"';
    return s;
}

// What keeps the model from being built on `p`; empty when nothing does.
std::string missing(const Profile &p)
{
    // Checks stop at the first gap, so a profile with several is reported one at a time.
    const profile::Capacities &c = p.capacities;
    const std::pair<bool, const char *> capacities[] = {
        {c.links > 0, "capacities.links"},
        {c.shapers > 0, "capacities.shapers"},
        {c.burstCapacities > 0, "capacities.burst_capacities"},
        {c.queueTable > 0, "capacities.queue_table"},
        {c.registers, "capacities.registers"},
        {c.ctcIds, "capacities.ctc_statistics"},
    };
    // Their ranges are the reader's to check.
    for (const auto &[given, name] : capacities)
        if (!given)
            return std::string("no ") + name;
    for (std::string_view status : {"registered", "deregistered"}) {
        std::uint8_t value;
        if (!p.mpcpValue(status, value))
            return "no MPCP status named " + quoted(status);
    }
    // Starts at 1 to skip none. A code of 0 counts as missing, since handle() answers 0 for
    // success and a refusal would look like one.
    for (const Command &cmd : commands())
        for (std::size_t r = 1; r < refusalNames.size(); ++r)
            if (canRefuse(p, cmd, Refusal(r)) && !p.refusalCode(cmd.code, refusalNames[r]))
                return "no refusal named " + quoted(refusalNames[r]) + " for " + std::string(cmd.name);
    return {};
}

} // namespace

// The bytes of sim/profile.json, embedded by the build.
extern const unsigned char builtinProfileText[];
extern const std::size_t builtinProfileSize;

const Profile &builtinProfile()
{
    // Parsed once, on the heap (a profile is large), and kept for the process's
    // life; a fork during the parse leaves the child free to parse it again.
    static constinit guest::Once once;
    static const Profile *parsed = nullptr;
    once.run([] {
        auto *p = new Profile;
        profile::Error error;
        const std::string_view text(reinterpret_cast<const char *>(builtinProfileText), builtinProfileSize);
        if (!profile::parse(text, *p, error)) {
            // The build checks the file: a fault here is this program's own.
            guest::say("tarvish-sim: ", "the built-in profile: ", error.c_str());
            std::abort();
        }
        parsed = p;
    });
    return *parsed;
}

// On false, why holds the reason and out may already hold the rejected profile, which must not be
// used.
bool loadProfile(const std::string &path, Profile &out, std::string &why)
{
    if (path.empty()) {
        out = builtinProfile();
    } else {
        profile::Error error;
        if (!profile::load(path.c_str(), out, error)) {
            // A file that cannot be read names itself; a fault in its text names the key.
            const std::string fault = error.c_str();
            // Searching backwards from 0 tests whether the text starts with the path, so that the
            // path is put in front once and not twice.
            why = fault.rfind(path + ": ", 0) == 0 ? fault : path + ": " + fault;
            return false;
        }
    }
    if (checkProfile(out, why))
        return true;
    why = (path.empty() ? std::string("the built-in profile") : path) + ": " + why;
    return false;
}

// Leaves why as it was when the profile passes.
bool checkProfile(const Profile &p, std::string &why)
{
    const std::string fault = missing(p);
    if (!fault.empty())
        why = "profile " + quoted(p.name.view()) + " cannot be simulated: " + fault;
    return fault.empty();
}

bool mayChange(const Request &req)
{
    return isSet(req) || (req.command().code == EPON_CMD_CTC_STATS && req.layout().name == "clear");
}

// The order matters: a handler runs only once its operation is one the command takes and its count
// fits. Returns 0 for success or the profile's code for the refusal; a Fault thrown on the way
// passes through to the caller.
std::uint8_t handle(const Profile &p, Onu &onu, Request &req)
{
    Refusal r;
    if (!takes(req.command().ops, req.op()))
        r = operation;
    else if (countTooLarge(req))
        r = count;
    else
        r = handlers[req.command().code].handler(p, onu, req);
    return r == none ? 0 : p.refusalCode(req.command().code, nameOf(r));
}

} // namespace sim
