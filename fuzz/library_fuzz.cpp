// The library under arbitrary calls and an arbitrary driver.
//
// The input is a sequence of calls of every exported operation, with
// arbitrary arguments and null pointers, and the driver behind the device
// takes every answer from the input as well: whether the open succeeds, the
// ioctl's return and errno, the result byte, bytes written anywhere in the
// record and, within what it may write for the command, through the address.
//
// The caller's memory lies in a fenced arena; the memory the library must not
// touch (the Pers block, register values, statistics arrays, the queue table,
// key material) sits on pages the process cannot access while the library
// runs. After each call: the result follows the result convention and the
// driver's answers, the lines printed are exactly the lines due, a refused
// call sent nothing, and only the bytes the outcome allows changed.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "device.hpp"
#include "input.hpp"
#include "tarvish.h"

namespace {

// Writes to stderr because stdout is replaced by the capturing stream: a message sent there would
// land in `printed`. It aborts at once, so a caller can rely on the checked condition afterwards,
// as check() does before it dereferences last().
[[noreturn]] void violation(const char *what, const char *detail = "")
{
    std::fprintf(stderr, "library fuzz: %s %s\n", what, detail);
    std::abort();
}

using fuzz::Input;

// One stream feeds both the arguments of a call and the driver's answers to it, so the order of
// reads is part of the input format: adding or moving a read changes what saved inputs mean.
Input in;

// ------------------------------------------------------------ caller memory

// Caller buffers, each between canaries, packed into one arena that is
// compared byte by byte after every call. Under AddressSanitizer the canaries
// are poisoned as well, so a read of them is caught too.
constexpr std::size_t arenaSize = 16384;
constexpr std::size_t fence = 16;
// Buffers are aligned by their offset in the arena, which gives aligned addresses only because the
// arena itself starts on a multiple of 16.
alignas(16) std::uint8_t arena[arenaSize];
std::uint8_t before[arenaSize];
// Marks the bytes whose change is legitimate. invoke() clears it, mayChange() sets it after the
// call, and checkMemory() reads it last.
bool writable[arenaSize];
// End of the part handed out so far, trailing canary included. Snapshot and comparison stop here,
// so the buffers of a call must be carved out before invoke().
std::size_t used = 0;

// A caller buffer as its offset and length in the arena, without the canaries around it. poison()
// needs these to tell buffers from gaps.
struct Span {
    std::size_t at, size;
};
Span spans[8];
std::size_t spanCount = 0;

// Poisons everything in the arena except the spans, including the unused tail. It has to be lifted
// again before the harness itself reads or fills the arena, which is why invoke() brackets just
// the library call with it.
void poison(bool on)
{
#ifdef TARVISH_FUZZ_ASAN
    if (!on) {
        ASAN_UNPOISON_MEMORY_REGION(arena, arenaSize);
        return;
    }
    std::size_t from = 0;
    // Walks the gaps from left to right, which works because callerBuffer() hands out spans in
    // ascending order. With spans at 20 (size 4) and 60 (size 8), the poisoned ranges are 0 to 19,
    // 24 to 59, and 68 to the end.
    for (std::size_t i = 0; i < spanCount; ++i) {
        ASAN_POISON_MEMORY_REGION(arena + from, spans[i].at - from);
        from = spans[i].at + spans[i].size;
    }
    ASAN_POISON_MEMORY_REGION(arena + from, arenaSize - from);
#else
    (void)on;
#endif
}

// `size` bytes of caller memory holding input bytes, at an input-chosen
// multiple of `align`.
template <class T = std::uint8_t>
T *callerBuffer(std::size_t size, std::size_t align = alignof(T))
{
    // With used = 37, align = 4 and an input byte of 1, this gives 37 + 16 + 4 = 57, rounded up to
    // 60. Bytes 37 to 59 become canary, a 4-byte buffer takes 60 to 63, its trailing canary 64 to
    // 79, and `used` becomes 80.
    std::size_t at = used + fence + align * (in.u8() % 4);
    at = (at + align - 1) / align * align;
    // Running out of room is an error of the harness, not of the library. A call with more or
    // larger buffers needs `arenaSize` and `spans` to keep up.
    if (at + size + fence > arenaSize || spanCount == std::size(spans))
        violation("harness: arena full");
    spans[spanCount++] = {at, size};
    std::memset(arena + used, 0xC5, at - used);
    // The contents come from the input, so a library that reads its arguments sees varied values;
    // a size of 0 takes no bytes and still yields a non-null pointer between canaries.
    in.fill(arena + at, size);
    std::memset(arena + at + size, 0xC5, fence);
    used = at + size + fence;
    return reinterpret_cast<T *>(arena + at);
}

// The same, or null when the call's null mask says so.
std::uint8_t nullMask = 0;
// Counts the pointers of the current call, so that each looks at its own bit of the mask;
// oneCall() sets it back to 0.
int pointerIndex = 0;
bool nextIsNull()
{
    // Bit 7 switches nulls on, bits 0 to 6 pick the pointers. A mask of 0x85 makes the first and
    // third pointers null and leaves the second; a mask of 0x05 makes none null, because bit 7 is
    // clear.
    return (nullMask & 0x80) && (nullMask >> (pointerIndex++ % 7) & 1);
}

template <class T = std::uint8_t>
T *callerOrNull(std::size_t size, std::size_t align = alignof(T))
{
    // A null pointer takes neither arena space nor input bytes, so the following reads of the
    // input move up accordingly.
    if (nextIsNull())
        return nullptr;
    return callerBuffer<T>(size, align);
}

// The library may change these bytes in this outcome.
void mayChange(const void *p, std::size_t n)
{
    // Call this after invoke(), which clears the marks, and before check(). The pointer must be
    // null or lie in the arena, since its offset is used as an index without a further test.
    if (!p)
        return;
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t *>(p) - arena);
    std::fill(writable + at, writable + at + n, true);
}

