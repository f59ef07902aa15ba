// The simulator as a guest in a program that is not its own: a refused or
// faulting exchange leaves the ONU as it was; bad addresses fail with EFAULT
// whatever the program does with SIGSEGV; a child forked while other threads
// exchange is served; a program that closes every descriptor keeps its own
// files; a state file's fault is one line on standard error. Each test runs
// in its own process, and those with a state file name it before the
// simulator's first exchange.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "commands.hpp"
#include "onu.hpp"
#include "profile.hpp"
#include "state.hpp"
#include "tarvish.h"
#include "files.hpp"

namespace {

// Refusal codes are looked up here by command and name, so the rows below can say "address" or
// "count" without fixing a number.
const profile::Profile &own = sim::builtinProfile();

// A state file of this test's own, named to the simulator before its first exchange.
std::string useStateFile()
{
    // The running test's name is part of the path, so tests running side by side in their own
    // processes do not share a state file.
    const std::string path = std::string(TARVISH_TEST_TMPDIR "/guest-") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    sim::StateFile::reset(path);
    ::setenv("TARVISH_SIM_STATE", path.c_str(), 1);
    return path;
}

// A request as a program of its own sends it: the record, and on a wide host
// the full buffer address behind it.
class Raw {
public:
    // The bytes start at zero, with the op in byte 1. The layout name is kept as a view, so the
    // text it refers to must outlive this object; the callers here pass literals.
    Raw(unsigned code, std::uint8_t op, std::string_view layout = "") : code_(code), layout_(layout)
    {
        bytes[1] = op;
    }
    Raw &put(std::string_view name, std::uint32_t v)
    {
        protocol::putField(bytes.data(), protocol::field(code_, layout_, name), v);
        return *this;
    }
    // Call this after the fields that select the layout, such as count or action: the place of the
    // address is worked out from the bytes set so far.
    Raw &buffer(const void *at)
    {
        const protocol::Layout &l = protocol::layoutOf(*protocol::command(code_), bytes.data());
        EXPECT_TRUE(l.buffer) << "a request of no buffer";
        // EXPECT_TRUE records the failure but carries on, so this return keeps the code below from
        // using a buffer the layout does not have.
        if (!l.buffer)
            return *this;
        const auto address = reinterpret_cast<std::uintptr_t>(at);
        // The record has room for 32 bits of the address. On a 64-bit host 0x7F0012345678 is cut
        // to 0x12345678 here, and the whole of it goes behind the record.
        const auto low = static_cast<std::uint32_t>(address);
        std::memcpy(&bytes[l.buffer->addressAt], &low, sizeof low);
        const std::uint64_t wide = address;
        // Bytes 16 to 23, the end of the array. memcpy is used because the bytes carry no
        // alignment for wider types.
        std::memcpy(&bytes[16], &wide, sizeof wide);
        return *this;
    }
    unsigned code() const { return code_; }

