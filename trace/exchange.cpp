#include "exchange.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

// Whether any of an entry's fields travels the way asked for this operation.
bool carries(std::span<const Field> entry, bool (*travels)(protocol::Way, std::uint8_t), std::uint8_t op)
{
    return std::any_of(entry.begin(), entry.end(), [&](const Field &f) { return travels(f.way, op); });
}

// Entries the caller hands over, as the sent record counts them.
std::size_t entriesIn(const Buffer &buffer, const std::uint8_t *request)
{
    return carries(buffer.entry, protocol::travelsIn, request[1]) ? protocol::entriesOf(buffer, request) : 0;
}

bool isNumber(const Field &f)
{
    return f.format != Format::Bytes && (f.width == 1 || f.width == 2 || f.width == 4);
}

Value valueOf(const std::uint8_t *base, const Field &f)
{
    Value v;
    v.field = &f;
    if (isNumber(f))
        v.number = protocol::getField(base, f);
    else
        v.bytes.assign(base + f.at, base + f.at + f.width);
    return v;
}

long long signedOf(const Value &v)
{
    switch (v.field->width) {
    case 1: return static_cast<std::int8_t>(v.number);
    case 2: return static_cast<std::int16_t>(v.number);
    default: return static_cast<std::int32_t>(v.number);
    }
}

std::string hexBytes(const std::vector<std::uint8_t> &bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

std::string shown(const Value &v)
{
    if (!isNumber(*v.field))
        return hexBytes(v.bytes);
    char buf[24];
    switch (v.field->format) {
    case Format::Signed: std::snprintf(buf, sizeof buf, "%lld", signedOf(v)); break;
    case Format::Hex: std::snprintf(buf, sizeof buf, "0x%0*x", 2 * v.field->width, v.number); break;
    default: std::snprintf(buf, sizeof buf, "%u", v.number); break;
    }
    return buf;
}

nlohmann::ordered_json jsonOf(const Value &v)
{
    if (!isNumber(*v.field))
        return hexBytes(v.bytes);
    if (v.field->format == Format::Signed)
        return signedOf(v);
    return v.number;
}

std::string timeOf(const std::timespec &t)
{
    std::tm utc{};
    gmtime_r(&t.tv_sec, &utc);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, t.tv_nsec / 1000);
    return buf;
}

std::string opOf(const Facts &f)
{
    if (!f.recordReadable)
        return "-";
    if (f.op == EPON_OP_SET)
        return "set";
    if (f.op == EPON_OP_GET)
        return "get";
    return std::to_string(f.op);
}

const char *errnoName(int error)
{
    return error ? strerrorname_np(error) : nullptr;
}

