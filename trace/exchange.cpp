#include "exchange.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "device.hpp"
#include "errno_name.hpp"
#include "line.hpp"
#include "profile.hpp"
#include "user_memory.hpp"

namespace trace {
namespace {

using namespace std::literals;
using protocol::Buffer;
using protocol::Field;
using protocol::Format;

std::uintptr_t at(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

// The statistics entries are the driver's: only a profile can decode them.
bool driverLaid(const protocol::Command &cmd)
{
    return cmd.code == EPON_CMD_STATS;
}

// Whether any of an entry's fields travels the way asked for this operation.
bool carries(const Buffer &buffer, bool (*travels)(protocol::Way, std::uint8_t), std::uint8_t op)
{
    for (const Field &f : buffer.entry)
        if (travels(f.way, op))
            return true;
    return false;
}

// Entries the caller hands over, as the sent record counts them.
std::size_t entriesIn(const Buffer &buffer, const std::uint8_t *request)
{
    return carries(buffer, protocol::travelsIn, request[1]) ? protocol::entriesOf(buffer, request) : 0;
}

bool isNumber(const Field &f)
{
    return f.format != Format::Bytes && (f.width == 1 || f.width == 2 || f.width == 4);
}

std::int64_t signedOf(const Field &f, std::uint32_t v)
{
    switch (f.width) {
    case 1: return static_cast<std::int8_t>(v);
    case 2: return static_cast<std::int16_t>(v);
    default: return static_cast<std::int32_t>(v);
    }
}

// The bytes a record field is shown from: as sent, or as answered; null when
// it travelled neither way in this exchange.
const std::uint8_t *recordBytes(const Facts &f, const Field &field)
{
    if (protocol::travelsIn(field.way, f.op))
        return f.request;
    if (f.answered && protocol::travelsOut(field.way, f.op))
        return f.answer;
    return nullptr;
}

// The same for entry `i` of a buffer the table lays out; null where the
// column's entries are fewer.
const std::uint8_t *entryBytes(const Facts &f, std::size_t i, const Facts::Column &c)
{
    const std::size_t size = f.layout->buffer->entrySize;
    if (c.out)
        return i < f.entriesOut ? f.table.out + i * size : nullptr;
    return i < f.entriesIn ? f.table.in + i * size : nullptr;
}

// A record field of the exchange's layout by name; null where it has none
// (the trace never aborts its host for a name the table lacks).
const Field *recordField(const protocol::Layout &layout, std::string_view name)
{
    for (const Field &field : layout.fields)
        if (field.name == name)
            return &field;
    return nullptr;
}

bool hasShapes(const Facts &f)
{
    return f.command && f.command->layouts.size() > 1;
}

bool succeeded(const Facts &f)
{
    return f.answered && f.result == 0;
}

// The statistics a fetch asks for (a buffer and a count in range), decoded
// by the profile: the kind, as many entries as the count asks and the kind
// has counters, the bytes of each entry that its fields span, and how many
// whole entries one copy into the scratch takes (each copy is a system
// call). Asked for with no kind: the layout is unknown.
struct StatsPlan {
    bool asked = false;
    const profile::Stats *kind = nullptr;
    std::size_t n = 0, read = 0, perCopy = 0;

    // The bytes of the copy of entries i.. (at most perCopy of them).
    std::size_t bytes(std::size_t i) const
    {
        const std::size_t k = std::min(perCopy, n - i);
        return k == 1 ? read : k * kind->entrySize;
    }
};

StatsPlan planStatistics(const Facts &f, const Buffer &buffer, const profile::Profile *driver)
{
    StatsPlan plan;
    const std::size_t count = f.request[buffer.countAt];
    if (!f.address || count == 0 || count > buffer.count)
        return plan;
    plan.asked = true;
    const Field *kindField = recordField(*f.layout, "kind");
    const profile::Stats *kind = driver && kindField ? driver->statsKind(f.request[kindField->at]) : nullptr;
    if (kind)
        for (std::size_t i = 0; i < kind->fieldCount; ++i)
            plan.read = std::max<std::size_t>(plan.read, kind->fields[i].at + kind->fields[i].width);
    if (!kind || plan.read > statisticsEntryMax)
        return plan;
    plan.kind = kind;
    plan.n = std::min<std::size_t>(count, kind->counterCount);
    plan.perCopy = std::max<std::size_t>(1, statisticsEntryMax / kind->entrySize);
    return plan;
}

// A statistics fetch into `scratch` (statisticsEntryMax bytes), whose
// first copy `ahead` tells: made whole, or not made (then made here).
void gatherStatistics(Facts &f, const StatsPlan &plan, std::uint8_t *scratch, bool ahead)
{
    f.content = Content::Entries;
    if (!succeeded(f) || !plan.asked)
        return;
    if (!plan.kind) {
        f.content = Content::Unknown;
        return;
    }
    const profile::Stats &kind = *plan.kind;
    for (std::size_t i = 0; i < plan.n; i += plan.perCopy) {
        const bool copied = (i == 0 && ahead) ||
            preload::copyFromUser(scratch, f.address + i * kind.entrySize, plan.bytes(i));
        if (!copied) {
            f.content = Content::Unreadable;
            f.bytes = plan.n * kind.entrySize;
            return;
        }
        const std::size_t k = std::min(plan.perCopy, plan.n - i);
        for (std::size_t j = 0; j < k; ++j) {
            Statistic &s = f.statistics[i + j];
            std::uint64_t value;
            kind.decode(scratch + j * kind.entrySize, i + j, s.counter, value);
            s.value = value;
            const profile::Counter *c = kind.counter(s.counter);
            s.name = c ? c->name.bytes.data() : nullptr;
        }
    }
    f.content = Content::Statistics;
    f.entries = plan.n;
}

} // namespace

void capture(Sent &sent, unsigned long code, const void *request, int fd)
{
    clock_gettime(CLOCK_REALTIME, &sent.time);
    sent.fd = fd;
    sent.entryBytes = 0;
    sent.entriesReadable = true;
    sent.readable = preload::copyFromUser(sent.request, at(request), requestSize);
    sent.command = protocol::command(code);
    sent.layout = sent.readable && sent.command ? &protocol::layoutOf(*sent.command, sent.request) : nullptr;
    if (!sent.layout || driverLaid(*sent.command))
        return;
    const Buffer *buffer = sent.layout->buffer;
    if (!buffer || buffer->secret)
        return;
    sent.entryBytes = entriesIn(*buffer, sent.request) * buffer->entrySize;
    sent.entriesReadable = sent.entryBytes <= bufferMax &&
        preload::copyFromUser(sent.entries, bufferAddress(*buffer, sent.request), sent.entryBytes);
}

Facts gather(const Sent &sent, unsigned long code, const void *request, int ret, int error,
             const profile::Profile *driver)
{
    Facts f;
    f.time = sent.time;
    f.duration = sent.duration;
    f.pid = preload::processId();
    f.fd = sent.fd;
    f.code = code;
    f.command = sent.command;
    f.ret = ret;
    f.error = ret != 0 ? error : 0;
    f.recordReadable = sent.readable;
    if (!sent.readable)
        return f;
    std::memcpy(f.request, sent.request, sizeof f.request);
    f.op = f.request[1];
    f.layout = sent.layout;
    const Buffer *buffer = f.layout ? f.layout->buffer : nullptr;
    if (buffer)
        f.address = bufferAddress(*buffer, f.request);

    // The entries the request asks for are copied together with the
    // answered record, in one system call; the answer may ask for others
    // (a count it learns), copied after it. A statistics fetch's first copy.
    const bool statistics = buffer && driverLaid(*f.command);
    const bool table = buffer && !statistics && !buffer->secret;
    std::uint8_t scratch[statisticsEntryMax];
    StatsPlan plan;
    preload::FromUser copies[2] = {{f.answer, at(request), sizeof f.answer}, {}};
    if (statistics) {
        plan = planStatistics(f, *buffer, driver);
        if (plan.kind)
            copies[1] = {scratch, f.address, plan.bytes(0)};
    } else if (table && carries(*buffer, protocol::travelsOut, f.op)) {
        const std::size_t bytes = protocol::entriesOf(*buffer, f.request) * buffer->entrySize;
        if (bytes <= bufferMax)
            copies[1] = {f.table.out, f.address, bytes};
    }
    const std::size_t copied = ret == 0 ? preload::copyFromUser(copies, copies[1].n ? 2 : 1) : 0;
    f.answered = copied >= 1;
    // Answered: the entries ahead were tried too, and are told by `copied`.
    const bool ahead = copied == 2;
    if (f.answered) {
        f.resultKnown = true;
        f.result = f.answer[0];
        if (driver && f.result)
            f.resultName = driver->refusalName(static_cast<unsigned>(code), f.result);
    }
    if (!f.command)
        return f;
    if (f.command->code == EPON_CMD_MPCP_STATUS) {
        f.named = recordField(*f.layout, "status");
        if (f.named && driver && succeeded(f))
            f.valueName = driver->mpcpName(static_cast<std::uint8_t>(protocol::getField(f.answer, *f.named)));
    }

    if (!buffer)
        return f;
    if (statistics) {
        gatherStatistics(f, plan, scratch, ahead);
        return f;
    }
    if (buffer->secret) {
        f.content = Content::Secret;
        f.bytes = protocol::entriesOf(*buffer, f.request) * buffer->entrySize;
        return f;
    }
    // A get may learn its count from the answer (burst capacities); a
    // failed or refused exchange answered no entries.
    const std::size_t nIn = sent.entryBytes / buffer->entrySize;
    const std::size_t nOut =
        succeeded(f) && carries(*buffer, protocol::travelsOut, f.op) ? protocol::entriesOf(*buffer, f.answer) : 0;
    const std::size_t outBytes = nOut * buffer->entrySize;
    const bool outReadable = outBytes == 0 || (outBytes == copies[1].n ? ahead
        : outBytes <= bufferMax && preload::copyFromUser(f.table.out, f.address, outBytes));
    const std::size_t n = std::max(nIn, nOut);
    if (!sent.entriesReadable || !outReadable) {
        f.content = Content::Unreadable;
        f.bytes = n * buffer->entrySize;
        return f;
    }
    std::memcpy(f.table.in, sent.entries, sent.entryBytes);
    for (const Field &field : buffer->entry) {
        const bool in = protocol::travelsIn(field.way, f.op);
        if ((in || protocol::travelsOut(field.way, f.op)) && f.columnCount < entryFieldsMax)
            f.columns[f.columnCount++] = {&field, !in};
    }
    f.content = Content::Entries;
    f.entriesIn = nIn;
    f.entriesOut = nOut;
    f.entries = n;
    return f;
}

// ------------------------------------------------------------------ rendering

namespace {

// Both forms from one description of a line: they differ in how keys,
// strings and names are spelled, and JSON nests in objects what text lays
// out flat.
class Writer {
public:
    Writer(char *out, bool json, std::size_t size = lineMax) : line_(out, size), json_(json) {}

