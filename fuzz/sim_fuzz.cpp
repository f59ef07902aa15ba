// The simulated driver, with the trace's decoding stacked over it, under
// arbitrary exchanges.
//
// Each input sets the simulator's failures and refusals, then makes ioctls on
// the device through the interposer: any request number, any record bytes
// (operation bytes and counts out of range included), and for the request and
// for the buffer its record names, an address the input picks: a fenced
// buffer of a size it picks, null, an inaccessible page, the end of a page
// whose successor is inaccessible, or a wild address nothing can map.
//
// After each exchange: the ioctl returned 0, or -1 with the errno the case
// calls for; the result byte is one the simulator answers; of the record only
// the fields travelling out changed, and of the buffer only what the
// command's layout lets the driver write (both pages are compared byte by
// byte); the trace's text and JSON lines agree with the exchange and never
// tell key material. Under AddressSanitizer everything outside what the
// layout lets the driver read is poisoned, and key material is poisoned
// while the trace looks at the exchange.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "device.hpp"
#include "exchange.hpp"
#include "hex.hpp"
#include "input.hpp"
#include "onu.hpp"
#include "profile.hpp"
#include "settings.hpp"
#include "simulator.hpp"

namespace {

using fuzz::Input;

[[noreturn]] void violation(const std::string &what)
{
    fuzz::violation("sim", what);
}

void poison(const void *p, std::size_t n, bool on)
{
#ifdef TARVISH_FUZZ_ASAN
    if (on)
        ASAN_POISON_MEMORY_REGION(p, n);
    else
        ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n, (void)on;
#endif
}

std::size_t pageSize = 0;
constexpr std::uint8_t fenceByte = 0xC5;
constexpr std::size_t lead = 64; // fence before a buffer

// A page of caller memory, then one the caller cannot touch.
struct Region {
    std::uint8_t *page = nullptr;
    std::uint8_t *guard = nullptr;
    std::vector<std::uint8_t> before;

    void map()
    {
        void *p = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            violation("harness: mmap failed");
        page = static_cast<std::uint8_t *>(p);
        guard = page + pageSize;
        if (mprotect(guard, pageSize, PROT_NONE) != 0)
            violation("harness: mprotect failed");
        before.resize(pageSize);
    }
    bool holds(std::uintptr_t a) const
    {
        return a >= reinterpret_cast<std::uintptr_t>(page) && a < reinterpret_cast<std::uintptr_t>(guard);
    }
    bool guards(std::uintptr_t a) const
    {
        return a >= reinterpret_cast<std::uintptr_t>(guard) &&
               a < reinterpret_cast<std::uintptr_t>(guard) + pageSize;
    }
};

Region requestRegion, bufferRegion;

// Wild addresses: the pages below 64 KiB, when nothing maps them. (Beyond the
// user half would do as well, but AddressSanitizer reports a copy of more
// than a few bytes there before the copy can fault.)
constexpr std::uintptr_t wildBase = 0x1000;
std::uintptr_t wildSpan = 0;

bool unmappable(std::uintptr_t a)
{
    return wildSpan && a >= wildBase && a - wildBase < wildSpan;
}

void findWildAddresses()
{
    constexpr std::uintptr_t end = 0x10000;
    unsigned char vec;
    for (std::uintptr_t a = wildBase; a < end; a += pageSize)
        if (mincore(reinterpret_cast<void *>(a), pageSize, &vec) == 0 || errno != ENOMEM)
            return;
    wildSpan = end - wildBase;
}

// Where an address the driver will use points, and how many bytes from it
// the caller can reach.
struct Place {
    std::uintptr_t address = 0;
    std::size_t room = 0;
    bool reaches(std::size_t n) const { return n <= room; }
};

Place classify(std::uintptr_t a, bool &safe)
{
    safe = true;
    if (a == 0)
        return {};
    for (const Region *r : {&requestRegion, &bufferRegion}) {
        if (r->holds(a))
            return {a, static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(r->guard) - a)};
        if (r->guards(a))
            return {a, 0};
    }
    safe = unmappable(a);
    return {a, 0};
}