    std::array<std::uint8_t, 24> bytes{};

private:
    unsigned code_;
    std::string_view layout_;
};

struct Outcome {
    unsigned code;
    int rc;
    int error;          // errno when it failed
    // Stays 0 when the record was placed by the test, see send.
    std::uint8_t result; // the record's byte 0 when it answered
};

int deviceDescriptor()
{
    // Opened on first use and kept for the life of the process; a child forked later inherits it.
    static const int fd = ::open("/dev/epon_stack_shell", O_RDWR | O_CLOEXEC);
    return fd;
}

// Sends `r` from its own bytes, or from `at` where the test placed it.
Outcome send(const Raw &r, void *at = nullptr)
{
    // The answer is written over the request, so a copy is sent and `r` stays usable.
    std::array<std::uint8_t, 24> copy = r.bytes;
    errno = 0;
    const int rc = ::ioctl(deviceDescriptor(), r.code(), at ? at : copy.data());
    // Memory placed by the test may be unreadable, so its result byte is not looked at. A row that
    // expects a refusal must therefore send from the request's own bytes.
    return {r.code(), rc, rc < 0 ? errno : 0, at ? std::uint8_t{0} : copy[0]};
}

// Four pages: readable and writable, read only, readable and writable, neither.
class Pages {
public:
    // With 4096-byte pages, the read-only page starts at 4096 and the unreadable one at 12288.
    // Each follows a writable page, so a buffer can start in good memory and run into bad.
    Pages() : size_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))
    {
        void *p = ::mmap(nullptr, 4 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<std::uint8_t *>(p);
        ::mprotect(base_ + size_, size_, PROT_READ);
        ::mprotect(base_ + 3 * size_, size_, PROT_NONE);
    }
    ~Pages() { ::munmap(base_, 4 * size_); }
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;

    // `n` bytes of `from` on the read-only page.
    std::uint8_t *readOnly(const void *from, std::size_t n)
    {
        ::mprotect(base_ + size_, size_, PROT_READ | PROT_WRITE);
        // The page is opened for writing just for this copy. Each call writes at the start of the
        // same page, so it replaces what an earlier call put there; `n` must fit in one page.
        std::memcpy(base_ + size_, from, n);
        ::mprotect(base_ + size_, size_, PROT_READ);
        return base_ + size_;
    }
    // A place whose first `writable` bytes may be written, and what follows only read.
    std::uint8_t *beforeReadOnly(std::size_t writable) { return base_ + size_ - writable; }
    // A place whose first `readable` bytes may be read, and what follows not at all.
    std::uint8_t *beforeUnreadable(std::size_t readable) { return base_ + 3 * size_ - readable; }
    std::uint8_t *unreadable() { return base_ + 3 * size_; }

private:
    std::size_t size_;
    std::uint8_t *base_;
};

/* Refused and faulting exchanges change nothing */

// CTC statistic entries of ids 0, 1, 2 at `at` (the first `n` of them).
void *ctcIds(void *at, std::uint8_t n = 3)
{
    // An entry is 10 bytes with its id in the first, so the ids land at 0, 10 and 20. The other
    // bytes are left as they were, and returning `at` lets the call stand as an argument.
    auto *e = static_cast<std::uint8_t *>(at);
    for (std::uint8_t id = 0; id < n; ++id)
        e[10 * id] = id;
    return at;
}

Raw ctcFetch(void *entries)
{
    // The count is 3 even where a row has prepared two entries: the third is then the one that
    // lies in bad memory.
    return Raw(EPON_CMD_CTC_STATS, EPON_OP_GET, "fetch").put("selector", 0).put("count", 3).buffer(entries);
}

Raw shaperAdd()
{
    return Raw(EPON_CMD_SHAPER, EPON_OP_SET, "add").put("action", EPON_SHAPER_ADD).put("first", 7).put("second", 8).put("third", 9);
}

Raw registerBlock(std::uint8_t op, std::uint32_t address, std::uint8_t count, void *values)
{
    // Each value takes 4 bytes, so a count of 3 over 8 readable bytes fails on the third value,
    // after two good ones.
    return Raw(EPON_CMD_REGISTER, op, "block").put("address", address).put("count", count).buffer(values);
}

// A row either faults, with `error` set, or is answered with a refusal. The first kind must give
// -1 and that errno, the second 0 and the refusal's code in byte 0.
struct Faulting {
    const char *what;
    std::function<Outcome(Pages &)> exchange;
    int error = 0;                 // the ioctl's errno; 0: it answers...
    std::string_view refusal = {}; // ...this refusal of the command's
};