    // The time, process and call every line starts with.
    void head(const std::timespec &time, long pid, const char *call)
    {
        if (json_) {
            line_.put("{\"time\":\"");
            putTime(line_, time);
            line_.put('"');
        } else {
            putTime(line_, time);
        }
        key("pid");
        line_.signedNumber(pid);
        pad(7);
        if (json_) {
            key("call");
            string(call);
        } else {
            line_.put(' ');
            mark_ = line_.column();
            line_.put(call);
            pad(5);
        }
    }
    // " key=" in text, ",\"key\":" in JSON; the first of an object without the separator.
    void key(const char *name)
    {
        keyBegin();
        line_.put(name);
        keyEnd();
    }
    void key(std::string_view name, const char *suffix = "")
    {
        keyBegin();
        line_.put(name);
        line_.put(suffix);
        keyEnd();
    }
    // Text's columns: the value since the key padded to `width`.
    void pad(std::size_t width)
    {
        if (!json_)
            line_.padFrom(mark_, width);
    }
    // A word: bare in text, a string in JSON.
    void string(const char *s) { json_ ? line_.quoted(s) : line_.put(s); }
    void string(std::string_view s) { json_ ? line_.quoted(s) : line_.put(s); }
    void quote()
    {
        if (json_)
            line_.put('"');
    }
    void none() { line_.put(json_ ? "null" : "-"); }
    void number(std::uint64_t v) { line_.number(v); }
    void signedNumber(std::int64_t v) { line_.signedNumber(v); }
    Line &line() { return line_; }
    bool json() const { return json_; }

