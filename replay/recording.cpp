/*
 * Reads a recording, one JSON object a line, into events, and refuses it at the first fault with
 * the file, the line and the reason. load() takes the first line as the header and checks format,
 * version, command table and byte order before it reads an event. Each later line becomes one
 * Event through Reader's typed getters; if the recording comes from the other byte order, its
 * numbers are reversed in place before the event is kept. peekProfileName() fetches the header's
 * profile name on its own, ahead of load(), which takes the parsed profile.
 */
#include "recording.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "record.hpp"
#include "hex.hpp"
#include "profile.hpp"

namespace replay {
namespace {

using nlohmann::json;

constexpr std::string_view hostOrder = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "big" : "little";

// The getters return only values of the right type: each fault ends in refuse(), which throws, so
// their callers need no check. load() moves the line number on. The path is held by reference and
// must outlive the reader.
struct Reader {
    const std::string &path;
    std::size_t line = 0;

    [[noreturn]] void refuse(const std::string &fault) const
    {
        throw Refused(path + ":" + std::to_string(line) + ": " + fault);
    }
    const json &key(const json &j, const char *name) const
    {
        const auto it = j.find(name);
        if (it == j.end())
            refuse(std::string("no \"") + name + "\"");
        return *it;
    }
    // A number written as 1.0 is a float to the parser and is refused, not rounded.
    long long integer(const json &j, const char *name) const
    {
        const json &v = key(j, name);
        if (!v.is_number_integer())
            refuse(std::string("\"") + name + "\" is not an integer");
        return v.get<long long>();
    }
    std::string text(const json &j, const char *name) const
    {
        const json &v = key(j, name);
        if (!v.is_string())
            refuse(std::string("\"") + name + "\" is not a string");
        return v.get<std::string>();
    }
    // Two digits make a byte, the high one first: 0a1f gives 0x0A and 0x1F, the latter as 1 << 4 |
    // 15. An empty string gives no bytes.
    std::vector<std::uint8_t> bytes(const json &v, const char *name) const
    {
        if (!v.is_string())
            refuse(std::string("\"") + name + "\" is not a string of hexadecimal digits");
        const std::string &s = v.get_ref<const std::string &>();
        if (s.size() % 2)
            refuse(std::string("\"") + name + "\" has an odd number of digits");
        std::vector<std::uint8_t> out(s.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const int hi = protocol::hexValue(s[2 * i]), lo = protocol::hexValue(s[2 * i + 1]);
            if (hi < 0 || lo < 0)
                refuse(std::string("\"") + name + "\" is not hexadecimal");
            out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        return out;
    }
    // A null is a value of its own, the unreadable record, and gives nullopt; an absent key is
    // refused by key().
    std::optional<Record> record(const json &j, const char *name) const
    {
        const json &v = key(j, name);
        if (v.is_null())
            return std::nullopt;
        const std::vector<std::uint8_t> b = bytes(v, name);
        // Checked before the copy, which would otherwise run past the fixed array.
        if (b.size() != recordSize)
            refuse(std::string("\"") + name + "\" is not a 14-byte record");
        Record r;
        std::copy(b.begin(), b.end(), r.begin());
        return r;
    }
};

// Reversing works in both directions, big to little and back. A single byte has no order, and
// other widths are left as they are.
void swapAt(std::uint8_t *p, std::size_t width)
{
    if (width == 2 || width == 4)
        std::reverse(p, p + width);
}

// Bytes fields are strings of single bytes, the same on either processor; reversing one would
// scramble it.
void swapFields(std::uint8_t *base, std::span<const protocol::Field> fields)
{
    for (const protocol::Field &f : fields)
        if (f.format != protocol::Format::Bytes)
            swapAt(base + f.at, f.width);
}

} // namespace

std::string protocolName()
{
    // Sixteen digits and the terminator. Leading zeros are kept, so load() can compare the names
    // as plain text.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(trace::protocolDigest()));
    return std::string("fnv1a64:") + digits;
}

// The parser is told not to throw, so an empty or damaged first line gives the empty name, as a
// null profile does, and the refusal is left to load().
std::string peekProfileName(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw Refused(path + ": cannot be read");
    std::string first;
    std::getline(file, first);
    const json j = json::parse(first, nullptr, false);
    if (j.is_object() && j.contains("profile") && j["profile"].is_string())
        return j["profile"].get<std::string>();
    return {};
}

std::size_t Recording::exchanges() const
{
    std::size_t n = 0;
    for (const Event &e : events)
        n += e.kind == Event::Ioctl;
    return n;
}

Recording load(const std::string &path, const profile::Profile *driver)
{
    Recording rec;
    rec.path = path;
    Reader r{path};
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw Refused(path + ": cannot be read");
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    std::size_t at = 0;
    bool headerSeen = false;
    // Each round takes one line. The line number goes up first, so a refusal names the line at
    // hand, and the position moves past the newline before the line is judged.
    while (at < text.size()) {
        ++r.line;
        const std::size_t nl = text.find('\n', at);
        const bool whole = nl != std::string::npos;
        const std::string_view s(text.data() + at, (whole ? nl : text.size()) - at);
        at = whole ? nl + 1 : text.size();
        json j = json::parse(s, nullptr, false);
        // A last line without its newline is dropped even if it parses, since only the newline
        // shows that it was written whole. The header cannot be dropped so: nothing after it could
        // be read.
        if (!whole) {
            // The process was killed while it wrote: every line before is whole.
            if (!headerSeen)
                r.refuse("no header: the first line is cut");
            rec.cutLast = true;
            break;
        }
        if (j.is_discarded() || !j.is_object())
            r.refuse(r.line == 1 ? "no header: not a JSON object" : "a cut or damaged line: not a JSON object");
        // The format and version are checked before the other keys, whose meaning depends on them.
        if (!headerSeen) {
            if (!j.contains("format") || !j["format"].is_string() || j["format"] != formatName)
                r.refuse("no header: the first line names no format \"" + std::string(formatName) + "\"");
            const long long version = r.integer(j, "version");
            if (version != formatVersion)
                r.refuse("format version " + std::to_string(version) + ", this replay reads version " +
                         std::to_string(formatVersion));
            const std::string digest = r.text(j, "protocol");
            // Codes, shapes and offsets are looked up in this program's own table, so a recording
            // made with another one would be misread without any error.
            if (digest != protocolName())
                r.refuse("made with another command table (" + digest + ", this one is " + protocolName() + ")");
            rec.processor = r.text(j, "processor");
            rec.byteOrder = r.text(j, "byte_order");
            if (rec.byteOrder != "big" && rec.byteOrder != "little")
                r.refuse("byte order \"" + rec.byteOrder + "\" is neither big nor little");
            rec.swapped = rec.byteOrder != hostOrder;
            rec.library = r.text(j, "library");
            const json &p = r.key(j, "profile");
            rec.profileName = p.is_string() ? p.get<std::string>() : "";
            rec.started = r.text(j, "started");
            headerSeen = true;
            continue;
        }
        // The events after it would be converted by the first header's byte order, which need not
        // be theirs.
        if (j.contains("format"))
            r.refuse("a second header: two recordings in one file");
        Event e;
        e.line = r.line;
        e.seq = static_cast<std::uint64_t>(r.integer(j, "seq"));
        e.pid = static_cast<long>(r.integer(j, "pid"));
        const std::string event = r.text(j, "event");
        if (event == "open") {
            e.kind = Event::Open;
            e.flags = static_cast<int>(r.integer(j, "flags"));
            e.ret = static_cast<int>(r.integer(j, "ret"));
            e.error = static_cast<int>(r.integer(j, "errno"));
        } else if (event == "close") {
            e.kind = Event::Close;
        } else if (event == "ioctl") {
            e.code = static_cast<unsigned>(r.integer(j, "code"));
            e.sent = r.record(j, "sent");
            e.answered = r.record(j, "answered");
            e.ret = static_cast<int>(r.integer(j, "ret"));
            e.error = static_cast<int>(r.integer(j, "errno"));
            // A null leaves the result empty; integer() would refuse it.
            if (const json &res = r.key(j, "result"); !res.is_null())
                e.result = static_cast<std::uint8_t>(r.integer(j, "result"));
            if (const auto b = j.find("buffer"); b != j.end()) {
                e.buffer = true;
                if (b->contains("in"))
                    e.in = r.bytes((*b)["in"], "in");
                if (b->contains("out"))
                    e.out = r.bytes((*b)["out"], "out");
                // Withheld bytes are recorded as a number alone. Secret and unreadable ones share
                // that count, and the secret flag tells key material from memory that could not be
                // read.
                if (b->contains("secret")) {
                    e.secret = true;
                    e.withheld = static_cast<std::size_t>(r.integer(*b, "secret"));
                }
                if (b->contains("unreadable"))
                    e.withheld = static_cast<std::size_t>(r.integer(*b, "unreadable"));
                e.unknownLayout = b->contains("layout");
            }
        } else {
            r.refuse("unknown event \"" + event + "\"");
        }
        if (rec.swapped && e.kind == Event::Ioctl) {
            // The record's numbers by its shape; the buffer's by the table's
            // entry, or the profile's for statistics.
            const protocol::Layout *layout = e.layout();
            // The shape was looked up before any byte moved, and serves both records and the
            // buffer. It is null for a code the table lacks or an unreadable sent record; the
            // event's bytes then stay as recorded.
            if (layout) {
                swapFields(e.sent->data(), layout->fields);
                if (e.answered)
                    swapFields(e.answered->data(), layout->fields);
            }
            const protocol::Buffer *buffer = layout ? layout->buffer : nullptr;
            if (buffer && buffer->entrySize) {
                // Converts whole entries: with 10-byte entries, 25 bytes count as two and the last
                // 5 stay as they are.
                for (std::vector<std::uint8_t> *bytes : {&e.in, &e.out})
                    for (std::size_t i = 0; i + buffer->entrySize <= bytes->size(); i += buffer->entrySize)
                        swapFields(bytes->data() + i, buffer->entry);
            } else if (buffer && !e.out.empty()) {
                // The table lays out no entries here, so the kind byte of the sent record picks
                // the profile's layout. With a profile at hand an unknown kind is refused; the
                // 32-bit words further down are used only without one.
                const protocol::Field &kindField = protocol::field(EPON_CMD_STATS, "", "kind");
                const std::uint8_t kindByte = (*e.sent)[kindField.at];
                const profile::Stats *kind = driver ? driver->statsKind(kindByte) : nullptr;
                if (driver && !kind)
                    r.refuse("recorded on a " + rec.byteOrder + "-endian processor, and the profile lays out no "
                             "statistics of kind " + std::to_string(kindByte) + " to convert");
                // Checked before any byte is reversed, so the loop below always ends on a whole
                // entry.
                if (kind && e.out.size() % kind->entrySize)
                    r.refuse("recorded on a " + rec.byteOrder + "-endian processor: statistics of " +
                             std::to_string(e.out.size()) + " bytes are no whole entries of the profile's " +
                             std::to_string(kind->entrySize) + " bytes");
                if (kind) {
                    // A field is reversed within its own entry: with 12-byte entries counted from
                    // 0, the field at 4 of entry 2 starts at 2 * 12 + 4 = 28.
                    for (std::size_t i = 0; i + kind->entrySize <= e.out.size(); i += kind->entrySize)
                        for (std::size_t f = 0; f < kind->fieldCount; ++f)
                            swapAt(e.out.data() + i + kind->fields[f].at, kind->fields[f].width);
                } else {
                    if (e.out.size() % 4)
                        r.refuse("recorded on a " + rec.byteOrder + "-endian processor: statistics of " +
                                 std::to_string(e.out.size()) + " bytes are no 32-bit words, and no profile "
                                 "lays them out (--profile)");
                    for (std::size_t i = 0; i < e.out.size(); i += 4)
                        swapAt(e.out.data() + i, 4);
                }
            }
        }
        rec.events.push_back(std::move(e));
    }
    // Only an empty file gets here, since the loop refuses a first line that is cut or is no
    // header. The loop never ran, so the line number is still 0 and is set to 1 for the message.
    if (!headerSeen) {
        r.line = 1;
        r.refuse("no header: the file is empty");
    }
    return rec;
}

} // namespace replay