struct Placed {
    std::uintptr_t address = 0;
    std::size_t written = 0; // bytes of content from there on
};

// An address in `r` for something the driver may use `want` bytes of, with
// the input's bytes (or `content`) in what the caller reaches.
Placed place(Input &in, Region &r, std::size_t want, const std::uint8_t *content = nullptr)
{
    auto fill = [&](std::uint8_t *at, std::size_t n) -> Placed {
        if (content)
            std::memcpy(at, content, n = std::min(n, want));
        else
            in.fill(at, n);
        return {reinterpret_cast<std::uintptr_t>(at), n};
    };
    const std::uint8_t pick = in.u8();
    switch (pick % 8) {
    default: {
        // At 8-byte boundaries, which AddressSanitizer's poisoning follows exactly.
        const std::size_t offset = lead + 8u * (in.u8() % 32u);
        return fill(r.page + offset, pick & 0x80 ? want : in.u16() % (want + 16));
    }
    case 4:
        return {};
    case 5:
        return {reinterpret_cast<std::uintptr_t>(r.guard + in.u8()), 0};
    case 6: {
        const std::size_t k = 1 + in.u16() % (want + 8);
        return fill(r.guard - k, k);
    }
    case 7: {
        const std::uintptr_t offset = in.u32();
        if (!wildSpan)
            return {reinterpret_cast<std::uintptr_t>(r.guard + offset % pageSize), 0};
        return {wildBase + offset % wildSpan, 0};
    }
    }
}

// ----------------------------------------------------------------- layout

struct Shape {
    const protocol::Command *cmd = nullptr;
    const protocol::Layout *layout = nullptr;
    const protocol::Buffer *buffer = nullptr;
    std::size_t extent = 0;  // buffer bytes the driver may read or write
    bool writesBuffer = false;
    bool secret = false;
};

// The simulator's own profile, which it is built on here.
const profile::Profile &own = sim::builtinProfile();

// Entries the driver moves where its profile decides how many and how
// large: statistics (the kind's counters) and the queue table.
std::size_t profileExtent(const protocol::Command &cmd, const protocol::Buffer &b, const std::uint8_t *record)
{
    if (cmd.code == EPON_CMD_LINK_QUEUE)
        return own.capacities.queueTable;
    const std::uint8_t count = record[b.countAt];
    const profile::Stats *kind = own.statsKind(static_cast<std::uint8_t>(
        protocol::getField(record, protocol::field(EPON_CMD_STATS, "", "kind"))));
    return kind && count <= b.count ? kind->entrySize * std::min<std::size_t>(count, kind->counterCount) : 0;
}

// What the command's layout lets the driver touch for this record: every
// entry the record counts, or where the count travels out, all it can serve.
Shape shapeOf(unsigned long code, const std::uint8_t *record)
{
    Shape s;
    s.cmd = protocol::command(code);
    if (!s.cmd)
        return s;
    s.layout = &protocol::layoutOf(*s.cmd, record);
    s.buffer = s.layout->buffer;
    if (!s.buffer)
        return s;
    const protocol::Buffer &b = *s.buffer;
    const std::uint8_t op = record[1];
    bool countIn = b.countAt < 0;
    for (const protocol::Field &f : s.layout->fields)
        if (f.at == b.countAt && protocol::travelsIn(f.way, op))
            countIn = true;
    if (s.cmd->code == EPON_CMD_STATS || s.cmd->code == EPON_CMD_LINK_QUEUE)
        s.extent = profileExtent(*s.cmd, b, record);
    else
        s.extent = b.entrySize * (countIn ? protocol::entriesOf(b, record) : b.count);
    // Statistics entries are the driver's answer, whatever their layout.
    s.writesBuffer = s.cmd->code == EPON_CMD_STATS ||
                     std::any_of(b.entry.begin(), b.entry.end(),
                                 [&](const protocol::Field &f) { return protocol::travelsOut(f.way, op); });
    s.secret = b.secret;
    return s;
}