    // After the number of `key`: "(name)" in text, and in JSON the key
    // KEY_name with the name or null.
    void name(std::string_view key, const char *name)
    {
        if (json_) {
            this->key(key, "_name");
            name ? line_.quoted(name) : line_.put("null");
        } else if (name) {
            line_.put('(');
            line_.put(name);
            line_.put(')');
        }
    }
    void errorNumber(int error)
    {
        key("errno");
        const char *name = error ? errnoName(error) : nullptr;
        if (json_) {
            line_.signedNumber(error);
            this->name("errno"sv, name);
            return;
        }
        if (error) {
            if (name)
                line_.put(name);
            line_.put('(');
            line_.signedNumber(error);
            line_.put(')');
        } else {
            line_.put('0');
        }
        pad(11);
    }
    // A field's value: hexadecimal fields as numbers in JSON, which has no others.
    void value(const std::uint8_t *base, const Field &f)
    {
        if (!isNumber(f)) {
            quote();
            line_.hexBytes(base + f.at, f.width);
            quote();
            return;
        }
        const std::uint32_t v = protocol::getField(base, f);
        if (f.format == Format::Signed)
            line_.signedNumber(signedOf(f, v));
        else if (f.format == Format::Hex && !json_)
            line_.hexNumber(v, f.width);
        else
            line_.number(v);
    }