// ----------------------------------------------- memory the library must not touch

// One page each; the driver may write the first four while it answers.
enum Page { persPage, registerPage, statsPage, queuePage, keyPage, pageCount };
// Together with the largest count it sets how far the driver may write into the statistics page;
// that range plus the highest start offset, 60, has to stay within one page.
constexpr std::size_t statsEntry = 16;  // this driver's entry size
constexpr std::size_t queueTableSize = 64;
std::uint8_t *pages = nullptr;
std::size_t pageSize = 0;

// Opens the pages only while the driver writes its answer, so an access by the library before or
// after the exchange faults at once.
void openDriverPages(bool open)
{
    // The length works because `keyPage` is both the index of the key page and the number of pages
    // before it. The enumerators must keep that order: a page placed after `keyPage` stays closed
    // to the driver too.
    if (mprotect(pages, keyPage * pageSize, open ? PROT_READ | PROT_WRITE : PROT_NONE) != 0)
        violation("harness: mprotect failed");
}

template <class T = void>
T *untouchable(Page page)
{
    if (nextIsNull())
        return nullptr;
    // The start varies in steps of 4 from 0 to 60, keeping 32-bit alignment: an input byte of 21
    // gives 21 % 16 = 5 and so offset 20. The variation shows whether the record carries the exact
    // pointer and not merely the page.
    return reinterpret_cast<T *>(pages + page * pageSize + 4 * (in.u8() % 16));
}

// ------------------------------------------------------------------ driver

// Where the command's record carries an address, and what the driver may
// write through it.
enum class Target { none, exact, owned };

// What the current call is allowed to do. start() and address() fill it before invoke(), the
// driver checks each exchange against it while the library runs, and check() uses it once more for
// the result.
struct Expected {
    const char *name = "";
    unsigned long cmd = 0;
    int op = -1;                // byte 1 of the first exchange, -1: any
    bool refused = false;
    bool twoExchanges = false;  // the Pers field update's read-modify-write
    Target target = Target::none;
    const void *address = nullptr;  // Target::exact: what the record must carry
    std::size_t extent = 0;         // bytes the driver may write through it
};

// What the driver answered to one ioctl, kept because the call's result and its printed lines are
// derived from it afterwards.
struct Exchange {
    unsigned long cmd;
    int ret;
    int error;
    std::uint8_t result;
};

Expected expected;
Exchange exchanges[2];
int exchangeCount = 0;

// The open's outcome, and whether the library holds a descriptor above 0
// for good (before the call and now).
bool openAttempted = false;
// Kept apart from errno, which later calls may overwrite before check() builds the expected text.
int openError = 0;
int openedFd = -1;
bool pinned = false;
bool wasPinned = false;

// Offset of the 32-bit address within the record of each command. 0 can stand for "no address"
// because byte 0 of the record holds the result.
constexpr std::size_t addressField(unsigned long cmd)
{
    switch (cmd) {
    case EPON_CMD_PERS: return 2;
    case EPON_CMD_REGISTER: return 7;
    case EPON_CMD_STATS: return 5;
    case EPON_CMD_LINK_QUEUE:
    case EPON_CMD_BURST_CAP:
    case EPON_CMD_CTC_STATS: return 4;
    case EPON_CMD_KEY_DATA: return 6;
    case EPON_CMD_CTC_ALARM_STATE:
    case EPON_CMD_CTC_ALARM_THRESHOLD: return 3;
    default: return 0;
    }
}

int errnoFromInput()
{
    static const int common[] = {EIO, EFAULT, EINTR, EBADF, ENOTTY, EINVAL, EPERM, EAGAIN, ENODEV, EBUSY};
    const std::uint8_t pick = in.u8();
    // Picks below 200 spread evenly over the ten common codes: 57 gives index 7, EAGAIN. From 200
    // on, a further input byte is the code itself, which may be 0 or a number without a name.
    return pick < 200 ? common[pick % std::size(common)] : in.u8();
}

// Plays the driver behind the device: it first checks what the library sends, then answers from
// the input and records the answer for check(). Checking here catches a wrong request before its
// address is written through.
class FuzzDriver : public preload::Driver {
public:
    int open(int flags, const preload::OpenBelow &below) override
    {
        openAttempted = true;
        // One byte value in four fails the open. An exhausted input reads as 0, so an open
        // attempted then fails as well, with EIO.
        if (in.u8() % 4 == 0) {
            openError = errnoFromInput();
            errno = openError;
            return -1;
        }
        // `openedFd` is set on success only; openFailed() relies on it still being -1 after a
        // refusal.
        openedFd = Driver::open(flags, below);
        if (openedFd < 0)
            violation("harness: cannot open /dev/null");
        return openedFd;
    }

