#include "recording.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "match.hpp"
#include "record.hpp"
#include "text.hpp"
#include "profile.hpp"

namespace replay {
namespace {

using nlohmann::json;

constexpr std::string_view hostOrder = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "big" : "little";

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
    // A number of the key, refused unless an integer in [least, most]: a
    // forged or damaged one is never cut to fit.
    long long integer(const json &j, const char *name, long long least = LLONG_MIN, long long most = LLONG_MAX) const
    {
        const json &v = key(j, name);
        if (!v.is_number_integer())
            refuse(std::string("\"") + name + "\" is not an integer");
        const bool above = v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(most);
        const long long n = above ? most : v.get<long long>();
        if (above || n < least || n > most)
            refuse(std::string("\"") + name + "\" is " + v.dump() + ", out of range " + std::to_string(least) + ".." +
                   std::to_string(most));
        return n;
    }
    std::string text(const json &j, const char *name) const
    {
        const json &v = key(j, name);
        if (!v.is_string())
            refuse(std::string("\"") + name + "\" is not a string");
        return v.get<std::string>();
    }
    std::vector<std::uint8_t> bytes(const json &v, const char *name) const
    {
        if (!v.is_string())
            refuse(std::string("\"") + name + "\" is not a string of hexadecimal digits");
        const std::string &s = v.get_ref<const std::string &>();
        if (s.size() % 2)
            refuse(std::string("\"") + name + "\" has an odd number of digits");
        std::vector<std::uint8_t> out(s.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const int hi = text::hexValue(s[2 * i]), lo = text::hexValue(s[2 * i + 1]);
            if (hi < 0 || lo < 0)
                refuse(std::string("\"") + name + "\" is not hexadecimal");
            out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        return out;
    }
    std::optional<Record> record(const json &j, const char *name) const
    {
        const json &v = key(j, name);
        if (v.is_null())
            return std::nullopt;
        const std::vector<std::uint8_t> b = bytes(v, name);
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

namespace {

// The answer an exchange's request leaves room for, in bytes: its count of
// entries (the table's most where the driver answers the count) of the
// table's size, or of the profile's for statistics; none where no entry
// field travels out. Null: statistics of a kind no profile sizes.
std::optional<std::size_t> roomFor(const Event &e, const protocol::Buffer &b, const profile::Stats *kind)
{
    const std::uint8_t *sent = e.sent->data();
    const std::uint8_t op = sent[1];
    if (!b.entrySize) {
        if (!kind)
            return std::nullopt;
        return protocol::entriesOf(b, sent) * kind->entrySize;
    }
    bool out = false;
    for (const protocol::Field &f : b.entry)
        out |= protocol::travelsOut(f.way, op);
    if (!out || b.secret)
        return 0;
    std::size_t count = protocol::entriesOf(b, sent);
    for (const protocol::Field &f : e.layout()->fields)
        if (b.countAt >= 0 && f.at == b.countAt && protocol::travelsOut(f.way, op))
            count = b.count; // a get the driver tells how many it answered
    return count * b.entrySize;
}

struct KeepErrno {
    int error = errno;
    ~KeepErrno() { errno = error; }
};

std::string entries(std::size_t n, std::size_t size)
{
    return std::to_string(n) + (n == 1 ? " entry" : " entries") + " of " + std::to_string(size) + " bytes";
}

} // namespace

Recording load(const std::string &path, const profile::Profile *driver, bool sized)
{
    const KeepErrno kept; // the replay's driver loads inside a host's open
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
    while (at < text.size()) {
        ++r.line;
        const std::size_t nl = text.find('\n', at);
        const bool whole = nl != std::string::npos;
        const std::string_view s(text.data() + at, (whole ? nl : text.size()) - at);
        at = whole ? nl + 1 : text.size();
        if (!whole) {
            // The process was killed while it wrote: every line before is whole.
            if (!headerSeen)
                r.refuse("no header: the first line is cut");
            rec.cutLast = true;
            break;
        }
        // The JSON reader would pass over both: the recorder writes neither.
        if (s.substr(0, 3) == "\xEF\xBB\xBF")
            r.refuse(r.line == 1 ? "no header: a byte-order mark before it" : "a damaged line: a byte-order mark "
                                                                               "before it");
        if (s.find('\0') != std::string_view::npos)
            r.refuse("a damaged line: a NUL byte in it");
        json j = json::parse(s, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            r.refuse(r.line == 1 ? "no header: not a JSON object" : "a cut or damaged line: not a JSON object");
        if (!headerSeen) {
            if (!j.contains("format") || !j["format"].is_string() || j["format"] != formatName)
                r.refuse("no header: the first line names no format \"" + std::string(formatName) + "\"");
            const long long version = r.integer(j, "version");
            if (version != formatVersion)
                r.refuse("format version " + std::to_string(version) + ", this replay reads version " +
                         std::to_string(formatVersion));
            const std::string digest = r.text(j, "protocol");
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
        if (j.contains("format"))
            r.refuse("a second header: two recordings in one file");
        Event e;
        e.line = r.line;
        e.seq = static_cast<std::uint64_t>(r.integer(j, "seq", 0));
        e.pid = static_cast<long>(r.integer(j, "pid", 1, INT_MAX));
        const std::string event = r.text(j, "event");
        constexpr long long errnoMost = 4095;
        if (event == "open") {
            e.kind = Event::Open;
            e.flags = static_cast<int>(r.integer(j, "flags", INT_MIN, INT_MAX));
            e.ret = static_cast<int>(r.integer(j, "ret", -1, INT_MAX));
            e.error = static_cast<int>(r.integer(j, "errno", 0, errnoMost));
        } else if (event == "close") {
            e.kind = Event::Close;
        } else if (event == "ioctl") {
            e.code = static_cast<unsigned>(r.integer(j, "code", 0, UINT_MAX));
            e.sent = r.record(j, "sent");
            e.answered = r.record(j, "answered");
            e.ret = static_cast<int>(r.integer(j, "ret", INT_MIN, INT_MAX));
            e.error = static_cast<int>(r.integer(j, "errno", 0, errnoMost));
            if (const json &res = r.key(j, "result"); !res.is_null())
                e.result = static_cast<std::uint8_t>(r.integer(j, "result", 0, 255));
            if (const auto b = j.find("buffer"); b != j.end()) {
                constexpr long long withheldMost = TARVISH_BATCH_MAX * 1024;
                e.buffer = true;
                if (b->contains("in"))
                    e.in = r.bytes((*b)["in"], "in");
                if (b->contains("out"))
                    e.out = r.bytes((*b)["out"], "out");
                if (b->contains("raw"))
                    e.raw = r.bytes((*b)["raw"], "raw");
                if (b->contains("secret")) {
                    e.secret = true;
                    e.withheld = static_cast<std::size_t>(r.integer(*b, "secret", 0, withheldMost));
                }
                if (b->contains("unreadable"))
                    e.withheld = static_cast<std::size_t>(r.integer(*b, "unreadable", 0, withheldMost));
                e.unknownLayout = b->contains("layout");
            }
        } else {
            r.refuse("unknown event \"" + event + "\"");
        }
        if (e.kind != Event::Open && j.contains("fd"))
            r.integer(j, "fd", 0, INT_MAX); // not matched, but held to its range as every number is
        const protocol::Layout *layout = e.kind == Event::Ioctl ? e.layout() : nullptr;
        const protocol::Buffer *buffer = layout ? layout->buffer : nullptr;
        if (e.kind == Event::Ioctl && (!e.out.empty() || !e.raw.empty()) && !buffer)
            r.refuse(commandName(e.code) + ": an answer in a buffer the request names none of");
        const profile::Stats *kind = nullptr;
        if (buffer && !buffer->entrySize) {
            const protocol::Field &kindField = protocol::field(EPON_CMD_STATS, "", "kind");
            kind = driver ? driver->statsKind((*e.sent)[kindField.at]) : nullptr;
        }
        const std::string order = rec.swapped ? "recorded on a " + rec.byteOrder + "-endian processor: " : "";
        if (buffer && !buffer->entrySize && (!e.out.empty() || !e.raw.empty())) {
            // Statistics: their entries are as large as the profile given now says.
            const std::size_t count = protocol::entriesOf(*buffer, e.sent->data());
            if (!kind && (sized || rec.swapped))
                r.refuse(order + "statistics " + (e.raw.empty() ? "of " + std::to_string(e.out.size()) + " bytes"
                                                                : std::string("kept raw")) +
                         ", and no profile lays out their entries (--profile)");
            if (!kind) {
                e.unknownLayout = true; // left as the caller had them
                e.out.clear();
            } else if (!e.raw.empty()) {
                if (e.raw.size() < count * kind->entrySize)
                    r.refuse("statistics kept raw: " + std::to_string(e.raw.size()) + " bytes, fewer than the " +
                             entries(count, kind->entrySize) + " of the profile");
                e.out.assign(e.raw.begin(), e.raw.begin() + static_cast<std::ptrdiff_t>(count * kind->entrySize));
            } else if (e.out.size() % kind->entrySize) {
                r.refuse(order + "statistics of " + std::to_string(e.out.size()) +
                         " bytes are no whole entries of the profile's " + std::to_string(kind->entrySize) +
                         " bytes");
            }
            e.raw.clear();
        }
        if (buffer && !e.out.empty()) {
            // Never more than the request leaves room for: the replay writes it through the caller's address.
            const std::optional<std::size_t> room = roomFor(e, *buffer, kind);
            const std::size_t size = buffer->entrySize ? buffer->entrySize : kind->entrySize;
            if (e.out.size() % size)
                r.refuse(commandName(e.code) + ": an answer of " + std::to_string(e.out.size()) +
                         " bytes, no whole entries of " + std::to_string(size));
            if (room && e.out.size() > *room)
                r.refuse(commandName(e.code) + ": an answer of " + entries(e.out.size() / size, size) +
                         ", more than the request leaves room for (" + entries(*room / size, size) + ")");
        }
        if (rec.swapped && layout) {
            // The record's numbers by its shape; the buffer's by the table's
            // entry, or the profile's for statistics.
            swapFields(e.sent->data(), layout->fields);
            if (e.answered)
                swapFields(e.answered->data(), layout->fields);
            if (buffer && buffer->entrySize) {
                for (std::vector<std::uint8_t> *bytes : {&e.in, &e.out})
                    for (std::size_t i = 0; i + buffer->entrySize <= bytes->size(); i += buffer->entrySize)
                        swapFields(bytes->data() + i, buffer->entry);
            } else if (kind) {
                for (std::size_t i = 0; i + kind->entrySize <= e.out.size(); i += kind->entrySize)
                    for (std::size_t f = 0; f < kind->fieldCount; ++f)
                        swapAt(e.out.data() + i + kind->fields[f].at, kind->fields[f].width);
            }
        }
        rec.events.push_back(std::move(e));
    }
    if (!headerSeen) {
        r.line = 1;
        r.refuse("no header: the file is empty");
    }
    return rec;
}

} // namespace replay