std::uintptr_t carriedAddress(const Shape &s, const std::uint8_t *record)
{
    return s.buffer ? trace::bufferAddress(*s.buffer, record) : 0;
}

void carryAddress(const Shape &s, std::uint8_t *record, std::uintptr_t address, bool alsoField)
{
    if (!s.buffer)
        return;
#if UINTPTR_MAX > 0xFFFFFFFFu
    const std::uint64_t wide = address;
    std::memcpy(record + offsetof(EponStackWideRequest, address), &wide, sizeof wide);
    if (!alsoField)
        return;
#else
    (void)alsoField;
#endif
    const auto field = static_cast<std::uint32_t>(address);
    std::memcpy(record + s.buffer->addressAt, &field, sizeof field);
}

// ----------------------------------------------------------------- driver

sim::Config config;
std::unique_ptr<preload::Driver> simulator;

// What the stacked driver saw of the exchange in flight.
struct Seen {
    const std::uint8_t *secret = nullptr; // key material the trace may not read
    std::size_t secretSize = 0;
    std::string text, json;
};
Seen seen;

std::string nameOf(const std::exception_ptr &e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &x) {
        return x.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

// The trace as its preloaded layer runs it, over the simulator; anything
// thrown is a finding, not an EIO.
class TracedSimulator : public preload::Driver {
public:
    int ioctl(int fd, unsigned long code, void *request, preload::IoctlBelow below) override
    {
        try {
            trace::Sent sent;
            poison(seen.secret, seen.secretSize, true);
            trace::capture(sent, code, request);
            poison(seen.secret, seen.secretSize, false);
            errno = 0;
            const int ret = simulator->ioctl(fd, code, request, below);
            const int error = errno;
            poison(seen.secret, seen.secretSize, true);
            const trace::Facts facts = trace::gather(sent, code, request, ret, error);
            seen.text = trace::text(facts);
            seen.json = trace::json(facts);
            poison(seen.secret, seen.secretSize, false);
            errno = error;
            return ret;
        } catch (...) {
            violation("an exception escaped the simulator or the trace: " + nameOf(std::current_exception()));
        }
    }
};

TracedSimulator driver;
int device = -1;

// ----------------------------------------------------------------- checks

std::string describe(unsigned long code, const std::uint8_t *record)
{
    return "request " + std::to_string(code) + " op " + std::to_string(record[1]);
}

// No byte of `r` changed outside [from, from + n).
void checkPage(const Region &r, std::uintptr_t from, std::size_t n, const std::string &what)
{
    const auto base = reinterpret_cast<std::uintptr_t>(r.page);
    std::size_t allowedFrom = pageSize, allowedTo = pageSize;
    if (n && r.holds(from)) {
        allowedFrom = from - base;
        allowedTo = std::min(pageSize, allowedFrom + n);
    }
    auto same = [&](std::size_t a, std::size_t b) {
        return std::memcmp(r.page + a, r.before.data() + a, b - a) == 0;
    };
    if (same(0, allowedFrom) && same(allowedTo, pageSize))
        return;
    for (std::size_t i = 0; i < pageSize; ++i)
        if (r.page[i] != r.before[i] && (i < allowedFrom || i >= allowedTo))
            violation(what + ": caller memory changed outside what the layout allows, page byte " +
                      std::to_string(i));
}

void checkTrace(unsigned long code, const Shape &s, bool readable, int ret, int error,
                const std::uint8_t *answer, const std::uint8_t *key, const std::string &what)
{
    const std::string &t = seen.text;
    if (t.empty() || t.back() != '\n' || t.find('\n') != t.size() - 1)
        violation(what + ": the trace's text is not one line: " + t);
    const std::string name = s.cmd ? std::string(s.cmd->name) : std::to_string(code);
    if (t.find(" cmd=" + name + " ") == std::string::npos || t.find(" ret=" + std::to_string(ret)) == std::string::npos)
        violation(what + ": the trace's text names another exchange: " + t);
    if (!readable && t.find(" record=unreadable") == std::string::npos)
        violation(what + ": the trace's text does not tell an unreadable record: " + t);

    const std::string &line = seen.json;
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        violation(what + ": the trace's JSON is not one line: " + line);
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object())
        violation(what + ": the trace's JSON does not parse: " + line);
    if (j.value("code", ~0ul) != code || j.value("ret", 7) != ret || j.value("errno", -1) != (ret ? error : 0))
        violation(what + ": the trace's JSON names another exchange: " + line);
    if (readable && ret == 0 && j.value("result", -1) != answer[0])
        violation(what + ": the trace's JSON tells another result: " + line);
    if (s.secret && readable) {
        const auto buffer = j.find("buffer");
        if (buffer == j.end() || buffer->value("withheld", "") != "secret")
            violation(what + ": key material not withheld: " + line);
    }
    if (key) {
        char digits[protocol::hexSize(protocol::keySize, 0)];
        protocol::hex(digits, key, protocol::keySize);
        const std::string material = digits;
        if (t.find(material) != std::string::npos || line.find(material) != std::string::npos)
            violation(what + ": the trace tells key material");
    }
}