    int ioctl(int, unsigned long cmd, void *request, preload::IoctlBelow) override
    {
        auto *record = static_cast<std::uint8_t *>(request);
        // The diagnostics and EponStatckCtlInit also run with `refused` set, so an ioctl from them
        // ends here too.
        if (expected.refused)
            violation("an exchange from a call that must send nothing:", expected.name);
        // Must come before the answer is stored, as `exchanges` has room for just two.
        if (exchangeCount == (expected.twoExchanges ? 2 : 1))
            violation("more exchanges than the operation makes:", expected.name);
        if (cmd != expected.cmd)
            violation("wrong command from", expected.name);
        // The second exchange of a field update has to be the write, whatever operation byte was
        // expected of the first.
        const int op = exchangeCount == 1 ? EPON_OP_SET : expected.op;
        if (op >= 0 && record[1] != op)
            violation("wrong operation byte from", expected.name);

        // The write of a field update re-sends the record as the read left it.
        std::uint8_t *address = exchangeCount == 0 ? carriedAddress(record) : nullptr;
        openDriverPages(true);
        for (int n = in.u8() % 4; n > 0; --n) {
            // Offset and length together stay within the first 14 bytes: at = 10 allows a length
            // of 1 to 4. Bytes 14 and 15 and the wide address after them are left alone.
            const std::size_t at = in.u8() % 14;
            in.fill(record + at, 1 + in.u8() % (14 - at));
        }
        // An extent of 0 means the driver may only look at the address. The test below also keeps
        // the remainders from dividing by 0.
        const std::size_t extent = expected.extent;
        if (address && extent)
            for (int n = in.u8() % 3; n > 0; --n) {
                // Same scheme as for the record: with an extent of 12 and at = 9, the length is 1
                // to 3, so a write ends at the extent at the latest.
                const std::size_t at = in.u16() % extent;
                in.fill(address + at, 1 + in.u16() % (extent - at));
            }
        openDriverPages(false);

        const std::uint8_t flags = in.u8();
        // Set after the random writes, which may have hit byte 0, so that the recorded result is
        // the one the library will read.
        record[0] = flags & 1 ? in.u8() : 0;
        Exchange &x = exchanges[exchangeCount++];
        x = {cmd, 0, 0, record[0]};
        // Bit 1 wins over bit 2. With neither set the ioctl succeeds, and the result byte alone
        // decides whether the driver accepted.
        if (flags & 2) {
            x.ret = -1;
        } else if (flags & 4) {
            // A non-conforming driver's own value, never the argument refusal's.
            x.ret = -2 - in.u8();
            // An input byte of 20 would give -2 - 20 = -22, the value reserved for refused
            // arguments, so it is swapped for -1000. check() can then treat -22 from a call that
            // was sent as a violation.
            if (x.ret == -EINVAL)
                x.ret = -1000;
        }
        // errno is written only on failure, as the last step before returning, so that the
        // harness's own system calls cannot disturb it.
        if (x.ret != 0) {
            x.error = errnoFromInput();
            errno = x.error;
        }
        return x.ret;
    }

private:
    // The address the record carries, checked against what the call gave.
    static std::uint8_t *carriedAddress(const std::uint8_t *record)
    {
        std::uint32_t field = 0;
        const std::size_t at = addressField(expected.cmd);
        // Copied bytewise because the field may start at an odd offset, such as 3, 5 or 7.
        if (at)
            std::memcpy(&field, record + at, sizeof field);
        std::uintptr_t address = field;
#if UINTPTR_MAX > 0xFFFFFFFFu
        // A 64-bit pointer does not fit the record's field, so the whole address travels in the
        // wide request and the field holds its low 32 bits. All writes go through the wide one.
        std::uint64_t wide;
        std::memcpy(&wide, record + offsetof(EponStackWideRequest, address), sizeof wide);
        if (record[14] || record[15])
            violation("wide request bytes 14..15 are not 0 from", expected.name);
        if (expected.target == Target::none && wide != 0)
            violation("wide address sent without an address from", expected.name);
        if (expected.target != Target::none && static_cast<std::uint32_t>(wide) != field)
            violation("wide address and record field differ from", expected.name);
        address = static_cast<std::uintptr_t>(wide);
#endif
        // An exact target may expect a null address, as for a batch count out of range; the null
        // returned then stops the driver from writing. For a buffer of the library's own the
        // harness cannot know the address, only that there must be one.
        switch (expected.target) {
        case Target::none:
            return nullptr;
        case Target::exact:
            if (address != reinterpret_cast<std::uintptr_t>(expected.address))
                violation("the record does not carry the caller's buffer from", expected.name);
            break;
        case Target::owned:
            if (address == 0)
                violation("no buffer address from", expected.name);
            break;
        }
        return reinterpret_cast<std::uint8_t *>(address);
    }
};

FuzzDriver driver;

// ---------------------------------------------------------------- output

std::string printed;

// Reports every byte as taken; a smaller count would make stdio treat the write as failed. Data
// arrives here only when the stream is flushed or its buffer fills, hence the fflush() in
// invoke().
ssize_t capture(void *, const char *data, std::size_t size)
{
    printed.append(data, size);
    return static_cast<ssize_t>(size);
}

// What this platform answers for an ioctl on the descriptor a failed open
// leaves: natively a bad descriptor; qemu first rejects requests it does not
// know, and knows some of the command codes.
std::string closedChannelText(unsigned long cmd)
{
    EponStackParam record{};
    ::ioctl(-1, cmd, &record);
    return std::strerror(errno);
}

// Builds a pattern for sameLines(), not literal text: the '#' matches the line number in the
// library's message.
std::string errorLine(const char *who, const std::string &text)
{
    return std::string("\033[0;37;40m[ERROR tarvish] ") + who + ", #: " + text + "\033[0m\n";
}

// `expected` with each '#' standing for a decimal line number.
bool sameLines(const std::string &actual, const std::string &pattern)
{
    // The pattern "f, #: x" matches "f, 120: x" but not "f, : x", as at least one digit is
    // required. '#' takes all digits it finds, so a pattern must not place a digit right after it.
    std::size_t a = 0;
    for (char c : pattern) {
        if (c == '#') {
            const std::size_t start = a;
            while (a < actual.size() && actual[a] >= '0' && actual[a] <= '9')
                ++a;
            if (a == start)
                return false;
        } else if (a >= actual.size() || actual[a++] != c) {
            return false;
        }
    }
    // Text left over after the pattern is a mismatch as well, so an extra line is caught and an
    // empty pattern demands empty output.
    return a == actual.size();
}