bool hasShapes(const Facts &f)
{
    return f.command && f.command->layouts.size() > 1;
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

void capture(Sent &sent, unsigned long code, const void *request)
{
    clock_gettime(CLOCK_REALTIME, &sent.time);
    sent.readable = preload::copyFromUser(sent.request, at(request), requestSize);
    const protocol::Command *cmd = protocol::command(code);
    if (!sent.readable || !cmd)
        return;
    const Buffer *buffer = protocol::layoutOf(*cmd, sent.request).buffer;
    if (!buffer || buffer->secret)
        return;
    sent.entries.resize(entriesIn(*buffer, sent.request) * buffer->entrySize);
    sent.entriesReadable =
        preload::copyFromUser(sent.entries.data(), bufferAddress(*buffer, sent.request), sent.entries.size());
}

Facts gather(const Sent &sent, unsigned long code, const void *request, int ret, int error)
{
    Facts f;
    f.time = sent.time;
    f.pid = static_cast<long>(getpid());
    f.code = code;
    f.command = protocol::command(code);
    f.ret = ret;
    f.error = ret != 0 ? error : 0;
    f.recordReadable = sent.readable;
    if (!sent.readable)
        return f;
    const std::uint8_t *in = sent.request;
    f.op = in[1];
    std::uint8_t answer[recordSize];
    const bool answered = ret == 0 && preload::copyFromUser(answer, at(request), sizeof answer);
    if (answered) {
        f.resultKnown = true;
        f.result = answer[0];
    }
    if (!f.command)
        return f;

    f.layout = &protocol::layoutOf(*f.command, in);
    for (const Field &field : f.layout->fields) {
        if (protocol::travelsIn(field.way, f.op))
            f.fields.push_back(valueOf(in, field));
        else if (answered && protocol::travelsOut(field.way, f.op))
            f.fields.push_back(valueOf(answer, field));
    }

    const Buffer *buffer = f.layout->buffer;
    if (!buffer)
        return f;
    f.address = bufferAddress(*buffer, in);
    if (buffer->secret) {
        f.content = Content::Secret;
        f.bytes = protocol::entriesOf(*buffer, in) * buffer->entrySize;
        return f;
    }
    // A get may learn its count from the answer (burst capacities).
    const std::size_t nIn = entriesIn(*buffer, in);
    const std::size_t nOut =
        answered && carries(buffer->entry, protocol::travelsOut, f.op) ? protocol::entriesOf(*buffer, answer) : 0;
    std::vector<std::uint8_t> out(nOut * buffer->entrySize);
    const bool outReadable = preload::copyFromUser(out.data(), f.address, out.size());
    const std::size_t n = std::max(nIn, nOut);
    if (!sent.entriesReadable || !outReadable) {
        f.content = Content::Unreadable;
        f.bytes = n * buffer->entrySize;
        return f;
    }
    f.content = Content::Entries;
    for (std::size_t i = 0; i < n; ++i) {
        Values entry;
        for (const Field &field : buffer->entry) {
            if (protocol::travelsIn(field.way, f.op) && i < nIn)
                entry.push_back(valueOf(sent.entries.data() + i * buffer->entrySize, field));
            else if (protocol::travelsOut(field.way, f.op) && i < nOut)
                entry.push_back(valueOf(out.data() + i * buffer->entrySize, field));
        }
        f.entries.push_back(std::move(entry));
    }
    return f;
}

std::string text(const Facts &f)
{
    const std::string command = f.command ? std::string(f.command->name) : std::to_string(f.code);
    std::string error = "0";
    if (f.error) {
        const char *name = errnoName(f.error);
        error = (name ? std::string(name) : std::string()) + "(" + std::to_string(f.error) + ")";
    }
    const std::string result = f.resultKnown ? std::to_string(f.result) : "-";
    // The fixed columns first, so that lines align; the command's own words after them.
    char head[192];
    std::snprintf(head, sizeof head, "%s pid=%-7ld cmd=%-28s op=%-3s ret=%-2d errno=%-11s result=%-3s",
                  timeOf(f.time).c_str(), f.pid, command.c_str(), opOf(f).c_str(), f.ret, error.c_str(),
                  result.c_str());
    std::string line = head;
    if (!f.recordReadable)
        line += " record=unreadable";
    if (hasShapes(f) && f.layout)
        line += " shape=\"" + std::string(f.layout->name) + "\"";
    for (const Value &v : f.fields)
        line += " " + std::string(v.field->name) + "=" + shown(v);
    if (f.content != Content::None) {
        char address[24];
        std::snprintf(address, sizeof address, "%#llx", static_cast<unsigned long long>(f.address));
        line += std::string(" buffer=") + (f.address ? address : "0");
        switch (f.content) {
        case Content::Secret:
            line += " bytes=" + std::to_string(f.bytes) + " withheld=secret";
            break;
        case Content::Unreadable:
            line += " bytes=" + std::to_string(f.bytes) + " withheld=unreadable";
            break;
        default:
            line += " entries=[";
            for (std::size_t i = 0; i < f.entries.size(); ++i) {
                line += i ? " {" : "{";
                for (std::size_t j = 0; j < f.entries[i].size(); ++j) {
                    const Value &v = f.entries[i][j];
                    line += (j ? " " : "") + std::string(v.field->name) + "=" + shown(v);
                }
                line += "}";
            }
            line += "]";
            break;
        }
    }
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
}

std::string json(const Facts &f)
{
    using nlohmann::ordered_json;
    ordered_json j;
    j["time"] = timeOf(f.time);
    j["pid"] = f.pid;
    // Names where the header has them, numbers otherwise.
    if (f.command)
        j["command"] = f.command->name;
    else
        j["command"] = f.code;
    j["code"] = f.code;
    if (!f.recordReadable)
        j["op"] = nullptr;
    else if (f.op == EPON_OP_SET || f.op == EPON_OP_GET)
        j["op"] = opOf(f);
    else
        j["op"] = f.op;
    if (!f.recordReadable)
        j["record"] = "unreadable";
    if (hasShapes(f) && f.layout)
        j["shape"] = f.layout->name;
    if (f.command && f.recordReadable) {
        ordered_json fields = ordered_json::object();
        for (const Value &v : f.fields)
            fields[std::string(v.field->name)] = jsonOf(v);
        j["fields"] = std::move(fields);
    }
    if (f.content != Content::None) {
        ordered_json buffer;
        buffer["address"] = static_cast<std::uint64_t>(f.address);
        if (f.content == Content::Entries) {
            ordered_json entries = ordered_json::array();
            for (const Values &e : f.entries) {
                ordered_json entry = ordered_json::object();
                for (const Value &v : e)
                    entry[std::string(v.field->name)] = jsonOf(v);
                entries.push_back(std::move(entry));
            }
            buffer["entries"] = std::move(entries);
        } else {
            buffer["bytes"] = f.bytes;
            buffer["withheld"] = f.content == Content::Secret ? "secret" : "unreadable";
        }
        j["buffer"] = std::move(buffer);
    }
    j["ret"] = f.ret;
    j["errno"] = f.error;
    if (const char *name = errnoName(f.error))
        j["errno_name"] = name;
    else
        j["errno_name"] = nullptr;
    if (f.resultKnown)
        j["result"] = f.result;
    else
        j["result"] = nullptr;
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

} // namespace trace