void exchange(Input &in)
{
    unsigned long code = in.u8();
    if (code < 0xF0)
        code %= 32; // every command, 24 and 31 which the header has none for
    else
        code = in.u32();

    std::uint8_t record[trace::requestSize];
    in.fill(record, sizeof record);
    const std::uint8_t opPick = in.u8();
    if (opPick < 224)
        record[1] = static_cast<std::uint8_t>(EPON_OP_SET + opPick % 2);
    Shape s = shapeOf(code, record);
    // Mostly counts the driver serves, one past, or none.
    if (s.buffer && s.buffer->countAt >= 0) {
        const std::uint8_t countPick = in.u8();
        if (countPick < 192)
            record[s.buffer->countAt] = static_cast<std::uint8_t>(countPick % (s.buffer->count + 2u));
        s = shapeOf(code, record);
    }
    std::memset(requestRegion.page, fenceByte, pageSize);
    std::memset(bufferRegion.page, fenceByte, pageSize);
    std::uint8_t *key = nullptr;
    if (s.buffer) {
        const Placed at = place(in, bufferRegion, s.extent);
        carryAddress(s, record, at.address, in.u8() & 1);
    }
    const Placed placed = place(in, requestRegion, sizeof record, record);
    const std::uintptr_t requestAt = placed.address;
#if UINTPTR_MAX > 0xFFFFFFFFu
    // Zeros follow a record shorter than the wide request where its address
    // would be: a null buffer, not a wild one of fence bytes.
    if (requestRegion.holds(requestAt))
        for (std::size_t i = std::max<std::size_t>(placed.written, offsetof(EponStackWideRequest, address));
             i < sizeof record && requestRegion.holds(requestAt + i); ++i)
            reinterpret_cast<std::uint8_t *>(requestAt)[i] = 0;
#endif

    // The record as the driver will find it, fence bytes and all.
    bool safe = true;
    const Place request = classify(requestAt, safe);
    const bool readable = request.reaches(trace::requestSize);
    std::uint8_t sent[trace::requestSize] = {};
    Place buffer;
    if (readable) {
        std::memcpy(sent, reinterpret_cast<const void *>(requestAt), sizeof sent);
        s = shapeOf(code, sent);
        buffer = classify(carriedAddress(s, sent), safe);
        if (s.secret && buffer.reaches(s.extent))
            key = reinterpret_cast<std::uint8_t *>(buffer.address);
    }
    // A short request can name an address made of fence bytes; nothing
    // could keep the driver from writing there.
    if (!safe)
        return;
    const std::string what = describe(code, sent);

    std::memcpy(requestRegion.before.data(), requestRegion.page, pageSize);
    std::memcpy(bufferRegion.before.data(), bufferRegion.page, pageSize);
    // The driver may read the request and the buffer's extent, nothing more.
    poison(requestRegion.page, pageSize, true);
    poison(bufferRegion.page, pageSize, true);
    if (requestRegion.holds(requestAt))
        poison(reinterpret_cast<void *>(requestAt), std::min(request.room, sizeof sent), false);
    if (readable && bufferRegion.holds(buffer.address))
        poison(reinterpret_cast<void *>(buffer.address), std::min(buffer.room, s.extent), false);
    seen = {};
    if (key) {
        seen.secret = key;
        seen.secretSize = s.extent;
    }

    errno = 0;
    const int ret = ::ioctl(device, code, reinterpret_cast<void *>(requestAt));
    const int error = errno;
    poison(requestRegion.page, pageSize, false);
    poison(bufferRegion.page, pageSize, false);

    const unsigned cmdCode = s.cmd ? s.cmd->code : 0;
    const int failure = s.cmd ? config.failure(cmdCode) : 0;
    const std::uint8_t refusal = s.cmd ? config.refusal(cmdCode) : 0;
    const std::uint8_t *answer = reinterpret_cast<const std::uint8_t *>(requestAt);
    if (ret == -1) {
        int due = EFAULT;
        if (!s.cmd)
            due = ENOTTY;
        else if (failure)
            due = failure;
        if (error != due)
            violation(what + ": errno " + std::to_string(error) + ", not " + std::to_string(due));
        // A failure of its own making, not a configured one.
        if (s.cmd && !failure && readable && (!s.buffer || buffer.reaches(s.extent)))
            violation(what + ": EFAULT with every address the layout uses in reach");
    } else if (ret == 0) {
        if (!s.cmd || failure || !readable)
            violation(what + ": answered where it must fail");
        // The configured refusal, or one the profile names for the command.
        if (refusal ? answer[0] != refusal : answer[0] != 0 && !own.refusalName(cmdCode, answer[0]))
            violation(what + ": result " + std::to_string(answer[0]));
        // Of the record only the result and the fields travelling out change.
        for (std::size_t i = 1; i < trace::recordSize; ++i) {
            if (answer[i] == sent[i])
                continue;
            const bool out = std::any_of(s.layout->fields.begin(), s.layout->fields.end(), [&](const protocol::Field &f) {
                return i >= f.at && i < f.at + f.width && protocol::travelsOut(f.way, sent[1]);
            });
            if (refusal || !out)
                violation(what + ": record byte " + std::to_string(i) + " changed");
        }
    } else {
        violation(what + ": ioctl returned " + std::to_string(ret));
    }

    checkPage(requestRegion, requestAt, ret == 0 ? trace::recordSize : 0, what);
    const bool mayWrite = readable && s.writesBuffer && !refusal && !failure;
    checkPage(bufferRegion, buffer.address, mayWrite ? s.extent : 0, what);
    checkTrace(code, s, readable, ret, error, answer, key, what);
}