// ---------------------------------------------------------------- one call

std::uint32_t logLevel = 0;  // what the library's level must be

void start(const char *name, unsigned long cmd, int op, bool refused)
{
    // Clears target, address, extent and the two-exchange mark of the previous call. address() and
    // `twoExchanges` must therefore be set after start().
    expected = {};
    expected.name = name;
    expected.cmd = cmd;
    expected.op = op;
    expected.refused = refused;
}

void address(Target target, const void *p = nullptr, std::size_t extent = 0)
{
    expected.target = target;
    expected.address = p;
    expected.extent = extent;
}

// Runs one library call between snapshot and cleanup and returns its result. Arguments, buffers
// and `expected` must be complete beforehand; the outcome helpers and mayChange() make sense only
// afterwards.
template <class Fn>
auto invoke(Fn &&fn)
{
    exchangeCount = 0;
    openAttempted = false;
    openedFd = -1;
    wasPinned = pinned;
    // The snapshot is taken after the buffers were filled, so from here on only the library can be
    // the cause of a difference.
    std::memcpy(before, arena, used);
    std::fill(writable, writable + used, false);
    poison(true);
    const auto rc = fn();
    poison(false);
    // Moves what the library printed from the stream's buffer into `printed`; without it, the
    // lines would show up in a later call.
    std::fflush(stdout);
    // A descriptor of 0 counts as not open: hand it back so that the next
    // call opens again, and each call's outcome depends on its input alone.
    if (openedFd == 0)
        close(0);
    else if (openedFd > 0)
        pinned = true;
    return rc;
}

// Distinguishes a refused open from no open at all, which leaves `openedFd` at -1 too.
bool openFailed() { return openAttempted && openedFd < 0; }
// Null when nothing was sent, so sent() and done() are false for refused calls and failed opens.
const Exchange *last() { return exchangeCount ? &exchanges[exchangeCount - 1] : nullptr; }
// The ioctl succeeded; and the driver accepted as well.
bool sent() { return last() && last()->ret == 0; }
bool done() { return sent() && last()->result == 0; }

void checkMemory()
{
    // Covers the canaries too. They are never marked writable, so a write just past a buffer is
    // reported like any other stray change.
    for (std::size_t i = 0; i < used; ++i)
        if (arena[i] != before[i] && !writable[i]) {
            char where[96];
            std::snprintf(where, sizeof where, "by %s (arena byte %zu)", expected.name, i);
            violation("caller memory changed outside what the outcome allows", where);
        }
}

// The result convention, the exchanges and the lines of an `eponStack_` call.
void check(int rc)
{
    // Memory is compared first and in every outcome, so refused and failed calls are held to
    // changing nothing.
    checkMemory();
    if (expected.refused) {
        if (rc != -EINVAL)
            violation("argument refusal not answered -22 by", expected.name);
        if (openAttempted || exchangeCount || !printed.empty())
            violation("a call refused by its arguments opened, sent or printed:", expected.name);
        return;
    }
    // An open is due exactly when no descriptor was held before the call. Equality of the two
    // flags covers both errors: opening twice, and not opening at all.
    if (openAttempted == wasPinned)
        violation("the device was opened when it was open, or not when it was not:", expected.name);

    std::string lines;
    int want;
    if (openFailed()) {
        // Two lines are due: one from the open itself, and one from the operation, which carries
        // on and fails on the bad descriptor. The result is then -1.
        lines = errorLine("EponStatckCtlInit", std::string("/dev/epon_stack_shell: ") + std::strerror(openError)) +
                errorLine(expected.name, closedChannelText(expected.cmd));
        want = -1;
        if (exchangeCount)
            violation("an exchange on a channel that failed to open from", expected.name);
    } else {
        // Entry 0 may be left over from an earlier call, so the count below uses this only when
        // something was sent.
        const bool readAccepted = exchanges[0].ret == 0 && exchanges[0].result == 0;
        const int count = expected.twoExchanges && exchangeCount && readAccepted ? 2 : 1;
        // Also ensures that last() is not null below: with no exchange the expected count is 1,
        // and the mismatch stops here.
        if (exchangeCount != count)
            violation("wrong number of exchanges from", expected.name);
        const Exchange &x = *last();
        // A failing ioctl outranks the result byte: return -1 with result 7 must give -1, return 0
        // with result 7 must give 7. The latter prints nothing, apart from the one operation named
        // below.
        want = x.ret != 0 ? x.ret : x.result;
        if (x.ret != 0)
            lines = errorLine(expected.name, std::strerror(x.error));
        else if (x.result && std::strcmp(expected.name, "eponStack_CtlGetCtcStats") == 0)
            lines = errorLine(expected.name, "Ctc Stats disable\n");
    }
    // The extra tests hold whatever `want` is: -22 is kept for refused arguments, and a result
    // byte cannot exceed 255.
    if (rc != want || rc == -EINVAL || rc > 255) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s returned %d, not %d", expected.name, rc, want);
        violation("result convention:", detail);
    }
    if (!sameLines(printed, lines))
        violation("unexpected lines from", (expected.name + std::string(":\n") + printed).c_str());
}

// Operation bytes: mostly set and get, sometimes anything.
std::uint8_t opByte()
{
    const std::uint8_t b = in.u8();
    return b < 224 ? static_cast<std::uint8_t>(EPON_OP_SET + b % 2) : in.u8();
}

// Batch counts: mostly within 99, sometimes anything.
std::uint8_t countByte()
{
    const std::uint8_t b = in.u8();
    // A first byte of 120 gives 20. With its top bit set, a second byte is the count, which
    // reaches the values above the batch limit that must be refused or sent without an address.
    return b & 0x80 ? in.u8() : static_cast<std::uint8_t>(b % 100);
}