const Faulting faulting[] = {
    {"a shaper add whose record is read-only",
     [](Pages &p) { const Raw r = shaperAdd(); return send(r, p.readOnly(r.bytes.data(), 24)); }, EFAULT},
    {"a CTC fetch into a read-only buffer",
     [](Pages &p) {
         std::uint8_t entries[30] = {};
         return send(ctcFetch(p.readOnly(ctcIds(entries), sizeof entries)));
     },
     EFAULT},
    {"a CTC fetch whose last entry is read-only",
     [](Pages &p) {
         std::uint8_t entries[30] = {};
         ctcIds(entries);
         // Twenty writable bytes hold entries 0 and 1, and entry 2 begins exactly on the read-only
         // page. Its id can be read, so the fault comes when the counters are written back, after
         // two entries could have been.
         std::uint8_t *at = p.beforeReadOnly(20);
         std::memcpy(at, entries, 20);
         p.readOnly(entries + 20, 10);
         return send(ctcFetch(at));
     },
     EFAULT},
    {"a CTC fetch whose last entry is unreadable",
     [](Pages &p) { return send(ctcFetch(ctcIds(p.beforeUnreadable(20), 2))); }, EFAULT},
    {"a CTC fetch whose record is read-only",
     [](Pages &p) {
         // The entries are in ordinary memory here, so the record's write-back is what fails.
         // Counters advanced for the fetch must still be as they were.
         std::uint8_t entries[30] = {};
         const Raw r = ctcFetch(ctcIds(entries));
         return send(r, p.readOnly(r.bytes.data(), 24));
     },
     EFAULT},
    {"a CTC clear whose record is read-only",
     [](Pages &p) {
         const Raw r(EPON_CMD_CTC_STATS, EPON_OP_SET, "clear");
         return send(r, p.readOnly(r.bytes.data(), 24));
     },
     EFAULT},
    {"a register block set whose last value is unreadable",
     [](Pages &p) { return send(registerBlock(EPON_OP_SET, 0x1000, 3, p.beforeUnreadable(8))); }, EFAULT},
    {"a single register write whose record is read-only",
     [](Pages &p) {
         // Register 0x1000 holds 1 after furnish, so a write that survived the fault would show as
         // 99.
         const Raw r = Raw(EPON_CMD_REGISTER, EPON_OP_SET, "single write").put("address", 0x1000).put("count", 1).put("value", 99);
         return send(r, p.readOnly(r.bytes.data(), 24));
     },
     EFAULT},
    {"a register block set outside the file",
     [](Pages &) {
         // The ioctl succeeds and the record is answered with a refusal, unlike the faulting rows
         // around it.
         std::uint32_t values[2] = {5, 6};
         return send(registerBlock(EPON_OP_SET, 0x2000, 2, values));
     },
     0, "address"},
    {"a Pers set from unreadable memory",
     [](Pages &p) { return send(Raw(EPON_CMD_PERS, EPON_OP_SET).buffer(p.beforeUnreadable(50))); }, EFAULT},
    {"a Pers get into read-only memory",
     [](Pages &p) { return send(Raw(EPON_CMD_PERS, EPON_OP_GET).buffer(p.beforeReadOnly(50))); }, EFAULT},
    {"key material from unreadable memory",
     [](Pages &p) {
         // The key is 16 bytes long and 8 of them are readable, so half a key must not be taken.
         return send(Raw(EPON_CMD_KEY_DATA, EPON_OP_SET).put("second", 2).put("first", 9).buffer(p.beforeUnreadable(8)));
     },
     EFAULT},
    {"a queue table set from unreadable memory",
     [](Pages &p) {
         // Half of the 8-byte table is readable. The value 9 travels in the record, which is
         // readable, but it must not be stored without its table.
         return send(Raw(EPON_CMD_LINK_QUEUE, EPON_OP_SET).put("link", 0).put("value", 9).buffer(p.beforeUnreadable(4)));
     },
     EFAULT},
    {"nine burst capacities",
     [](Pages &) {
         // One more than the 8 that the library's callers make room for. The memory is good, so
         // the count itself is what gets refused.
         std::uint16_t caps[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         return send(Raw(EPON_CMD_BURST_CAP, EPON_OP_SET).put("selector", 6).put("count", 9).buffer(caps));
     },
     0, "count"},
    {"a statistics gathering whose record is read-only",
     [](Pages &p) {
         const Raw r(EPON_CMD_STATS_GATHER, EPON_OP_SET);
         return send(r, p.readOnly(r.bytes.data(), 24));
     },
     EFAULT},
    {"a process id whose record is read-only",
     [](Pages &p) {
         const Raw r = Raw(EPON_CMD_PID, EPON_OP_SET).put("pid", 77);
         return send(r, p.readOnly(r.bytes.data(), 24));
     },
     EFAULT},
    {"the laser turned off by a read-only record",
     [](Pages &p) {
         const Raw r = Raw(EPON_CMD_LASER_ENABLE, EPON_OP_SET).put("selector", 0).put("enable", 0);
         return send(r, p.readOnly(r.bytes.data(), 24));
     },
     EFAULT},
    {"a shaper delete of an id with none",
     [](Pages &) { return send(Raw(EPON_CMD_SHAPER, EPON_OP_SET, "delete").put("action", EPON_SHAPER_DEL).put("id", 9)); },
     0, "unknown_id"},
    {"alarm thresholds set by a read-only record",
     [](Pages &p) {
         std::uint8_t entry[10] = {3};
         const Raw r = Raw(EPON_CMD_CTC_ALARM_THRESHOLD, EPON_OP_SET).put("count", 1).buffer(entry);
         return send(r, p.readOnly(r.bytes.data(), 24));
     },
     EFAULT},
    {"alarm states read into a read-only buffer",
     [](Pages &p) {
         std::uint8_t entry[3] = {1};
         return send(Raw(EPON_CMD_CTC_ALARM_STATE, EPON_OP_GET).put("count", 1).buffer(p.readOnly(entry, 3)));
     },
     EFAULT},
    {"a request on no page at all",
     [](Pages &p) { return send(shaperAdd(), p.unreadable()); }, EFAULT},
};

// An ONU with something in every family the rows touch.
void furnish()
{
    // The ASSERT macros return from the function they stand in, which is why this one returns
    // void. The values are nonzero where a row could overwrite or clear them, so a loss can be
    // seen.
    std::uint8_t enable = 1;
    std::uint32_t period = 60;
    ASSERT_EQ(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &enable, &period), 0);
    const std::uint8_t ids[] = {0, 1, 2};
    // Two counters for each of the three ids. The fetch also advances them, so a later clear would
    // have something to undo.
    std::uint32_t values[6];
    ASSERT_EQ(eponStack_CtlGetCtcStats(0, ids, 3, values), 0);
    std::uint32_t registers[] = {1, 2, 3, 4};
    ASSERT_EQ(eponStack_CtlCfgRegister(EPON_OP_SET, 0x1000, 4, registers), 0);
    std::uint32_t first = 1, second = 2;
    std::uint16_t third = 3;
    std::uint8_t id = 0;
    ASSERT_EQ(eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id), 0);
    // Three capacities are in use out of eight, so a wrongly accepted set of nine would change
    // both the list and the count.
    std::uint16_t caps[8] = {11, 22, 33};
    std::uint8_t count = 3;
    ASSERT_EQ(eponStack_CtCfgBurstCap(EPON_OP_SET, 6, caps, &count), 0);
    const std::uint16_t alarms[] = {1, 3};
    std::uint32_t firsts[] = {10, 30}, seconds[] = {11, 31};
    std::uint8_t states[] = {1, 1};
    ASSERT_EQ(eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, alarms, 2, firsts, seconds), 0);
    ASSERT_EQ(eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, alarms, 2, states), 0);
    std::uint8_t table[8] = {8, 7, 6, 5, 4, 3, 2, 1}, value = 4;
    ASSERT_EQ(eponStack_CtlCfgLinkQueue(EPON_OP_SET, 0, table, &value), 0);
    const std::uint8_t key[16] = {};
    ASSERT_EQ(eponStack_CtlSetKeyData(5, 2, 0, key, 0), 0);
    ASSERT_EQ(eponStack_StatsGather(0), 0);
}