    // An object JSON nests under `key` and text lays out flat.
    void beginFlat(const char *key)
    {
        if (json_) {
            this->key(key);
            open('{');
        }
    }
    void endFlat()
    {
        if (json_)
            close('}');
    }
    // A bracket of both forms, and an element of the array it opened.
    void open(char bracket)
    {
        line_.put(bracket);
        first_ = true;
    }
    void element()
    {
        if (!first_)
            line_.put(json_ ? ',' : ' ');
        open('{');
    }
    void close(char bracket)
    {
        line_.put(bracket);
        first_ = false;
    }

    // The time the layer below took, last: " <seconds>" as strace -T shows it, or "duration_ns".
    std::size_t finish(std::int64_t duration = -1)
    {
        if (duration >= 0) {
            if (json_) {
                key("duration_ns");
                line_.number(static_cast<std::uint64_t>(duration));
            } else {
                line_.trimSpaces(); // after a padded column
                line_.put(" <");
                line_.seconds(static_cast<std::uint64_t>(duration));
                line_.put('>');
            }
        }
        if (json_)
            line_.put('}');
        return line_.finish();
    }

private:
    void keyBegin()
    {
        if (!first_)
            line_.put(json_ ? ',' : ' ');
        first_ = false;
        quote();
    }
    void keyEnd()
    {
        line_.put(json_ ? "\":" : "=");
        mark_ = line_.column();
    }