// A setting read or written through one pointer. `width` is both the size of the caller's buffer
// and the range a successful get may change, so it must equal what the function really accesses.
struct SettingOp {
    const char *name;
    unsigned long cmd;
    std::size_t width;
    std::size_t align;
    int (*fn)(std::uint8_t, std::uint8_t *);
};

// Gives the 16-bit function the signature of the table. The cast relies on the alignment of 2 in
// its table row.
int protectSwitch(std::uint8_t op, std::uint8_t *value)
{
    return eponStack_CtlCfgProtectSwitch(op, reinterpret_cast<std::uint16_t *>(value));
}

const SettingOp settings[] = {
    {"eponStack_CtlCfgDebug", EPON_CMD_DEBUG, 2, 1, eponStack_CtlCfgDebug},
    {"eponStack_CtlCfgReport", EPON_CMD_REPORT, 1, 1, eponStack_CtlCfgReport},
    {"eponStack_CfgLinkNum", EPON_CMD_LINK_NUM, 1, 1, eponStack_CfgLinkNum},
    {"eponStack_CtlCfgFec", EPON_CMD_FEC, 3, 1, eponStack_CtlCfgFec},
    {"eponStack_CtlCfgProtectSwitch", EPON_CMD_PROTECT_SWITCH, 2, 2, protectSwitch},
    {"eponStack_CtlCfgLosCheckTime", EPON_CMD_LOS_CHECK_TIME, 4, 1, eponStack_CtlCfgLosCheckTime},
    {"eponStack_CfgL2PonState", EPON_CMD_L2_PON_STATE, 2, 1, eponStack_CfgL2PonState},
};

struct StatsOp {
    const char *name;
    int (*fn)(void *, std::uint8_t);
};

const StatsOp statsFetches[] = {
    {"eponStack_CtlPonStatsGet", eponStack_CtlPonStatsGet},
    {"eponStack_CtlLinkStatsGet", eponStack_CtlLinkStatsGet},
    {"eponStack_CtlLifStatsGet", eponStack_CtlLifStatsGet},
};

struct SelectorOp {
    const char *name;
    unsigned long cmd;
    int op;
    int (*fn)(std::uint8_t);
};

const SelectorOp selectorOps[] = {
    {"eponStack_CtlLoadPers", EPON_CMD_LOAD_PERS, EPON_OP_SET, eponStack_CtlLoadPers},
    {"eponStack_DumpStats", EPON_CMD_STATS_DUMP, EPON_OP_GET, eponStack_DumpStats},
    {"eponStack_StatsGather", EPON_CMD_STATS_GATHER, EPON_OP_SET, eponStack_StatsGather},
    {"eponStack_CtlDelShaper", EPON_CMD_SHAPER, EPON_OP_SET, eponStack_CtlDelShaper},
};

struct PairOp {
    const char *name;
    unsigned long cmd;
    int (*fn)(std::uint8_t, std::uint8_t);
};

const PairOp transmitters[] = {
    {"eponStack_CtlSetLaserEnable", EPON_CMD_LASER_ENABLE, eponStack_CtlSetLaserEnable},
    {"eponStack_CtlSetSilence", EPON_CMD_SILENCE, eponStack_CtlSetSilence},
};

// A query with a selector and one answer. `width` also serves as the alignment of the buffer,
// which fits as the answers are single integers.
struct QueryOp {
    const char *name;
    unsigned long cmd;
    std::size_t width;
    int (*fn)(std::uint8_t, void *);
};

const QueryOp queries[] = {
    {"eponStack_CtlGetLLID", EPON_CMD_LLID, 2,
     [](std::uint8_t link, void *p) { return eponStack_CtlGetLLID(link, static_cast<std::uint16_t *>(p)); }},
    {"eponStack_CtlGetLinkMpcpStatus", EPON_CMD_MPCP_STATUS, 1,
     [](std::uint8_t link, void *p) { return eponStack_CtlGetLinkMpcpStatus(link, static_cast<std::uint8_t *>(p)); }},
    {"eponStack_CtlGetKeyInuse", EPON_CMD_KEY_INUSE, 1,
     [](std::uint8_t sel, void *p) { return eponStack_CtlGetKeyInuse(sel, static_cast<std::uint8_t *>(p)); }},
};