// `value` must stay a reference: callers pass the call that fills it as `rc` in the same argument
// list, and a copy could be made before that call ran. The bytes are read in the body, after both
// arguments. A count of 3 gives "burst count 0: 3".
template <class T>
void show(std::string &into, const char *name, int rc, const T &value)
{
    into += std::string(name) + " " + std::to_string(rc) + ":";
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&value);
    for (std::size_t i = 0; i < sizeof value; ++i)
        into += " " + std::to_string(bytes[i]);
    into += "\n";
}

// The CTC counters of selector 0 as a forked child fetches them: a fetch
// advances them, and the child's do not count.
std::array<std::uint32_t, 6> ctcCountersSeenByAChild()
{
    std::array<std::uint32_t, 6> values{};
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::uint8_t ids[] = {0, 1, 2};
        std::array<std::uint32_t, 6> got{};
        const int rc = eponStack_CtlGetCtcStats(0, ids, 3, got.data());
        ::_exit(rc == 0 && ::write(fds[1], got.data(), sizeof got) == sizeof got ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent has closed its own writing end by now, so a child that fails before writing gives
    // end of file here and not an endless wait.
    EXPECT_EQ(::read(fds[0], values.data(), sizeof values), static_cast<ssize_t>(sizeof values));
    ::close(fds[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    return values;
}

// Every value the rows could change, as the program reads it.
std::string observed()
{
    std::string s;
    std::array<std::uint8_t, 100> pers{};
    show(s, "pers", eponStack_CtlCfgPers(EPON_OP_GET, pers.data()), pers);
    std::array<std::uint32_t, 8> registers{};
    show(s, "registers", eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 8, registers.data()), registers);
    // `id` is both the loop counter and the variable passed by address. That works because a read
    // leaves the id alone. Ids without a shaper are shown too, so one added by mistake would
    // appear.
    for (std::uint8_t id = 1; id <= 3; ++id) {
        std::array<std::uint32_t, 3> values{};
        std::uint16_t third = 0;
        const int rc = eponStack_CtlCfgShaper(EPON_OP_GET, &values[0], &values[1], &third, &id);
        values[2] = third;
        show(s, "shaper", rc, values);
    }
    std::array<std::uint16_t, 8> caps{};
    std::uint8_t count = 0;
    show(s, "burst", eponStack_CtCfgBurstCap(EPON_OP_GET, 6, caps.data(), &count), caps);
    show(s, "burst count", 0, count);
    const std::uint16_t alarms[] = {1, 3};
    std::array<std::uint32_t, 4> thresholds{};
    show(s, "thresholds", eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, alarms, 2, &thresholds[0], &thresholds[2]),
         thresholds);
    std::array<std::uint8_t, 2> states{};
    show(s, "states", eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, alarms, 2, states.data()), states);
    std::array<std::uint8_t, 8> table{};
    std::uint8_t value = 0;
    show(s, "queue", eponStack_CtlCfgLinkQueue(EPON_OP_GET, 0, table.data(), &value), table);
    show(s, "queue value", 0, value);
    for (std::uint8_t selector = 0; selector < 4; ++selector) {
        std::uint8_t inUse = 0;
        show(s, "key in use", eponStack_CtlGetKeyInuse(selector, &inUse), inUse);
    }
    std::uint16_t llid = 0;
    show(s, "llid", eponStack_CtlGetLLID(0, &llid), llid);
    std::array<std::uint8_t, 8 * 12> pon{};
    show(s, "pon", eponStack_CtlPonStatsGet(pon.data(), 8), pon);
    // Fetching here directly would advance the counters and make two snapshots differ by
    // themselves.
    show(s, "ctc", 0, ctcCountersSeenByAChild());
    return s;
}