int failureFrom(Input &in)
{
    static const int common[] = {EBUSY, EAGAIN, EPERM, ENODEV, EINTR, EINVAL, ENOMEM, ETIMEDOUT};
    const std::uint8_t pick = in.u8();
    return pick < 200 ? common[pick % std::size(common)] : 1 + in.u16() % 4095;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (device < 0) {
        pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        requestRegion.map();
        bufferRegion.map();
        findWildAddresses();
        preload::device().attach(&driver);
        device = ::open(preload::devicePath, O_RDWR);
        if (device < 0)
            violation("harness: cannot open the device");
    }
    Input in(data, size);

    // The simulator's settings, as TARVISH_SIM_FAIL and TARVISH_SIM_REFUSE give them.
    config = {};
    const std::uint8_t faults = in.u8();
    for (int n = faults & 3; n > 0; --n) {
        const unsigned code = in.u8() % 31u;
        config.fail[code] = failureFrom(in);
    }
    for (int n = faults >> 2 & 3; n > 0; --n) {
        const unsigned code = in.u8() % 31u;
        config.refuse[code] = static_cast<std::uint8_t>(1 + in.u8() % 255);
    }
    simulator = sim::makeSimulator(config);
    for (int n = 0; n < 64 && !in.empty(); ++n)
        exchange(in);
    // Nothing kept from one input to the next, which libFuzzer would take for a leak.
    simulator.reset();
    seen = {};
    return 0;
}