// The diagnostics, which send nothing and print by their own rules.
void diagnostics(std::uint8_t which)
{
    // Marked as refused so that an ioctl is reported by the driver. The results and lines are
    // checked here and not by check(), since they follow other rules.
    start("diagnostics", 0, -1, true);
    std::string lines;
    switch (which % 4) {
    case 0: {
        std::uint32_t level = in.u8() & 1 ? in.u32() : in.u8() % 5;
        const int rc = invoke([&] { return tarvish_setLogLevel(level); });
        // `logLevel` follows the library's level only when the value is valid, so the other two
        // diagnostics also show whether a rejected level was stored after all.
        if (level < TARVISH_LOG_LEVEL_MAX) {
            logLevel = level;
            if (rc != 0)
                violation("tarvish_setLogLevel refused a valid level");
        } else {
            if (rc != -EINVAL)
                violation("tarvish_setLogLevel stored an invalid level");
            // The message prints the level as a signed number: 0xFFFFFFFF is expected as -1.
            lines = "\033[0;37;40m[ERROR tarvish] tarvish_setLogLevel, #: Invalid Log Level: " +
                    std::to_string(static_cast<int>(level)) + " (allowed values are 0 to 3)\033[0m\n";
        }
        break;
    }
    case 1: {
        std::uint32_t level = in.u8() & 1 ? in.u32() : in.u8() % 6;
        const int rc = invoke([&] { return tarvish_logLevelIsEnabled(level); });
        // The comparison must be answered even for a level out of range; the assertion line is due
        // in addition and does not replace the answer.
        if (rc != (logLevel >= level))
            violation("tarvish_logLevelIsEnabled answers wrongly");
        if (level >= TARVISH_LOG_LEVEL_MAX)
            lines = "\033[0;37;40m[ASSERT tarvish_api.cpp] tarvish_logLevelIsEnabled,#: "
                    "logLevel >= 0 && logLevel < TARVISH_LOG_LEVEL_MAX\033[0m\n";
        break;
    }
    case 2: {
        if (invoke([] { return tarvish_getLogLevel(); }) != logLevel)
            violation("tarvish_getLogLevel answers wrongly");
        break;
    }
    case 3: {
        const std::uint16_t size = static_cast<std::uint16_t>(in.u16() % 600);
        // A null pointer is tried only with size 0; with any other size the dump has bytes to
        // read.
        const std::uint8_t *data = size || !nextIsNull() ? callerBuffer(size) : nullptr;
        invoke([&] {
            UDumpData(data, size);
            return 0;
        });
        char group[4];
        lines = "size:" + std::to_string(size) + "\n";
        // Each group of 16 starts with a line break, so 17 bytes give the size line, an empty
        // line, 16 values, a break, one value and the final break. Size 0 gives the size line and
        // an empty line.
        for (std::uint16_t i = 0; i < size; ++i) {
            if (i % 16 == 0)
                lines += '\n';
            std::snprintf(group, sizeof group, "%02x ", data[i]);
            lines += group;
        }
        lines += '\n';
        break;
    }
    }
    // Nothing was marked writable, so the dumped buffer has to be unchanged.
    checkMemory();
    if (openAttempted)
        violation("the diagnostics opened the device");
    if (!sameLines(printed, lines))
        violation("unexpected lines from the diagnostics:", printed.c_str());
}