    Line line_;
    bool json_;
    bool first_ = false;
    std::size_t mark_ = 0;
};

std::size_t render(const Facts &f, char *out, bool json)
{
    Writer w(out, json);
    w.head(f.time, f.pid, "ioctl");
    // The fixed columns first, so that text lines align; the command's own words after them.
    w.key("fd");
    w.signedNumber(f.fd);
    w.pad(3);
    // Names where the header has them, numbers otherwise.
    w.key(json ? "command" : "cmd");
    f.command ? w.string(f.command->name) : w.number(f.code);
    w.pad(28);
    if (json) {
        w.key("code");
        w.number(f.code);
    }
    w.key("op");
    if (!f.recordReadable)
        w.none();
    else if (f.op == EPON_OP_SET || f.op == EPON_OP_GET)
        w.string(f.op == EPON_OP_SET ? "set" : "get");
    else
        w.number(f.op);
    w.pad(3);
    w.key("ret");
    w.signedNumber(f.ret);
    w.pad(2);
    w.errorNumber(f.error);
    w.key("result");
    f.resultKnown ? w.number(f.result) : w.none();
    w.name("result"sv, f.resultName);
    w.pad(3);
    if (!f.recordReadable) {
        w.key("record");
        w.string("unreadable");
    }
    if (hasShapes(f) && f.layout) {
        w.key("shape");
        w.line().quoted(f.layout->name);
    }
    if (f.layout) {
        w.beginFlat("fields");
        for (const Field &field : f.layout->fields)
            if (const std::uint8_t *base = recordBytes(f, field)) {
                w.key(field.name);
                w.value(base, field);
                if (&field == f.named)
                    w.name(field.name, f.valueName);
            }
        w.endFlat();
    }
    if (f.content == Content::None)
        return w.finish(f.duration);
    w.beginFlat("buffer");
    w.key(json ? "address" : "buffer");
    json ? w.number(f.address) : w.line().address(f.address);
    switch (f.content) {
    case Content::Secret:
    case Content::Unreadable:
        w.key("bytes");
        w.number(f.bytes);
        w.key("withheld");
        w.string(f.content == Content::Secret ? "secret" : "unreadable");
        break;
    case Content::Unknown:
        w.key("layout");
        w.string("unknown");
        break;
    default:
        w.key("entries");
        w.open('[');
        for (std::size_t i = 0; i < f.entries; ++i) {
            w.element();
            if (f.content == Content::Statistics) {
                const Statistic &s = f.statistics[i];
                w.key("counter");
                w.number(s.counter);
                w.name("counter"sv, s.name);
                w.key("value");
                w.number(s.value);
            } else {
                for (std::size_t c = 0; c < f.columnCount; ++c)
                    if (const std::uint8_t *base = entryBytes(f, i, f.columns[c])) {
                        w.key(f.columns[c].field->name);
                        w.value(base, *f.columns[c].field);
                    }
            }
            w.close('}');
        }
        w.close(']');
        break;
    }
    w.endFlat();
    return w.finish(f.duration);
}

struct Flag {
    int bits;
    const char *name;
};

// The access mode is a number, the rest are bits; O_SYNC holds O_DSYNC's bit
// and O_TMPFILE O_DIRECTORY's, so they come before them.
constexpr Flag openFlags[] = {
    {O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},           {O_NOCTTY, "O_NOCTTY"},
    {O_TRUNC, "O_TRUNC"},         {O_APPEND, "O_APPEND"},       {O_NONBLOCK, "O_NONBLOCK"},
    {O_SYNC, "O_SYNC"},           {O_DSYNC, "O_DSYNC"},         {O_ASYNC, "O_ASYNC"},
    {O_DIRECT, "O_DIRECT"},       {O_TMPFILE, "O_TMPFILE"},     {O_DIRECTORY, "O_DIRECTORY"},
    {O_NOFOLLOW, "O_NOFOLLOW"},   {O_NOATIME, "O_NOATIME"},     {O_CLOEXEC, "O_CLOEXEC"},
    {O_PATH, "O_PATH"},
#if O_LARGEFILE
    {O_LARGEFILE, "O_LARGEFILE"},
#endif
};

void putFlags(Line &line, int flags)
{
    constexpr const char *modes[] = {"O_RDONLY", "O_WRONLY", "O_RDWR"};
    static_assert(O_RDONLY == 0 && O_WRONLY == 1 && O_RDWR == 2);
    const auto mode = static_cast<unsigned>(flags & O_ACCMODE);
    if (mode < 3)
        line.put(modes[mode]);
    else
        line.hexNumber(mode, 1);
    auto rest = static_cast<unsigned>(flags & ~O_ACCMODE);
    for (const Flag &f : openFlags) {
        const auto bits = static_cast<unsigned>(f.bits);
        if (bits && (rest & bits) == bits) {
            line.put('|');
            line.put(f.name);
            rest &= ~bits;
        }
    }
    if (rest) {
        line.put('|');
        line.hexNumber(rest, 4);
    }
}

std::size_t render(const DeviceCall &call, char *out, bool json, std::size_t size)
{
    Writer w(out, json, size);
    if (call.kind == DeviceCall::Close) {
        w.head(call.time, call.pid, "close");
        w.key("fd");
        w.signedNumber(call.fd);
        return w.finish();
    }
    if (call.kind == DeviceCall::Lost) {
        w.head(call.time, call.pid, "lost");
        w.key("lines");
        w.number(call.lines);
        return w.finish();
    }
    w.head(call.time, call.pid, "open");
    w.key("path");
    w.string(preload::devicePath);
    w.key("flags");
    w.quote();
    putFlags(w.line(), call.flags);
    w.quote();
    w.key("ret");
    w.signedNumber(call.ret);
    w.errorNumber(call.error);
    return w.finish(call.duration);
}

DeviceCall now(DeviceCall::Kind kind)
{
    DeviceCall call;
    clock_gettime(CLOCK_REALTIME, &call.time);
    call.kind = kind;
    call.pid = preload::processId();
    return call;
}

} // namespace

std::size_t text(const Facts &facts, char *out)
{
    return render(facts, out, false);
}

std::size_t json(const Facts &facts, char *out)
{
    return render(facts, out, true);
}

std::size_t text(const DeviceCall &call, char *out, std::size_t size)
{
    return render(call, out, false, size);
}

std::size_t json(const DeviceCall &call, char *out, std::size_t size)
{
    return render(call, out, true, size);
}

DeviceCall opened(int flags, int ret, int error, std::int64_t duration)
{
    DeviceCall call = now(DeviceCall::Open);
    call.duration = duration;
    call.flags = flags;
    call.ret = ret;
    call.error = ret < 0 ? error : 0;
    return call;
}

DeviceCall closed(int fd)
{
    DeviceCall call = now(DeviceCall::Close);
    call.fd = fd;
    return call;
}

DeviceCall lost(unsigned long lines)
{
    DeviceCall call = now(DeviceCall::Lost);
    call.lines = lines;
    return call;
}

} // namespace trace
