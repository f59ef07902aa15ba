#include "match.hpp"

#include <cstring>
#include <stdexcept>

#include "text.hpp"

namespace replay {
namespace {

constexpr std::string_view commandPrefix = "EPON_CMD_";

// Touches the ASCII letters A to Z alone, so the result does not depend on the locale.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Takes three spellings: the full name, the name without its prefix, and the latter in lower case.
// Mixed case such as Shaper matches none and gives null. Each table name must be at least as long
// as the prefix, for remove_prefix() does not check.
const protocol::Command *byName(std::string_view s)
{
    for (const protocol::Command &c : protocol::commands()) {
        std::string_view bare = c.name;
        bare.remove_prefix(commandPrefix.size());
        if (c.name == s || bare == s || lower(bare) == s)
            return &c;
    }
    return nullptr;
}

// Matched per command, not per shape: one entry hides the field in each shape of the command and
// in its buffer entries alike.
bool ignoredField(const IgnoreList &list, unsigned code, std::string_view field)
{
    for (const Ignored &i : list)
        if (i.code == code && i.field == field)
            return true;
    return false;
}

std::string opName(std::uint8_t op)
{
    return op == EPON_OP_SET ? "set" : op == EPON_OP_GET ? "get" : std::to_string(op);
}

std::string hexOf(const Record &r)
{
    std::string s(text::hexSize(r.size(), 0), '\0');
    text::hex(s.data(), r.data(), r.size());
    s.pop_back();
    return s;
}

} // namespace

std::string commandName(unsigned code)
{
    const protocol::Command *c = protocol::command(code);
    return c ? std::string(c->name) : "request " + std::to_string(code);
}

std::string show(const protocol::Field &f, const std::uint8_t *base)
{
    if (f.format == protocol::Format::Bytes || !(f.width == 1 || f.width == 2 || f.width == 4)) {
        std::string s(text::hexSize(f.width, 0), '\0');
        text::hex(s.data(), base + f.at, f.width);
        s.pop_back();
        return s;
    }
    const std::uint32_t v = protocol::getField(base, f);
    if (f.format == protocol::Format::Signed)
        return std::to_string(f.width == 1 ? static_cast<std::int8_t>(v)
                              : f.width == 2 ? static_cast<std::int16_t>(v) : static_cast<std::int32_t>(v));
    if (f.format == protocol::Format::Hex) {
        char s[16];
        std::snprintf(s, sizeof s, "0x%0*x", 2 * f.width, v);
        return s;
    }
    return std::to_string(v);
}

Ignored parseIgnored(std::string_view item)
{
    const auto dot = item.rfind('.');
    if (dot == std::string_view::npos)
        throw std::invalid_argument("expected COMMAND.FIELD, got '" + std::string(item) + "'");
    const protocol::Command *c = byName(item.substr(0, dot));
    if (!c)
        throw std::invalid_argument("unknown command '" + std::string(item.substr(0, dot)) +
                                    "' (a name of EponStackCmd such as EPON_CMD_SHAPER, SHAPER or shaper)");
    const std::string_view field = item.substr(dot + 1);
    // Collected for the error message alone; a field found in some shape returns before it is
    // used.
    std::string names;
    for (const protocol::Layout &l : c->layouts) {
        for (const protocol::Field &f : l.fields) {
            if (f.name == field)
                return {c->code, std::string(field)};
            names += (names.empty() ? "" : ", ") + std::string(f.name);
        }
        if (l.buffer)
            for (const protocol::Field &f : l.buffer->entry) {
                if (f.name == field)
                    return {c->code, std::string(field)};
                names += (names.empty() ? "" : ", ") + std::string(f.name);
            }
    }
    throw std::invalid_argument(std::string(c->name) + " has no field '" + std::string(field) + "'" +
                                (names.empty() ? "" : " (its fields: " + names + ")"));
}

std::string encode(const IgnoreList &list)
{
    std::string s;
    for (const Ignored &i : list)
        s += (s.empty() ? "" : ",") + std::to_string(i.code) + ":" + i.field;
    return s;
}

// The inverse of encode(): 7:first,9:level gives two entries, empty text none. An item without a
// colon is skipped, and a code that does not start with a number makes std::stoul throw.
IgnoreList decode(std::string_view text)
{
    IgnoreList list;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const auto colon = item.find(':');
        if (colon != std::string_view::npos)
            list.push_back({static_cast<unsigned>(std::stoul(std::string(item.substr(0, colon)))),
                            std::string(item.substr(colon + 1))});
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return list;
}

std::string difference(const Event &recorded, const Sent &sent, const IgnoreList &ignored)
{
    if (recorded.kind == Event::Open)
        return "recorded an open of the device, sent " + commandName(sent.code);
    const std::string name = commandName(recorded.code);
    if (recorded.code != sent.code)
        return "recorded " + name + ", sent " + commandName(sent.code);
    // Two unreadable records agree; if only one is unreadable they differ, and there are no bytes
    // to compare.
    if (!recorded.sent || !sent.record)
        return recorded.sent || sent.record
                   ? name + " record: recorded " + (recorded.sent ? "readable" : "unreadable") + ", sent " +
                         (sent.record ? "readable" : "unreadable")
                   : std::string();
    const Record &was = *recorded.sent, &now = *sent.record;
    if (!recorded.command()) // a request number the table has none for: its bytes alone
        return was == now ? std::string() : name + " record: recorded " + hexOf(was) + ", sent " + hexOf(now);
    // Byte 1 is the operation. It decides which fields travel in, so it must agree before any
    // field is compared.
    const std::uint8_t op = was[1];
    if (op != now[1])
        return name + " op: recorded " + opName(op) + ", sent " + opName(now[1]);
    // Not null here: the command is in the table and the record was readable.
    const protocol::Layout &layout = *recorded.layout();
    const protocol::Layout &nowLayout = protocol::layoutOf(*recorded.command(), now.data());
    // Shapes live in one table, so the same address means the same shape. Past this point one
    // layout describes both records.
    if (&layout != &nowLayout)
        return name + " shape: recorded " + std::string(layout.name) + ", sent " + std::string(nowLayout.name);
    std::string diff;
    const auto add = [&](const std::string &what) { diff += (diff.empty() ? "" : "; ") + what; };
    // Raw bytes can be compared because load() has brought the recording to this host's order.
    for (const protocol::Field &f : layout.fields)
        if (protocol::travelsIn(f.way, op) && !ignoredField(ignored, recorded.code, f.name) &&
            std::memcmp(was.data() + f.at, now.data() + f.at, f.width) != 0)
            add(name + " " + std::string(f.name) + ": recorded " + show(f, was.data()) + ", sent " +
                show(f, now.data()));
    const protocol::Buffer *buffer = layout.buffer;
    // Without an entry layout there are no fields to compare, and a secret buffer is neither
    // compared nor shown.
    if (!buffer || !buffer->entrySize || buffer->secret)
        return diff;
    const std::size_t size = buffer->entrySize;
    // Entries are paired by index, so a different number ends the comparison here. With 10-byte
    // entries, 30 bytes against 20 read as 3 against 2.
    if (recorded.in.size() != sent.in.size()) {
        add(name + " entries: recorded " + std::to_string(recorded.in.size() / size) + ", sent " +
            std::to_string(sent.in.size() / size));
        return diff;
    }
    for (std::size_t i = 0; i * size < sent.in.size(); ++i)
        for (const protocol::Field &f : buffer->entry)
            if (protocol::travelsIn(f.way, op) && !ignoredField(ignored, recorded.code, f.name) &&
                std::memcmp(recorded.in.data() + i * size + f.at, sent.in.data() + i * size + f.at, f.width) != 0)
                add(name + " entry " + std::to_string(i) + " " + std::string(f.name) + ": recorded " +
                    show(f, recorded.in.data() + i * size) + ", sent " + show(f, sent.in.data() + i * size));
    return diff;
}

} // namespace replay