// Each row against the furnished ONU; `snapshot` tells what it holds.
void eachRowChangesNothing(const std::function<std::string()> &snapshot)
{
    furnish();
    // One set of pages serves all the rows, so a row must place its own data and cannot count on
    // what an earlier one left.
    Pages pages;
    for (const Faulting &row : faulting) {
        SCOPED_TRACE(row.what);
        // Taken anew for each row, so a row that does change something fails alone and not
        // together with those after it.
        const std::string before = snapshot();
        const Outcome out = row.exchange(pages);
        if (row.error) {
            EXPECT_EQ(out.rc, -1);
            EXPECT_EQ(out.error, row.error) << std::strerror(out.error);
        } else {
            EXPECT_EQ(out.rc, 0) << std::strerror(out.error);
            EXPECT_EQ(out.result, own.refusalCode(out.code, row.refusal));
        }
        // The second snapshot in the message is taken only when the comparison fails, since
        // googletest evaluates the streamed text on failure.
        EXPECT_TRUE(snapshot() == before) << "before:\n" << before << "after:\n" << snapshot();
    }
}

TEST(Unchanged, ARefusedOrFaultingExchangeLeavesTheOnuInMemoryAsItWas)
{
    ::unsetenv("TARVISH_SIM_STATE");
    // This snapshot relies on the ONU living in memory: the child that fetches the counters then
    // works on its own copy.
    eachRowChangesNothing(observed);
}

