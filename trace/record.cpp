#include "record.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "guest.hpp"
#include "line.hpp"
#include "profile.hpp"
#include "user_memory.hpp"

#ifndef TARVISH_RECORD_LIBRARY_VERSION
#error "the build names the library's version"
#endif

namespace trace::record {
namespace {

using namespace std::literals;

#if defined(__mips__)
#define TARVISH_RECORD_PROCESSOR "mips"
#elif defined(__x86_64__)
#define TARVISH_RECORD_PROCESSOR "x86_64"
#elif defined(__i386__)
#define TARVISH_RECORD_PROCESSOR "i386"
#elif defined(__aarch64__)
#define TARVISH_RECORD_PROCESSOR "aarch64"
#elif defined(__arm__)
#define TARVISH_RECORD_PROCESSOR "arm"
#else
#define TARVISH_RECORD_PROCESSOR "unknown"
#endif
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TARVISH_RECORD_BYTE_ORDER "big"
#else
#define TARVISH_RECORD_BYTE_ORDER "little"
#endif
#if __SIZEOF_POINTER__ == 8
#define TARVISH_RECORD_ADDRESS_BITS "64"
#else
#define TARVISH_RECORD_ADDRESS_BITS "32"
#endif

// The header up to the digest: all of it known when the library is built.
constexpr std::string_view headerStart =
    "{\"format\":\"tarvish-recording\",\"version\":1,\"library\":\"" TARVISH_RECORD_LIBRARY_VERSION
    "\",\"processor\":\"" TARVISH_RECORD_PROCESSOR "\",\"byte_order\":\"" TARVISH_RECORD_BYTE_ORDER
    "\",\"address_bits\":" TARVISH_RECORD_ADDRESS_BITS ",\"protocol\":\"fnv1a64:";

// The statistics a fetch answered, at most this many bytes of them; more
// (a profile's entries of up to 1 KiB) is told by its size alone.
constexpr std::size_t statisticsBytesMax = 8192;
// A recorded line: the trace's JSON line, and the bytes in hexadecimal.
constexpr std::size_t recordLineMax = lineMax + 2 * (bufferMax + statisticsBytesMax) + 1024;
// Below this a rotated file could not hold its header and a line.
constexpr unsigned long maxSizeLeast = 4096;

// Set up once under the trace's lock, then only read.
bool recording = false;
const profile::Profile *decoder = nullptr;
Say complain = nullptr;
char path[PATH_MAX];
char rotated[PATH_MAX + 2];
unsigned long maxSize = 0; // 0: no limit
std::uint64_t digest = 0;
bool fromOutside = false; // FILE named by an attach: see start(file, ...)
uid_t owner = 0;

// The recording's descriptor, the guest core's answer to whether it is still
// this process's own (a host may close the number and reuse it; a forked
// child opens its own, so that its lock is not its parent's); and the file
// it was opened on, to tell whether FILE still names it after a rotation.
constinit guest::Descriptor out;
dev_t outDev = 0;
ino_t outIno = 0;
bool told = false; // the first failure to open is told, the rest are not
bool toldLock = false;

std::uint64_t sequence = 0;
char line[recordLineMax];
std::uint8_t statistics[statisticsBytesMax];

__attribute__((tls_model("initial-exec"))) thread_local long threadId = 0;
__attribute__((tls_model("initial-exec"))) thread_local pid_t threadOwner = 0;

long tid()
{
    const pid_t pid = preload::processId();
    if (threadOwner != pid) {
        threadId = ::syscall(SYS_gettid);
        threadOwner = pid;
    }
    return threadId;
}

void writeAll(int fd, const char *p, std::size_t left)
{
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // a recording that cannot be written never fails the exchange
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The lock other processes recording to FILE take too, with the core's
// bound: a line that cannot have it within the bound is not written.
bool lockFile(int fd)
{
    if (const int error = guest::lockExclusive(fd)) {
        if (!toldLock && complain)
            complain("TARVISH_RECORD_FILE=", path, ": cannot lock: ",
                     error == ETIMEDOUT ? "held by another process for more than 5 s" : std::strerror(error),
                     "; lines are lost");
        toldLock = true;
        return false;
    }
    return true;
}

void unlockFile(int fd)
{
    const int saved = errno;
    ::flock(fd, LOCK_UN);
    errno = saved;
}

std::size_t header(char *to)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Line l(to, 1024);
    l.put(headerStart);
    std::uint8_t big[8];
    for (std::size_t i = 0; i < sizeof big; ++i)
        big[i] = static_cast<std::uint8_t>(digest >> (8 * (7 - i)));
    l.hexBytes(big, sizeof big);
    l.put("\",\"profile\":");
    decoder ? l.quoted(decoder->name.bytes.data()) : l.put("null");
    l.put(",\"started\":\"");
    putTime(l, now);
    l.put("\"}");
    return l.finish();
}

// Opens FILE through the guest core (never through a link, as documented,
// wherever it is; never a FIFO or device, never blocking; a new one O_EXCL,
// mode 0600), locked, with a header when it is empty. An existing FILE is used only when it is this user's
// (or, named by an attach, the attaching user's) and nobody else may write
// it: another's would receive the recording and could forge lines in it. -1
// when it cannot be used, told once.
int openLocked()
{
    guest::Opened o = guest::open(path, O_WRONLY | O_APPEND, true, 0600, guest::regular | guest::noLink);
    const bool whose = o.st.st_uid == ::geteuid() || (fromOutside && o.st.st_uid == owner);
    if (o.fd >= 0 && !o.created && (!whose || (o.st.st_mode & (S_IWGRP | S_IWOTH)))) {
        ::close(o.fd);
        o.fd = -1;
        o.why = !whose ? "another user's file: not recorded to" : "a file others may write: not recorded to";
    }
    if (o.fd < 0) {
        if (!told && complain)
            complain("cannot record to TARVISH_RECORD_FILE=", path, ": ", o.why, "");
        told = true;
        return -1;
    }
    if (!lockFile(o.fd)) {
        ::close(o.fd);
        return -1;
    }
    struct stat st;
    if (::fstat(o.fd, &st) == 0 && st.st_size == 0) {
        char head[1024];
        writeAll(o.fd, head, header(head));
    }
    if (!out.keep(o.fd))
        return -1;
    outDev = o.st.st_dev;
    outIno = o.st.st_ino;
    return o.fd;
}

// One line in one write(). With a size limit the file is locked around it,
// and the line goes to the file FILE names now (another process may have
// rotated it): FILE.1 replaces the older when the line would take FILE past
// the limit.
void emit(std::size_t n)
{
    int fd = out.get();
    if (fd < 0) {
        fd = openLocked();
        if (fd < 0)
            return;
        if (!maxSize)
            unlockFile(fd);
    } else if (maxSize && !lockFile(fd)) {
        return;
    }
    for (int tries = 0; maxSize && tries < 8; ++tries) {
        struct stat named, held;
        if (::stat(path, &named) == 0 && named.st_dev == outDev && named.st_ino == outIno) {
            if (::fstat(fd, &held) != 0)
                break;
            char head[1024];
            const auto size = static_cast<unsigned long>(held.st_size);
            if (size + n <= maxSize || size <= header(head))
                break;
            if (::rename(path, rotated) != 0)
                break;
        }
        out.close(); // and its lock
        fd = openLocked();
        if (fd < 0)
            return;
    }
    writeAll(fd, line, n);
    if (maxSize)
        unlockFile(fd);
}

// The pieces every event's line starts with.
void head(Line &l, const char *event, long pid)
{
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    l.put("{\"seq\":");
    l.number(sequence++);
    l.put(",\"ns\":");
    l.number(static_cast<std::uint64_t>(mono.tv_sec) * 1000000000u + static_cast<std::uint64_t>(mono.tv_nsec));
    l.put(",\"pid\":");
    l.signedNumber(pid);
    l.put(",\"tid\":");
    l.signedNumber(tid());
    l.put(",\"event\":\"");
    l.put(event);
    l.put('"');
}

void hexString(Line &l, const char *key, const std::uint8_t *bytes, std::size_t n)
{
    l.put(key);
    l.put('"');
    l.hexBytes(bytes, n);
    l.put('"');
}

// The nanoseconds the layer below took, where measured.
void duration(Line &l, std::int64_t ns)
{
    if (ns < 0)
        return;
    l.put(",\"duration_ns\":");
    l.number(static_cast<std::uint64_t>(ns));
}

// The trace's own JSON line of the event as "trace", and the line closed.
template <class Facts>
std::size_t finish(Line &l, const Facts &facts)
{
    l.put(",\"trace\":");
    const std::size_t at = l.column();
    const std::size_t n = json(facts, line + at); // its newline last
    line[at + n - 1] = '}';
    line[at + n] = '\n';
    return at + n + 1;
}

// The answered statistics as the driver left them, copied after the trace
// decoded them: `count` entries of the profile's size.
void statisticsBytes(Line &l, const Facts &f)
{
    const protocol::Buffer &buffer = *f.layout->buffer;
    const std::size_t count = f.request[buffer.countAt];
    const protocol::Field *kindField = nullptr;
    for (const protocol::Field &field : f.layout->fields)
        if (field.name == "kind"sv)
            kindField = &field;
    const profile::Stats *kind = decoder && kindField ? decoder->statsKind(f.request[kindField->at]) : nullptr;
    const std::size_t bytes = kind ? count * kind->entrySize : 0;
    if (!kind || bytes > statisticsBytesMax || !preload::copyFromUser(statistics, f.address, bytes)) {
        l.put(",\"unreadable\":");
        l.number(bytes);
        return;
    }
    hexString(l, ",\"out\":", statistics, bytes);
}

// Statistics without a profile to size their entries: the bytes at the
// address, as many as `count` entries of the largest size tarvishctl asks
// for (at most 8 KiB), up to the first 64 that the caller's memory does not
// hold. A replay cuts them to the entries of the profile it is given.
constexpr std::size_t rawEntryMax = 256, rawPiece = 64;
bool toldRaw = false;

void rawStatistics(Line &l, const Facts &f)
{
    if (!toldRaw && complain)
        complain("recording without a profile: statistics are kept raw, ", "to be decoded by the profile ",
                 "tarvish-replay is given", "", "");
    toldRaw = true;
    const std::size_t window = std::min(f.request[f.layout->buffer->countAt] * rawEntryMax, statisticsBytesMax);
    static preload::FromUser pieces[statisticsBytesMax / rawPiece];
    std::size_t n = 0;
    for (std::size_t at = 0; at < window; at += rawPiece)
        pieces[n++] = {statistics + at, f.address + at, rawPiece};
    hexString(l, ",\"raw\":", statistics, preload::copyFromUser(pieces, n) * rawPiece);
}

// FILE and the settings every recording has; false for a path too long.
bool begin(const char *file, const profile::Profile *driver, Say say)
{
    complain = say;
    if (std::strlen(file) >= sizeof path) {
        say("TARVISH_RECORD_FILE: a path too long", "; not recording", "", "", "");
        return false;
    }
    std::strcpy(path, file);
    std::strcpy(rotated, file);
    std::strcat(rotated, ".1");
    decoder = driver;
    digest = protocolDigest();
    recording = true;
    return true;
}

} // namespace

bool start(const profile::Profile *driver, Say say)
{
    const char *file = std::getenv("TARVISH_RECORD_FILE");
    if (!file || !*file || !begin(file, driver, say))
        return false;
    if (const char *size = std::getenv("TARVISH_RECORD_MAX_SIZE"); size && *size) {
        char *end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(size, &end, 10);
        if (*end || errno || v < maxSizeLeast || *size == '-')
            say("TARVISH_RECORD_MAX_SIZE=", size, ": not a size of 4096 bytes or more; no limit", "", "");
        else
            maxSize = v;
    }
    return true;
}

bool start(const char *file, unsigned long size, uid_t user, const profile::Profile *driver, Say say)
{
    fromOutside = true;
    owner = user;
    told = toldLock = false;
    sequence = 0;
    maxSize = size >= maxSizeLeast ? size : 0;
    return begin(file, driver, say);
}

void stop()
{
    out.close(); // a copy inherited from the parent too
    recording = false;
}

void event(const Facts &f)
{
    if (!recording)
        return;
    Line l(line, recordLineMax - lineMax);
    head(l, "ioctl", f.pid);
    l.put(",\"fd\":");
    l.signedNumber(f.fd);
    l.put(",\"code\":");
    l.number(f.code);
    if (f.recordReadable)
        hexString(l, ",\"sent\":", f.request, recordSize);
    else
        l.put(",\"sent\":null");
    if (f.answered)
        hexString(l, ",\"answered\":", f.answer, recordSize);
    else
        l.put(",\"answered\":null");
    l.put(",\"ret\":");
    l.signedNumber(f.ret);
    l.put(",\"errno\":");
    l.signedNumber(f.error);
    l.put(",\"result\":");
    f.resultKnown ? l.number(f.result) : l.put("null");
    duration(l, f.duration);
    if (f.content != Content::None) {
        l.put(",\"buffer\":{\"address\":");
        l.number(f.address);
        switch (f.content) {
        case Content::Entries: {
            const std::size_t size = f.layout->buffer->entrySize;
            hexString(l, ",\"in\":", f.table.in, f.entriesIn * size);
            hexString(l, ",\"out\":", f.table.out, f.entriesOut * size);
            break;
        }
        case Content::Statistics: statisticsBytes(l, f); break;
        case Content::Secret:
            l.put(",\"secret\":");
            l.number(f.bytes);
            break;
        case Content::Unreadable:
            l.put(",\"unreadable\":");
            l.number(f.bytes);
            break;
        case Content::Unknown: rawStatistics(l, f); break;
        default: l.put(",\"layout\":\"unknown\""); break;
        }
        l.put('}');
    }
    emit(finish(l, f));
}

void event(const DeviceCall &c)
{
    if (!recording)
        return;
    Line l(line, recordLineMax - lineMax);
    head(l, c.kind == DeviceCall::Open ? "open" : "close", c.pid);
    if (c.kind == DeviceCall::Open) {
        l.put(",\"flags\":");
        l.signedNumber(c.flags);
        l.put(",\"ret\":");
        l.signedNumber(c.ret);
        l.put(",\"errno\":");
        l.signedNumber(c.error);
        duration(l, c.duration);
    } else {
        l.put(",\"fd\":");
        l.signedNumber(c.fd);
    }
    emit(finish(l, c));
}

} // namespace trace::record
