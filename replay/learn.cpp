/*
 * Rebuilds an ONU on the simulator's model from recorded ioctl exchanges, then counts what was
 * learned or saves it. learn starts from the factory's defaults and walks the events in recorded
 * order, so a later value overwrites an earlier one. Sets run through the simulator's own handler
 * by way of apply, while gets go to learnGet, which writes the answered values into the model or
 * has asSet turn the answer into a set. learnedValues and writeStateFile then work on the finished
 * model, the first by comparing its flattened JSON with that of a factory ONU.
 */
#include "learn.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "profile.hpp"
#include "state.hpp"

namespace replay {
namespace {

using protocol::Field;

// Returns null when the layout has no such field. The callers here dereference the result at once,
// so a name they ask for must exist in the layout at hand. The pointer points into l.fields and
// lasts as long as the layout does.
const Field *fieldOf(const protocol::Layout &l, std::string_view name)
{
    for (const Field &f : l.fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Runs a set through the model, its buffer from `entries`.
void apply(const profile::Profile &p, sim::Onu &onu, const protocol::Command &cmd, Record record,
           std::vector<std::uint8_t> entries)
{
    // Byte 0 carries the result, and an answered record may be passed in, so it is cleared before
    // the handler sees it. Both record and entries are copies: whatever the handler writes into
    // them leaves the recording as it was.
    record[0] = 0;
    sim::Request req(cmd, record.data(), reinterpret_cast<std::uintptr_t>(entries.data()));
    try {
        sim::handle(p, onu, req);
    } catch (const sim::Fault &) {
        // a buffer the recording does not hold: nothing learned from it
    }
}

// A get's answer as the set that would leave the ONU so: the values that
// travelled out now travel in.
void asSet(const profile::Profile &p, sim::Onu &onu, const Event &e)
{
    Record record = *e.answered;
    // Byte 1 is the operation, the same byte learn reads to tell sets from gets.
    record[1] = EPON_OP_SET;
    apply(p, onu, *e.command(), record, e.out);
}

// Values that a set could not put into the model, such as counters or a link's registration, are
// written to it directly by the cases here; other commands fall to the default and go through
// asSet.
void learnGet(const profile::Profile &p, sim::Onu &onu, const Event &e)
{
    const protocol::Layout &l = *e.layout();
    const std::uint8_t *a = e.answered->data();
    const auto get = [&](const char *name) { return protocol::getField(a, *fieldOf(l, name)); };
    switch (e.code) {
    case EPON_CMD_LLID:
        // The bound keeps a link number from the recording inside the model's links. An answer of
        // noLlid changes nothing, so an LLID learned earlier stays.
        if (const auto link = get("link"); link < onu.links.size() && get("llid") != sim::noLlid)
            onu.links[link].llid = static_cast<std::uint16_t>(get("llid"));
        return;
    case EPON_CMD_MPCP_STATUS:
        if (const auto link = get("link"); link < onu.links.size()) {
            std::uint8_t registered = 0;
            // The number that stands for a registered link comes from the profile, and the model
            // keeps just the yes or no of the comparison.
            p.mpcpValue("registered", registered);
            onu.links[link].registered = get("status") == registered;
        }
        return;
    case EPON_CMD_STATS: {
        const std::uint8_t kind = static_cast<std::uint8_t>(get("kind"));
        const profile::Stats *s = p.statsKind(kind);
        if (!s)
            return;
        auto &values = onu.stats.byKind[kind - 1];
        // Takes whole entries and leaves a partial one at the end: with 12-byte entries and 30
        // bytes, i = 0 and 1 pass (12 and 24), and i = 2 would need 36.
        for (std::size_t i = 0; (i + 1) * s->entrySize <= e.out.size(); ++i) {
            std::uint32_t number;
            std::uint64_t value;
            s->decode(e.out.data() + i * s->entrySize, i, number, value);
            // Values are stored by the counter's position in the profile's list, not by its
            // number, so the decoded number is looked up first. A number the profile does not list
            // is dropped.
            for (std::size_t c = 0; c < s->counterCount && c < values.size(); ++c)
                if (s->counters[c].number == number)
                    values[c] = value;
        }
        return;
    }
    case EPON_CMD_KEY_INUSE:
        onu.keys.inUse[static_cast<std::uint8_t>(get("selector"))] = static_cast<std::uint8_t>(get("key_inuse"));
        return;
    case EPON_CMD_SHAPER:
        if (l.name == "read")
            onu.shapers[static_cast<std::uint8_t>(get("id"))] = {get("first"), get("second"),
                                                                  static_cast<std::uint16_t>(get("third"))};
        return;
    case EPON_CMD_CTC_STATS: {
        if (l.name != "fetch" || !l.buffer)
            return;
        auto &counters = onu.ctc.counters[static_cast<std::uint8_t>(get("selector"))];
        const protocol::Buffer &b = *l.buffer;
        for (std::size_t i = 0; (i + 1) * b.entrySize <= e.out.size(); ++i) {
            const std::uint8_t *entry = e.out.data() + i * b.entrySize;
            const auto id = static_cast<std::uint8_t>(protocol::getField(entry, b.entry[0]));
            // A counter travels as two 32-bit halves, the high one first. The high half is widened
            // before the shift, which would otherwise push all its bits out: 1 and 5 give
            // 4294967301.
            counters[id] = std::uint64_t{protocol::getField(entry, b.entry[1])} << 32 |
                           protocol::getField(entry, b.entry[2]);
        }
        return;
    }
    case EPON_CMD_LINK_QUEUE: // the queue table's bytes are not recorded: its value alone
    case EPON_CMD_STATS_DUMP: return;
    default:
        // A command that can be read but not set has no set to turn its answer into, so its answer
        // is passed over.
        if (e.command()->ops == protocol::Ops::SetGet)
            asSet(p, onu, e);
    }
}

// Gives every leaf a path of its keys and array positions: {"a":{"b":1},"c":[7]} becomes /a/b = 1
// and /c/0 = 7. An empty object or array has no leaves, so it is entered under its own path and
// can still be compared.
void flatten(const nlohmann::json &j, const std::string &path, std::map<std::string, nlohmann::json> &out)
{
    if (j.is_object() || j.is_array()) {
        std::size_t i = 0;
        for (auto it = j.begin(); it != j.end(); ++it, ++i)
            flatten(*it, path + "/" + (j.is_object() ? it.key() : std::to_string(i)), out);
        if (j.empty())
            out[path] = j;
    } else {
        out[path] = j;
    }
}

} // namespace

// A command without a case here counts as "settings", so one whose values live under another key
// needs its own case.
std::string family(unsigned code)
{
    switch (code) {
    case EPON_CMD_PERS:
    case EPON_CMD_LOAD_PERS: return "pers";
    case EPON_CMD_REGISTER: return "registers";
    case EPON_CMD_LLID:
    case EPON_CMD_MPCP_STATUS: return "links";
    case EPON_CMD_STATS:
    case EPON_CMD_STATS_DUMP:
    case EPON_CMD_STATS_GATHER: return "stats";
    case EPON_CMD_LINK_QUEUE:
    case EPON_CMD_BURST_CAP: return "queues";
    case EPON_CMD_SHAPER: return "shapers";
    case EPON_CMD_CTC_ALARM_STATE:
    case EPON_CMD_CTC_ALARM_THRESHOLD:
    case EPON_CMD_CTC_STATS_PERIOD:
    case EPON_CMD_CTC_STATS: return "ctc";
    case EPON_CMD_TX_POWER:
    case EPON_CMD_SILENCE:
    case EPON_CMD_LASER_ENABLE: return "transmitter";
    case EPON_CMD_KEY_INUSE:
    case EPON_CMD_KEY_MODE:
    case EPON_CMD_KEY_DATA: return "keys";
    case EPON_CMD_PID: return "pid";
    default: return "settings";
    }
}

sim::Onu learn(const Recording &rec, const profile::Profile &p)
{
    sim::Onu onu = sim::defaults(p);
    for (const Event &e : rec.events) {
        // Success is tested twice, since an ioctl can return 0 while byte 0 of the answered record
        // reports an error. Both records must be present, because the code below reads the request
        // as well as the answer.
        if (e.kind != Event::Ioctl || e.ret != 0 || !e.sent || !e.answered || (*e.answered)[0] != 0 ||
            !e.command())
            continue;
        const protocol::Command &cmd = *e.command();
        if ((*e.sent)[1] != EPON_OP_SET) {
            learnGet(p, onu, e);
            continue;
        }
        // Sets that do something rather than hold a value, and key material never recorded.
        if (e.code == EPON_CMD_STATS_GATHER || e.code == EPON_CMD_LOAD_PERS || e.code == EPON_CMD_KEY_DATA ||
            e.layout()->name == "clear")
            continue;
        if (e.code == EPON_CMD_SHAPER && e.layout()->name == "add") {
            // The device's id, whatever the model would have chosen.
            const Field &id = *fieldOf(*e.layout(), "id");
            // The id is read from the answer and the three values from the request. Run through
            // apply, the model would pick an id itself, and later recorded exchanges naming the
            // device's id could then miss this shaper.
            const auto given = static_cast<std::uint8_t>(protocol::getField(e.answered->data(), id));
            onu.shapers[given] = {protocol::getField(e.sent->data(), *fieldOf(*e.layout(), "first")),
                                  protocol::getField(e.sent->data(), *fieldOf(*e.layout(), "second")),
                                  static_cast<std::uint16_t>(
                                      protocol::getField(e.sent->data(), *fieldOf(*e.layout(), "third")))};
            continue;
        }
        apply(p, onu, cmd, *e.sent, e.in);
    }
    return onu;
}

std::map<std::string, std::size_t> learnedValues(const sim::Onu &onu, const profile::Profile &p)
{
    std::map<std::string, nlohmann::json> now, factory;
    flatten(nlohmann::json::parse(sim::toJson(onu, p)), "", now);
    flatten(nlohmann::json::parse(sim::toJson(sim::defaults(p), p)), "", factory);
    std::map<std::string, std::size_t> counts;
    for (const auto &[path, value] : now) {
        // The first path component is the family: in /links/0/llid the next slash is at 6, so 5
        // characters from position 1 give "links". Without a second slash the count is huge and
        // substr stops at the end of the string.
        const std::string top = path.substr(1, path.find('/', 1) - 1);
        if (top == "format" || top == "version")
            continue;
        counts[top]; // every family named, learned or not
        const auto it = factory.find(path);
        // A path the factory's state lacks, such as an added shaper's, counts as learned just like
        // a changed value.
        if (it == factory.end() || it->second != value)
            ++counts[top];
    }
    return counts;
}

void writeStateFile(const sim::Onu &onu, const profile::Profile &p, const std::string &path)
{
    sim::StateFile::reset(path, p);
    sim::StateFile file(path, p);
    // The callback replaces the file's whole ONU with the learned one and marks it changed, so
    // nothing of the state that reset left is merged in.
    file.exchange([&](sim::Onu &o, bool &changed) {
        o = onu;
        changed = true;
        return std::uint8_t{0};
    });
}

} // namespace replay