TEST(Unchanged, ARefusedOrFaultingExchangeLeavesTheStateFileAsItWas)
{
    const std::string path = useStateFile();
    // Comparing the file's bytes also covers what no library call reads back.
    eachRowChangesNothing([&] { return slurp(path); });
}

/* Bad addresses, whatever the program does with SIGSEGV */

void onSegv(int)
{
    ::_exit(99); // the simulator faulted where the kernel should have refused the copy
}

// `arrange` runs in a forked child, so the test's own signal settings stay as they were.
struct Handling {
    const char *what;
    void (*arrange)();
};

const Handling handlings[] = {
    {"a handler of the program's own",
     [] {
         struct sigaction sa {};
         sa.sa_handler = onSegv;
         ::sigaction(SIGSEGV, &sa, nullptr);
     }},
    {"SIGSEGV blocked",
     [] {
         // A real fault with SIGSEGV blocked kills the process on Linux, so the parent would see a
         // signal and not an exit status.
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGSEGV);
         ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
     }},
};

// The calls with bad addresses that fail as they should; the child's exit status.
int badAddressesFailing()
{
    Pages pages;
    std::uint8_t value = 0;
    // Each call must return -1. readOnly("", 0) copies nothing and just gives the page's address,
    // while the 10 writable and 4 readable bytes make a transfer fail partway.
    const int fromLibrary[] = {
        eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 3, reinterpret_cast<std::uint32_t *>(pages.unreadable())),
        eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 3, reinterpret_cast<std::uint32_t *>(pages.readOnly("", 0))),
        eponStack_CtlCfgPers(EPON_OP_SET, pages.unreadable()),
        eponStack_CtlCfgPers(EPON_OP_GET, pages.beforeReadOnly(10)),
        eponStack_CtlSetKeyData(1, 2, 0, pages.beforeUnreadable(4), 0),
        eponStack_CtlCfgLinkQueue(EPON_OP_SET, 0, pages.unreadable(), &value),
    };
    int wrong = 0;
    for (int rc : fromLibrary)
        wrong += rc != -1;
    // Three bad records: one unreadable, one at address 1, and one whose op, 2 for a get, can be
    // read but whose answer cannot be written. The Raw passed below supplies just the command
    // code.
    for (void *request : {static_cast<void *>(pages.unreadable()), reinterpret_cast<void *>(std::uintptr_t{1}),
                          static_cast<void *>(pages.readOnly("\0\2", 2))}) {
        const Outcome out = send(Raw(EPON_CMD_LLID, EPON_OP_GET), request);
        wrong += out.rc != -1 || out.error != EFAULT;
    }
    std::uint16_t llid = 0;
    // A good call must still be served after the failures. With this one the count can reach 10 at
    // most, so it cannot be mistaken for the handler's 99.
    wrong += eponStack_CtlGetLLID(0, &llid) != 0;
    return wrong;
}

TEST(BadAddresses, FailWithEFAULTWhetherTheProgramHandlesOrBlocksSIGSEGV)
{
    // The sanitizers' runtimes have one of their own: it must stay the only one.
    struct sigaction before {}, installed {};
    ::sigaction(SIGSEGV, nullptr, &before);
    std::uint16_t llid = 0;
    // The first exchange comes between the two looks at SIGSEGV, so that a handler set up on first
    // use would be caught.
    ASSERT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
    ::sigaction(SIGSEGV, nullptr, &installed);
    EXPECT_EQ(installed.sa_handler, before.sa_handler) << "the simulator installed a SIGSEGV handler";
    for (const Handling &row : handlings) {
        SCOPED_TRACE(row.what);
        // Text still buffered at the fork would exist in both processes and could be written
        // twice.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            row.arrange();
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, 1); // the library's lines for the failed calls
            ::_exit(badAddressesFailing());
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 99 ? "the SIGSEGV handler ran" : "calls not failing");
    }
}

