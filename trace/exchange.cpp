#include "exchange.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "device.hpp"
#include "line.hpp"
#include "profile.hpp"
#include "user_memory.hpp"

namespace trace {
namespace {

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
    return std::any_of(buffer.entry.begin(), buffer.entry.end(),
                       [&](const Field &f) { return travels(f.way, op); });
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

// A value as both forms show it; `json` quotes the raw bytes of a wide field.
void putValue(Line &line, const std::uint8_t *base, const Field &f, bool json)
{
    if (!isNumber(f)) {
        if (json)
            line.put('"');
        line.hexBytes(base + f.at, f.width);
        if (json)
            line.put('"');
        return;
    }
    const std::uint32_t v = protocol::getField(base, f);
    switch (f.format) {
    case Format::Signed: line.signedNumber(signedOf(f, v)); break;
    // JSON has no hexadecimal numbers: the value's number there.
    case Format::Hex: json ? line.number(v) : line.hexNumber(v, f.width); break;
    default: line.number(v); break;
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

// The same for entry `i` of a buffer the table lays out.
const std::uint8_t *entryBytes(const Facts &f, std::size_t i, const Field &field)
{
    const std::size_t size = f.layout->buffer->entrySize;
    if (protocol::travelsIn(field.way, f.op) && i < f.entriesIn)
        return f.table.in + i * size;
    if (protocol::travelsOut(field.way, f.op) && i < f.entriesOut)
        return f.table.out + i * size;
    return nullptr;
}

const char *errnoName(int error)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    return error ? strerrorname_np(error) : nullptr;
#else
    (void)error;
    return nullptr;
#endif
}

bool hasShapes(const Facts &f)
{
    return f.command && f.command->layouts.size() > 1;
}

bool succeeded(const Facts &f)
{
    return f.answered && f.result == 0;
}

// A statistics fetch: as many entries as the count asks and the kind has
// counters, decoded by the profile; the layout unknown without one.
void gatherStatistics(Facts &f, const Buffer &buffer, const profile::Profile *driver)
{
    f.content = Content::Entries;
    const std::size_t count = f.request[buffer.countAt];
    if (!succeeded(f) || !f.address || count == 0 || count > buffer.count)
        return;
    const profile::Stats *kind =
        driver ? driver->statsKind(f.request[protocol::field(EPON_CMD_STATS, "", "kind").at]) : nullptr;
    std::size_t read = 0; // the bytes of each entry that its fields span
    if (kind)
        for (std::size_t i = 0; i < kind->fieldCount; ++i)
            read = std::max<std::size_t>(read, kind->fields[i].at + kind->fields[i].width);
    if (!kind || read > statisticsEntryMax) {
        f.content = Content::Unknown;
        return;
    }
    const std::size_t n = std::min<std::size_t>(count, kind->counterCount);
    std::uint8_t entry[statisticsEntryMax];
    for (std::size_t i = 0; i < n; ++i) {
        if (!preload::copyFromUser(entry, f.address + i * kind->entrySize, read)) {
            f.content = Content::Unreadable;
            f.bytes = n * kind->entrySize;
            return;
        }
        Statistic &s = f.statistics[i];
        std::uint64_t value;
        kind->decode(entry, i, s.counter, value);
        s.value = value;
        const profile::Counter *c = kind->counter(s.counter);
        s.name = c ? c->name.bytes.data() : nullptr;
    }
    f.content = Content::Statistics;
    f.entries = n;
}

void putHead(Line &line, const std::timespec &time, long pid, std::string_view call)
{
    putTime(line, time);
    line.put(" pid=");
    const std::size_t c = line.column();
    line.signedNumber(pid);
    line.padFrom(c, 7);
    line.put(' ');
    const std::size_t at = line.column();
    line.put(call);
    line.padFrom(at, 5);
}

// errno as NAME(number) in text; 0 when the call succeeded.
void putErrnoText(Line &line, int error)
{
    if (!error) {
        line.put('0');
        return;
    }
    if (const char *name = errnoName(error))
        line.put(name);
    line.put('(');
    line.signedNumber(error);
    line.put(')');
}

void putErrnoJson(Line &line, int error)
{
    line.put(",\"errno\":");
    line.signedNumber(error);
    line.put(",\"errno_name\":");
    if (const char *name = errnoName(error))
        line.quoted(name);
    else
        line.put("null");
}

void putNameJson(Line &line, std::string_view key, const char *name)
{
    line.put(",\"");
    line.put(key);
    line.put("_name\":");
    if (name)
        line.quoted(name);
    else
        line.put("null");
}

void putJsonHead(Line &line, const std::timespec &time, long pid, std::string_view call)
{
    line.put("{\"time\":\"");
    putTime(line, time);
    line.put("\",\"pid\":");
    line.signedNumber(pid);
    line.put(",\"call\":");
    line.quoted(call);
}

void putOpName(Line &line, const Facts &f)
{
    if (f.op == EPON_OP_SET)
        line.put("set");
    else if (f.op == EPON_OP_GET)
        line.put("get");
    else
        line.number(f.op);
}

} // namespace

std::uintptr_t bufferAddress(const Buffer &buffer, const std::uint8_t *request)
{
#if UINTPTR_MAX > 0xFFFFFFFFu
    (void)buffer;
    std::uint64_t address;
    std::memcpy(&address, request + offsetof(EponStackWideRequest, address), sizeof address);
    return static_cast<std::uintptr_t>(address);
#else
    std::uint32_t address;
    std::memcpy(&address, request + buffer.addressAt, sizeof address);
    return address;
#endif
}

void capture(Sent &sent, unsigned long code, const void *request, int fd)
{
    clock_gettime(CLOCK_REALTIME, &sent.time);
    sent.fd = fd;
    sent.entryBytes = 0;
    sent.entriesReadable = true;
    sent.readable = preload::copyFromUser(sent.request, at(request), requestSize);
    const protocol::Command *cmd = protocol::command(code);
    if (!sent.readable || !cmd || driverLaid(*cmd))
        return;
    const Buffer *buffer = protocol::layoutOf(*cmd, sent.request).buffer;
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
    f.pid = static_cast<long>(getpid());
    f.fd = sent.fd;
    f.code = code;
    f.command = protocol::command(code);
    f.ret = ret;
    f.error = ret != 0 ? error : 0;
    f.recordReadable = sent.readable;
    if (!sent.readable)
        return f;
    std::memcpy(f.request, sent.request, sizeof f.request);
    f.op = f.request[1];
    f.answered = ret == 0 && preload::copyFromUser(f.answer, at(request), sizeof f.answer);
    if (f.answered) {
        f.resultKnown = true;
        f.result = f.answer[0];
        if (driver && f.result)
            f.resultName = driver->refusalName(static_cast<unsigned>(code), f.result);
    }
    if (!f.command)
        return f;
    f.layout = &protocol::layoutOf(*f.command, f.request);
    if (f.command->code == EPON_CMD_MPCP_STATUS) {
        f.named = &protocol::field(EPON_CMD_MPCP_STATUS, "", "status");
        if (driver && succeeded(f))
            f.valueName = driver->mpcpName(static_cast<std::uint8_t>(protocol::getField(f.answer, *f.named)));
    }

    const Buffer *buffer = f.layout->buffer;
    if (!buffer)
        return f;
    f.address = bufferAddress(*buffer, f.request);
    if (driverLaid(*f.command)) {
        gatherStatistics(f, *buffer, driver);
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
    const bool outReadable =
        outBytes <= bufferMax && preload::copyFromUser(f.table.out, f.address, outBytes);
    const std::size_t n = std::max(nIn, nOut);
    if (!sent.entriesReadable || !outReadable) {
        f.content = Content::Unreadable;
        f.bytes = n * buffer->entrySize;
        return f;
    }
    std::memcpy(f.table.in, sent.entries, sent.entryBytes);
    f.content = Content::Entries;
    f.entriesIn = nIn;
    f.entriesOut = nOut;
    f.entries = n;
    return f;
}

std::size_t text(const Facts &f, char *out)
{
    Line line(out, lineMax);
    putHead(line, f.time, f.pid, "ioctl");
    line.put(" fd=");
    std::size_t c = line.column();
    line.signedNumber(f.fd);
    line.padFrom(c, 3);
    // The fixed columns first, so that lines align; the command's own words after them.
    line.put(" cmd=");
    c = line.column();
    if (f.command)
        line.put(f.command->name);
    else
        line.number(f.code);
    line.padFrom(c, 28);
    line.put(" op=");
    c = line.column();
    if (f.recordReadable)
        putOpName(line, f);
    else
        line.put('-');
    line.padFrom(c, 3);
    line.put(" ret=");
    c = line.column();
    line.signedNumber(f.ret);
    line.padFrom(c, 2);
    line.put(" errno=");
    c = line.column();
    putErrnoText(line, f.error);
    line.padFrom(c, 11);
    line.put(" result=");
    c = line.column();
    if (f.resultKnown) {
        line.number(f.result);
        if (f.resultName) {
            line.put('(');
            line.put(f.resultName);
            line.put(')');
        }
    } else {
        line.put('-');
    }
    line.padFrom(c, 3);
    if (!f.recordReadable)
        line.put(" record=unreadable");
    if (hasShapes(f) && f.layout) {
        line.put(" shape=\"");
        line.put(f.layout->name);
        line.put('"');
    }
    if (f.layout)
        for (const Field &field : f.layout->fields)
            if (const std::uint8_t *base = recordBytes(f, field)) {
                line.put(' ');
                line.put(field.name);
                line.put('=');
                putValue(line, base, field, false);
                if (&field == f.named && f.valueName) {
                    line.put('(');
                    line.put(f.valueName);
                    line.put(')');
                }
            }
    if (f.content != Content::None) {
        line.put(" buffer=");
        line.address(f.address);
        switch (f.content) {
        case Content::Secret:
        case Content::Unreadable:
            line.put(" bytes=");
            line.number(f.bytes);
            line.put(f.content == Content::Secret ? " withheld=secret" : " withheld=unreadable");
            break;
        case Content::Unknown:
            line.put(" layout=unknown");
            break;
        case Content::Statistics:
            line.put(" entries=[");
            for (std::size_t i = 0; i < f.entries; ++i) {
                const Statistic &s = f.statistics[i];
                line.put(i ? " {counter=" : "{counter=");
                line.number(s.counter);
                if (s.name) {
                    line.put('(');
                    line.put(s.name);
                    line.put(')');
                }
                line.put(" value=");
                line.number(s.value);
                line.put('}');
            }
            line.put(']');
            break;
        default:
            line.put(" entries=[");
            for (std::size_t i = 0; i < f.entries; ++i) {
                line.put(i ? " {" : "{");
                bool first = true;
                for (const Field &field : f.layout->buffer->entry)
                    if (const std::uint8_t *base = entryBytes(f, i, field)) {
                        if (!first)
                            line.put(' ');
                        first = false;
                        line.put(field.name);
                        line.put('=');
                        putValue(line, base, field, false);
                    }
                line.put('}');
            }
            line.put(']');
            break;
        }
    }
    return line.finish();
}

std::size_t json(const Facts &f, char *out)
{
    Line line(out, lineMax);
    putJsonHead(line, f.time, f.pid, "ioctl");
    line.put(",\"fd\":");
    line.signedNumber(f.fd);
    // Names where the header has them, numbers otherwise.
    line.put(",\"command\":");
    if (f.command)
        line.quoted(f.command->name);
    else
        line.number(f.code);
    line.put(",\"code\":");
    line.number(f.code);
    line.put(",\"op\":");
    if (!f.recordReadable)
        line.put("null");
    else if (f.op == EPON_OP_SET || f.op == EPON_OP_GET) {
        line.put('"');
        putOpName(line, f);
        line.put('"');
    } else
        line.number(f.op);
    if (!f.recordReadable)
        line.put(",\"record\":\"unreadable\"");
    if (hasShapes(f) && f.layout) {
        line.put(",\"shape\":");
        line.quoted(f.layout->name);
    }
    if (f.command && f.recordReadable) {
        line.put(",\"fields\":{");
        bool first = true;
        for (const Field &field : f.layout->fields)
            if (const std::uint8_t *base = recordBytes(f, field)) {
                if (!first)
                    line.put(',');
                first = false;
                line.quoted(field.name);
                line.put(':');
                putValue(line, base, field, true);
                if (&field == f.named)
                    putNameJson(line, field.name, f.valueName);
            }
        line.put('}');
    }
    if (f.content != Content::None) {
        line.put(",\"buffer\":{\"address\":");
        line.number(f.address);
        switch (f.content) {
        case Content::Secret:
        case Content::Unreadable:
            line.put(",\"bytes\":");
            line.number(f.bytes);
            line.put(f.content == Content::Secret ? ",\"withheld\":\"secret\"" : ",\"withheld\":\"unreadable\"");
            break;
        case Content::Unknown:
            line.put(",\"layout\":\"unknown\"");
            break;
        case Content::Statistics:
            line.put(",\"entries\":[");
            for (std::size_t i = 0; i < f.entries; ++i) {
                const Statistic &s = f.statistics[i];
                line.put(i ? ",{\"counter\":" : "{\"counter\":");
                line.number(s.counter);
                putNameJson(line, "counter", s.name);
                line.put(",\"value\":");
                line.number(s.value);
                line.put('}');
            }
            line.put(']');
            break;
        default:
            line.put(",\"entries\":[");
            for (std::size_t i = 0; i < f.entries; ++i) {
                line.put(i ? ",{" : "{");
                bool first = true;
                for (const Field &field : f.layout->buffer->entry)
                    if (const std::uint8_t *base = entryBytes(f, i, field)) {
                        if (!first)
                            line.put(',');
                        first = false;
                        line.quoted(field.name);
                        line.put(':');
                        putValue(line, base, field, true);
                    }
                line.put('}');
            }
            line.put(']');
            break;
        }
        line.put('}');
    }
    line.put(",\"ret\":");
    line.signedNumber(f.ret);
    putErrnoJson(line, f.error);
    line.put(",\"result\":");
    if (f.resultKnown)
        line.number(f.result);
    else
        line.put("null");
    putNameJson(line, "result", f.resultName);
    line.put('}');
    return line.finish();
}

// ------------------------------------------------------------ opens and closes

namespace {

struct Flag {
    int bits;
    std::string_view name;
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
    switch (flags & O_ACCMODE) {
    case O_RDONLY: line.put("O_RDONLY"); break;
    case O_WRONLY: line.put("O_WRONLY"); break;
    case O_RDWR: line.put("O_RDWR"); break;
    default: line.hexNumber(static_cast<unsigned>(flags & O_ACCMODE), 1); break;
    }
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

std::string_view callName(const DeviceCall &call)
{
    return call.kind == DeviceCall::Open ? "open" : "close";
}

} // namespace

namespace {

DeviceCall now(DeviceCall::Kind kind)
{
    DeviceCall call;
    clock_gettime(CLOCK_REALTIME, &call.time);
    call.kind = kind;
    call.pid = static_cast<long>(getpid());
    return call;
}

} // namespace

DeviceCall opened(int flags, int ret, int error)
{
    DeviceCall call = now(DeviceCall::Open);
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

std::size_t text(const DeviceCall &call, char *out)
{
    Line line(out, lineMax);
    putHead(line, call.time, call.pid, callName(call));
    if (call.kind == DeviceCall::Open) {
        line.put(" path=");
        line.put(preload::devicePath);
        line.put(" flags=");
        putFlags(line, call.flags);
        line.put(" ret=");
        line.signedNumber(call.ret);
        line.put(" errno=");
        putErrnoText(line, call.error);
    } else {
        line.put(" fd=");
        line.signedNumber(call.fd);
    }
    return line.finish();
}

std::size_t json(const DeviceCall &call, char *out)
{
    Line line(out, lineMax);
    putJsonHead(line, call.time, call.pid, callName(call));
    if (call.kind == DeviceCall::Open) {
        line.put(",\"path\":");
        line.quoted(preload::devicePath);
        line.put(",\"flags\":\"");
        putFlags(line, call.flags);
        line.put('"');
        line.put(",\"ret\":");
        line.signedNumber(call.ret);
        putErrnoJson(line, call.error);
    } else {
        line.put(",\"fd\":");
        line.signedNumber(call.fd);
    }
    line.put('}');
    return line.finish();
}

} // namespace trace