// Decodes one call from the input, works out what is allowed, runs it and checks it. Each case
// keeps the same order: draw the arguments, start(), address() where the record carries one,
// invoke(), mayChange(), then check().
void oneCall()
{
    used = 0;
    spanCount = 0;
    pointerIndex = 0;
    printed.clear();
    const std::uint8_t which = in.u8();
    nullMask = in.u8();
    int rc = 0;

    // 24 of the 32 values select library operations, and the remaining eight go to the
    // diagnostics, two for each. Tables with several functions have two values so that their
    // entries come up more often.
    switch (which % 32) {
    case 0: {
        start("EponStatckCtlInit", 0, -1, true);
        const int got = invoke([] { return EponStatckCtlInit(); });
        // Follows rules of its own: -22 here means a failed open, where other calls answer -1.
        // Hence it is checked on the spot and returns without check().
        if (got != (openFailed() ? -EINVAL : 0) || openAttempted == wasPinned || exchangeCount)
            violation("EponStatckCtlInit does not follow the channel's rules");
        const std::string lines =
            openFailed() ? errorLine("EponStatckCtlInit",
                                     std::string("/dev/epon_stack_shell: ") + std::strerror(openError))
                         : "";
        if (!sameLines(printed, lines))
            violation("unexpected lines from EponStatckCtlInit:", printed.c_str());
        return;
    }
    case 1: {
        const std::uint32_t pid = in.u32();
        start("eponStack_CtlSetPid", EPON_CMD_PID, EPON_OP_SET, false);
        rc = invoke([&] { return eponStack_CtlSetPid(static_cast<std::int32_t>(pid)); });
        break;
    }
    case 2: {
        const std::uint8_t op = opByte();
        auto *block = untouchable<std::uint8_t>(persPage);
        start("eponStack_CtlCfgPers", EPON_CMD_PERS, op, !block);
        // A set passes the block for the driver to read, so the driver may write nothing; any
        // other operation byte lets it fill the whole block.
        address(Target::exact, block, op == EPON_OP_SET ? 0 : TARVISH_PERS_BLOCK_SIZE);
        rc = invoke([&] { return eponStack_CtlCfgPers(op, block); });
        break;
    }
    case 3: {
        const std::uint8_t pick = in.u8();
        // Mostly indexes from 0 to 13, around the field count, otherwise any 32-bit value to reach
        // far beyond the table.
        const std::uint32_t index = pick & 0x80 ? in.u32() : pick % 14u;
        // A row's bytes, or an address that must not even be read.
        const std::uint8_t *value = index < TARVISH_PERS_FIELD_COUNT
                                        ? callerOrNull(PersMoPara[index].length)
                                        : untouchable<std::uint8_t>(keyPage);
        start("eponStack_CtlSetPersField", EPON_CMD_PERS, EPON_OP_GET,
              !value || index >= TARVISH_PERS_FIELD_COUNT);
        // The block is read, patched and written back. The second exchange is due only if the read
        // was accepted, which check() works out from the first answer.
        expected.twoExchanges = true;
        address(Target::owned, nullptr, TARVISH_PERS_BLOCK_SIZE);
        rc = invoke([&] { return eponStack_CtlSetPersField(index, value); });
        break;
    }
    case 4: {
        const SelectorOp &s = selectorOps[in.u8() % std::size(selectorOps)];
        const std::uint8_t selector = in.u8();
        start(s.name, s.cmd, s.op, false);
        rc = invoke([&] { return s.fn(selector); });
        break;
    }
    case 5:
    case 6: {
        const SettingOp &s = settings[in.u8() % std::size(settings)];
        const std::uint8_t op = opByte();
        std::uint8_t *value = callerOrNull(s.width, s.align);
        start(s.name, s.cmd, op, !value);
        rc = invoke([&] { return s.fn(op, value); });
        // Only an accepted get may store. A set, a refusal or an unknown operation byte must leave
        // the caller's value as it was.
        if (done() && op == EPON_OP_GET)
            mayChange(value, s.width);
        break;
    }
    case 7: {
        const std::uint8_t op = opByte();
        auto *value16 = callerOrNull<std::uint16_t>(2);
        auto *value8 = callerOrNull(1);
        start("eponStack_CtlCfgHoldover", EPON_CMD_HOLDOVER, op, !value16 || !value8);
        rc = invoke([&] { return eponStack_CtlCfgHoldover(op, value16, value8); });
        if (done() && op == EPON_OP_GET) {
            mayChange(value16, 2);
            mayChange(value8, 1);
        }
        break;
    }
    case 8: {
        const std::uint8_t op = opByte();
        const std::uint32_t reg = in.u32();
        const std::uint8_t count = in.u8() & 1 ? in.u8() : static_cast<std::uint8_t>(in.u8() % 4);
        const bool writeOne = count == 1 && op == EPON_OP_SET;
        // A single write reads the value; everything else is the driver's memory.
        auto *values = writeOne ? callerOrNull<std::uint32_t>(4) : untouchable<std::uint32_t>(registerPage);
        // A null pointer is refused only for a count of 0 or a single write. For other counts the
        // call is still sent, and the record must then carry a null address.
        start("eponStack_CtlCfgRegister", EPON_CMD_REGISTER, op, !values && (count == 0 || writeOne));
        // A single write carries the value in the record itself, so no address may appear.
        // Otherwise a read of 3 registers lets the driver write 4 * 3 = 12 bytes, while a set, a
        // null pointer or a count above the limit allows none.
        if (writeOne)
            address(Target::none);
        else
            address(Target::exact, count <= TARVISH_BATCH_MAX ? values : nullptr,
                    op == EPON_OP_SET || !values || count > TARVISH_BATCH_MAX ? 0 : 4u * count);
        rc = invoke([&] { return eponStack_CtlCfgRegister(op, reg, count, values); });
        break;
    }
    case 9:
    case 10: {
        const QueryOp &q = queries[in.u8() % std::size(queries)];
        const std::uint8_t selector = in.u8();
        void *answer = callerOrNull(q.width, q.width);
        start(q.name, q.cmd, EPON_OP_GET, !answer);
        rc = invoke([&] { return q.fn(selector, answer); });
        if (done())
            mayChange(answer, q.width);
        break;
    }
    case 11: {
        const StatsOp &s = statsFetches[in.u8() % std::size(statsFetches)];
        const std::uint8_t count = countByte();
        void *stats = untouchable(statsPage);
        // A count out of range is not refused here: the request still goes out, but without an
        // address. For a count of 3 the driver may write 3 * 16 = 48 bytes.
        const bool addressed = count >= 1 && count <= TARVISH_BATCH_MAX;
        start(s.name, EPON_CMD_STATS, EPON_OP_GET, !stats);
        address(Target::exact, addressed ? stats : nullptr, addressed ? count * statsEntry : 0);
        rc = invoke([&] { return s.fn(stats, count); });
        break;
    }
    case 12: {
        const std::uint8_t op = opByte();
        const std::uint8_t count = countByte();
        // Buffers are sized from the raw count, even above the limit, so that a refused call has
        // genuine memory behind its pointers.
        auto *ids = callerOrNull<std::uint16_t>(2u * count);
        auto *states = callerOrNull(count);
        start("eponStack_CtlCfgCtcAlarmState", EPON_CMD_CTC_ALARM_STATE, op,
              !ids || !states || count > TARVISH_BATCH_MAX);
        address(Target::owned, nullptr, 300);
        // The driver writes into a buffer of the library's own, which copies to the caller. Only
        // `count` states may arrive there, however much the driver wrote.
        rc = invoke([&] { return eponStack_CtlCfgCtcAlarmState(op, ids, count, states); });
        if (done() && op == EPON_OP_GET)
            mayChange(states, count);
        break;
    }
    case 13: {
        const std::uint8_t op = opByte();
        const std::uint8_t count = countByte();
        auto *ids = callerOrNull<std::uint16_t>(2u * count);
        auto *first = callerOrNull<std::uint32_t>(4u * count);
        auto *second = callerOrNull<std::uint32_t>(4u * count);
        start("eponStack_CtlCfgCtcAlarmThreshold", EPON_CMD_CTC_ALARM_THRESHOLD, op,
              !ids || !first || !second || count > TARVISH_BATCH_MAX);
        address(Target::owned, nullptr, 1000);
        rc = invoke([&] { return eponStack_CtlCfgCtcAlarmThreshold(op, ids, count, first, second); });
        if (done() && op == EPON_OP_GET) {
            mayChange(first, 4u * count);
            mayChange(second, 4u * count);
        }
        break;
    }
    case 14: {
        const std::uint8_t op = opByte();
        auto *enable = callerOrNull(1);
        auto *period = callerOrNull<std::uint32_t>(4);
        start("eponStack_CtlCfgCtcStatsPeriod", EPON_CMD_CTC_STATS_PERIOD, op, !enable || !period);
        rc = invoke([&] { return eponStack_CtlCfgCtcStatsPeriod(op, enable, period); });
        if (done() && op == EPON_OP_GET) {
            mayChange(enable, 1);
            mayChange(period, 4);
        }
        break;
    }
    case 15: {
        const std::uint8_t selector = in.u8();
        const std::uint8_t count = countByte();
        auto *ids = callerOrNull(count);
        // Eight bytes per identifier, that is two 32-bit values each; all of them may change once
        // the driver accepts.
        auto *values = callerOrNull<std::uint32_t>(8u * count);
        start("eponStack_CtlGetCtcStats", EPON_CMD_CTC_STATS, EPON_OP_GET,
              !ids || !values || count > TARVISH_BATCH_MAX);
        address(Target::owned, nullptr, 1000);
        rc = invoke([&] { return eponStack_CtlGetCtcStats(selector, ids, count, values); });
        if (done())
            mayChange(values, 8u * count);
        break;
    }
    case 16: {
        // Shares its command with the fetch above but names no address, so the target stays at
        // none and an address in the record is a violation.
        start("eponStack_CtlClearCtcStats", EPON_CMD_CTC_STATS, EPON_OP_SET, false);
        rc = invoke([] { return eponStack_CtlClearCtcStats(); });
        break;
    }
    case 17: {
        const std::uint8_t op = opByte();
        const std::uint8_t link = in.u8();
        void *table = untouchable(queuePage);
        auto *value = callerOrNull(1);
        start("eponStack_CtlCfgLinkQueue", EPON_CMD_LINK_QUEUE, op, !table || !value);
        address(Target::exact, table, queueTableSize);
        rc = invoke([&] { return eponStack_CtlCfgLinkQueue(op, link, table, value); });
        // Stored even when the driver refuses.
        if (sent() && op == EPON_OP_GET)
            mayChange(value, 1);
        break;
    }
    case 18: {
        const std::uint8_t op = opByte();
        const std::uint8_t selector = in.u8();
        auto *caps = callerOrNull<std::uint16_t>(16);
        auto *count = callerOrNull(1);
        start("eponStack_CtCfgBurstCap", EPON_CMD_BURST_CAP, op, !caps || !count);
        address(Target::owned, nullptr, 16);
        rc = invoke([&] { return eponStack_CtCfgBurstCap(op, selector, caps, count); });
        if (done() && op == EPON_OP_GET) {
            mayChange(caps, 16);
            mayChange(count, 1);
        }
        break;
    }
    case 19: {
        const std::uint8_t op = opByte();
        auto *first = callerOrNull<std::uint32_t>(4);
        auto *second = callerOrNull<std::uint32_t>(4);
        auto *third = callerOrNull<std::uint16_t>(2);
        auto *id = callerOrNull(1);
        start("eponStack_CtlCfgShaper", EPON_CMD_SHAPER, op, !first || !second || !third || !id);
        rc = invoke([&] { return eponStack_CtlCfgShaper(op, first, second, third, id); });
        // The direction is reversed for the identifier: a set returns it to the caller. Every
        // other accepted operation, not just a get, may fill the three parameters.
        if (done() && op == EPON_OP_SET) {
            mayChange(id, 1);
        } else if (done()) {
            mayChange(first, 4);
            mayChange(second, 4);
            mayChange(third, 2);
        }
        break;
    }
    case 20: {
        const std::uint8_t selector = in.u8();
        const std::uint16_t value = in.u16();
        start("eponStack_CtlSetTxPower", EPON_CMD_TX_POWER, EPON_OP_SET, false);
        rc = invoke([&] { return eponStack_CtlSetTxPower(selector, value); });
        break;
    }
    case 21: {
        const PairOp &p = transmitters[in.u8() % std::size(transmitters)];
        const std::uint8_t selector = in.u8();
        const std::uint8_t value = in.u8();
        start(p.name, p.cmd, EPON_OP_SET, false);
        rc = invoke([&] { return p.fn(selector, value); });
        break;
    }
    case 22: {
        const std::uint8_t a = in.u8(), b = in.u8();
        const std::uint16_t c = in.u16();
        start("eponStack_CtlSetKeyMode", EPON_CMD_KEY_MODE, EPON_OP_SET, false);
        rc = invoke([&] { return eponStack_CtlSetKeyMode(a, b, c); });
        break;
    }
    case 23: {
        // Separate declarations fix the order of the reads; written as arguments of the call,
        // their order would be left to the compiler.
        const std::uint8_t a = in.u8(), b = in.u8(), c = in.u8(), e = in.u8();
        const void *key = untouchable(keyPage);
        start("eponStack_CtlSetKeyData", EPON_CMD_KEY_DATA, EPON_OP_SET, !key);
        // The key page stays closed even while the driver answers. The library may pass on the
        // address, but reading a single key byte faults.
        address(Target::exact, key, 0);
        rc = invoke([&] { return eponStack_CtlSetKeyData(a, b, c, key, e); });
        break;
    }
    default:
        diagnostics(which);
        return;
    }
    check(rc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // One-time setup, recognised by the mapped pages. Pages, stream and driver stay in place for
    // all later inputs.
    if (!pages) {
        pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Mapped without access rights, so the pages are closed until the driver first opens its
        // share of them.
        void *p = mmap(nullptr, pageCount * pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            violation("harness: cannot map the untouchable pages");
        pages = static_cast<std::uint8_t *>(p);

        // Everything printed lands in `printed`.
        static const cookie_io_functions_t io{nullptr, capture, nullptr, nullptr};
        std::FILE *out = fopencookie(nullptr, "w", io);
        if (!out)
            violation("harness: fopencookie failed");
        // Full buffering collects the output of a call and hands it over at the flush; longer
        // output simply reaches capture() in several pieces.
        setvbuf(out, nullptr, _IOFBF, 1 << 16);
        stdout = out;

        // Descriptor 0 free, so that each open hands out 0: the channel then
        // never stays open and every input starts from the same state.
        close(STDIN_FILENO);
        preload::device().attach(&driver);
    }
    in.reset(data, size);
    // Always ends, because each call reads at least its selector byte. If the input runs out in
    // the middle of a call, the rest of its arguments and answers are zeros and the call is still
    // checked in full.
    while (!in.empty())
        oneCall();
    return 0;
}