/* Fork */

// Children forked while four threads exchange, each doing one set and a
// get; those not finished half a minute after the last was forked are taken
// for hung.
void childrenOfABusyProcessAreServed()
{
    // The first exchange happens before the threads start, so they and the children meet a
    // simulator that is already set up.
    std::uint16_t llid = 0;
    ASSERT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (std::uint32_t t = 0; t < 4; ++t)
        busy.emplace_back([&stop, t] {
            for (std::uint32_t i = 0; !stop.load(); ++i) {
                // Four registers of 4 bytes fill the 16 bytes between one thread's base and the
                // next: 0x1100, 0x1110, 0x1120, 0x1130. Results are ignored, as the threads are
                // there to keep exchanges going during the forks.
                std::uint32_t values[4] = {t, i, t, i}, back[4];
                eponStack_CtlCfgRegister(EPON_OP_SET, 0x1100 + 16 * t, 4, values);
                eponStack_CtlCfgRegister(EPON_OP_GET, 0x1100 + 16 * t, 4, back);
                std::uint32_t first = t, second = i, f, s;
                std::uint16_t third = 1, th;
                std::uint8_t id = 0;
                // The shaper is deleted again only if it was added, so the loop does not pile them
                // up and `id` is one the driver gave.
                if (eponStack_CtlCfgShaper(EPON_OP_SET, &first, &second, &third, &id) == 0) {
                    eponStack_CtlCfgShaper(EPON_OP_GET, &f, &s, &th, &id);
                    eponStack_CtlDelShaper(id);
                }
            }
        });
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A register of its own: with a state file, siblings share the ONU.
            const std::uint32_t address = 0x1e00 + 4 * static_cast<std::uint32_t>(i);
            // Each child writes its own value to its own address, 0x1e00 to 0x1e4c, well above the
            // threads' registers. Reading back another value would mean a lost or mixed-up set.
            std::uint32_t value = 0xC0DE0000u + static_cast<std::uint32_t>(i), back = 0;
            const bool ok = eponStack_CtlCfgRegister(EPON_OP_SET, address, 1, &value) == 0 &&
                            eponStack_CtlCfgRegister(EPON_OP_GET, address, 1, &back) == 0 && back == value;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
        // The pause lets the threads move on, so the forks fall at different points of their
        // exchanges.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int hung = 0, failed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const pid_t child : children) {
        int status = -1;
        // With WNOHANG, 0 means the child is still running. Polling this way lets the deadline,
        // shared by all the children, end the wait.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                // The killed child has been reaped and did not exit by itself, so the sum below
                // does not count it as failed too.
                ++hung;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        failed += WIFEXITED(status) && WEXITSTATUS(status) != 0;
    }
    // The threads hold a reference to `stop` and must be joined before it goes out of scope.
    stop = true;
    for (std::thread &t : busy)
        t.join();
    EXPECT_EQ(hung, 0) << "children hung, of " << children.size();
    EXPECT_EQ(failed, 0) << "children whose set failed";
}

TEST(Fork, ChildrenOfABusyProcessAreServedInMemory)
{
    ::unsetenv("TARVISH_SIM_STATE");
    childrenOfABusyProcessAreServed();
}

TEST(Fork, ChildrenOfABusyProcessAreServedWithAStateFile)
{
    useStateFile();
    childrenOfABusyProcessAreServed();
}

/* Descriptors */

struct Closing {
    const char *what;
    void (*closeAll)();
};

// Both begin at 3, which leaves standard input, output and error open.
const Closing closings[] = {
    {"a loop of close", [] { for (int fd = 3; fd < 4096; ++fd) ::close(fd); }},
    {"close_range", [] { ::close_range(3, ~0u, 0); }},
};

// Descriptors of this process that name `path` or a file beside it.
int descriptorsOn(const std::string &path)
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A match at position 0 is a prefix test, so "x.json.lock" counts along with "x.json". The
        // error code keeps a descriptor that has gone by the time its link is read from throwing.
        n += std::filesystem::read_symlink(entry.path(), ec).string().rfind(path, 0) == 0;
    }
    return n;
}

TEST(Descriptors, AHostThatClosesEveryDescriptorKeepsItsOwnFiles)
{
    const std::string path = useStateFile();
    std::int32_t pid = 1;
    ASSERT_EQ(eponStack_CtlSetPid(pid), 0);
    std::uint16_t llid = 0;
    ASSERT_EQ(eponStack_CtlGetLLID(0, &llid), 0);
    EXPECT_EQ(descriptorsOn(path), 0) << "a descriptor kept on the state file or beside it";
    for (const Closing &row : closings) {
        SCOPED_TRACE(row.what);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            row.closeAll();
            // The host's own files take the lowest numbers, those the simulator had.
            std::vector<std::string> names;
            // open gives the lowest free number, so these files take over from 3 upwards. A
            // simulator still using a remembered number would now write to, or close, one of them.
            for (int i = 0; i < 8; ++i) {
                names.push_back(path + ".host" + std::to_string(i));
                const int fd = ::open(names.back().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::write(fd, "host\n", 5) != 5)
                    ::_exit(2);
            }
            int wrong = 0;
            // The descriptor opened before was closed with the rest, so the program opens the
            // device again as it would have to.
            const int fd = ::open("/dev/epon_stack_shell", O_RDWR | O_CLOEXEC);
            std::array<std::uint8_t, 24> set = Raw(EPON_CMD_PID, EPON_OP_SET).put("pid", 4242).bytes;
            // Both levels must succeed: the ioctl returns 0, and byte 0, the record's result, is 0
            // as well.
            wrong += ::ioctl(fd, EPON_CMD_PID, set.data()) != 0 || set[0] != 0;
            std::array<std::uint8_t, 24> get = Raw(EPON_CMD_LLID, EPON_OP_GET).put("link", 0).bytes;
            wrong += ::ioctl(fd, EPON_CMD_LLID, get.data()) != 0 || get[0] != 0;
            for (const std::string &name : names) {
                // The text must be unchanged to the byte, which rules out a write, a truncation or
                // a state file saved through a reused number.
                wrong += slurp(name) != "host\n";
                ::unlink(name.c_str());
            }
            ::_exit(wrong);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0) << "exchanges failed or the host's files changed";
        // The child's set must have reached the state file, not just the child's memory.
        EXPECT_EQ(sim::fromJson(slurp(path)).pid, 4242);
        // Puts 2, then 3, in place of 4242, so the next row's 4242 can only come from its own
        // child. It also shows that the parent is still served.
        ASSERT_EQ(eponStack_CtlSetPid(++pid), 0);
    }
}

/* A state file's fault */

TEST(StateFault, APlantedLinkIsOneLineOnStandardErrorAndTheVictimIsUntouched)
{
    const std::string path = useStateFile();
    const std::string victim = path + ".victim";
    {
        // The stream is a temporary, so the text is written and the file closed at the end of this
        // statement.
        std::ofstream(victim) << "the victim's own\n";
    }
    ::unlink((path + ".lock").c_str());
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".lock").c_str()), 0);
    std::string err;
    // The captures are nested to keep the streams apart: standard error goes to `err`, and what
    // the library prints on standard output goes to `out`.
    const std::string out = captured(1, [&] { err = captured(2, [] { EXPECT_EQ(eponStack_CtlSetPid(9), -1); }); });
    // Compared as a whole, so a second line on standard error would fail.
    EXPECT_EQ(err, "tarvish-sim: " + path + ".lock: a symbolic link, not followed\n");
    EXPECT_EQ(out.find("tarvish-sim"), std::string::npos) << out;
    // The program itself sees a plain I/O error: the library reports EIO in its usual line, while
    // the cause stays on standard error.
    EXPECT_NE(out.find(std::strerror(EIO)), std::string::npos) << out;
    EXPECT_EQ(slurp(victim), "the victim's own\n");
    ::unlink((path + ".lock").c_str());
    ::unlink(victim.c_str());
}

} // namespace
