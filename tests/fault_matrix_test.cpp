// Every operation under every fault of the channel and the driver: the lines
// printed, the result, and the caller's memory afterwards. Also descriptors
// running out at first use, and standard output that cannot be written.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "fixture.hpp"

namespace {

using namespace test;

// All the caller memory any operation below is given, patterned so that a
// stray byte anywhere shows.
struct Memory {
    // The type must stay trivially copyable, because patterned() fills it and imageOf() compares
    // it as raw bytes. Several rows share a field such as `setting`; that works because cell()
    // builds a fresh Memory for every row.
    std::uint8_t block[TARVISH_PERS_BLOCK_SIZE];  // the driver's to write
    std::uint8_t field[6];
    std::uint8_t setting[4];
    std::uint16_t word16;
    std::uint8_t byte8;
    std::uint32_t registers[2];                // the driver's to write
    std::uint8_t stats[64];                    // the driver's to write
    std::uint16_t alarmIds[2];
    std::uint8_t states[2];
    std::uint32_t first[2];
    std::uint32_t second[2];
    std::uint8_t enable;
    std::uint32_t period;
    std::uint8_t statIds[2];
    std::uint32_t values[4];
    std::uint8_t queueTable[16];               // the driver's to write
    std::uint8_t queueValue;
    std::uint16_t caps[8];
    std::uint8_t capCount;
    std::uint32_t shaperFirst;
    std::uint32_t shaperSecond;
    std::uint16_t shaperThird;
    std::uint8_t shaperId;
    std::uint8_t key[16];
    std::uint16_t llid;
    std::uint8_t status;
    std::uint8_t keyInuse;
};

using Area = std::span<std::uint8_t>;

// One operation together with what cell() needs to predict its outcome. The optional members are
// edits to the expected memory: a row that leaves them out claims that the caller's bytes stay
// exactly as they were patterned.
struct Row {
    const char *name;  // as the error line names it
    const char *what;
    unsigned long cmd;
    int (*call)(Memory &);
    // Where `driversOwn` is set too, this must equal the size of that area, since cell() expects
    // the whole area overwritten. Set alone, as in the alarm rows with 300 and 1000, it means the
    // driver writes that much and the caller must see none of it.
    std::size_t through = 0;                   // bytes a scribbling driver writes through the record's address
    Area (*driversOwn)(Memory &) = nullptr;    // caller memory that is the driver's to write
    void (*afterSilence)(Memory &) = nullptr;  // what the library stores when the driver writes nothing
    bool storesOnRefusal = false;              // the queue get keeps byte 3 even when refused
    int exchanges = 1;                         // when the driver accepts every one
    // Counted from 0. With 1, one exchange is accepted first and the second meets the fault;
    // cell() then expects faultAt + 1 = 2 exchanges, because nothing may be sent after the fault.
    int faultAt = 0;                           // the exchange that meets the fault
};

// The members are given by position, so a row that needs a late one spells out those before it:
// `nullptr, nullptr, false, 2, 1` sets exchanges to 2 and faultAt to 1. The two
// eponStack_CtlSetPersField rows make the same call and differ only in which of its two exchanges
// fails.
const Row rows[] = {
    {"eponStack_CtlSetPid", "", EPON_CMD_PID, [](Memory &) { return eponStack_CtlSetPid(0x1234); }},
    {"eponStack_CtlCfgPers", "get", EPON_CMD_PERS, [](Memory &m) { return eponStack_CtlCfgPers(EPON_OP_GET, m.block); },
     TARVISH_PERS_BLOCK_SIZE, [](Memory &m) { return Area(m.block); }},
    {"eponStack_CtlSetPersField", "fault on the read", EPON_CMD_PERS,
     [](Memory &m) { return eponStack_CtlSetPersField(11, m.field); }, TARVISH_PERS_BLOCK_SIZE, nullptr, nullptr,
     false, 2},
    {"eponStack_CtlSetPersField", "fault on the write", EPON_CMD_PERS,
     [](Memory &m) { return eponStack_CtlSetPersField(11, m.field); }, TARVISH_PERS_BLOCK_SIZE, nullptr, nullptr,
     false, 2, 1},
    {"eponStack_CtlLoadPers", "", EPON_CMD_LOAD_PERS, [](Memory &) { return eponStack_CtlLoadPers(3); }},
    {"eponStack_CtlCfgDebug", "get (sends and takes back the caller's bytes)", EPON_CMD_DEBUG,
     [](Memory &m) { return eponStack_CtlCfgDebug(EPON_OP_GET, m.setting); }},
    {"eponStack_CtlCfgReport", "get", EPON_CMD_REPORT, [](Memory &m) { return eponStack_CtlCfgReport(EPON_OP_GET, m.setting); }, 0,
     nullptr, [](Memory &m) { m.setting[0] = 0; }},
    {"eponStack_CfgLinkNum", "get", EPON_CMD_LINK_NUM, [](Memory &m) { return eponStack_CfgLinkNum(EPON_OP_GET, m.setting); }, 0,
     nullptr, [](Memory &m) { m.setting[0] = 0; }},
    {"eponStack_CtlCfgFec", "get (sends the first byte)", EPON_CMD_FEC,
     [](Memory &m) { return eponStack_CtlCfgFec(EPON_OP_GET, m.setting); }, 0, nullptr,
     [](Memory &m) { m.setting[1] = m.setting[2] = 0; }},
    {"eponStack_CtlCfgProtectSwitch", "get", EPON_CMD_PROTECT_SWITCH,
     [](Memory &m) { return eponStack_CtlCfgProtectSwitch(EPON_OP_GET, &m.word16); }, 0, nullptr,
     [](Memory &m) { m.word16 = 0; }},
    {"eponStack_CtlCfgHoldover", "get", EPON_CMD_HOLDOVER,
     [](Memory &m) { return eponStack_CtlCfgHoldover(EPON_OP_GET, &m.word16, &m.byte8); }, 0, nullptr,
     [](Memory &m) { m.word16 = 0, m.byte8 = 0; }},
    {"eponStack_CtlCfgLosCheckTime", "get", EPON_CMD_LOS_CHECK_TIME,
     [](Memory &m) { return eponStack_CtlCfgLosCheckTime(EPON_OP_GET, m.setting); }, 0, nullptr,
     [](Memory &m) { std::memset(m.setting, 0, 4); }},
    {"eponStack_CfgL2PonState", "get", EPON_CMD_L2_PON_STATE, [](Memory &m) { return eponStack_CfgL2PonState(EPON_OP_GET, m.setting); },
     0, nullptr, [](Memory &m) { m.setting[0] = m.setting[1] = 0; }},
    {"eponStack_CtlCfgRegister", "read of two", EPON_CMD_REGISTER,
     [](Memory &m) { return eponStack_CtlCfgRegister(EPON_OP_GET, 0x100, 2, m.registers); },
     sizeof(Memory::registers),
     [](Memory &m) { return Area(reinterpret_cast<std::uint8_t *>(m.registers), sizeof m.registers); }},
    {"eponStack_CtlGetLLID", "", EPON_CMD_LLID, [](Memory &m) { return eponStack_CtlGetLLID(1, &m.llid); }, 0, nullptr,
     [](Memory &m) { m.llid = 0; }},
    {"eponStack_CtlGetLinkMpcpStatus", "", EPON_CMD_MPCP_STATUS, [](Memory &m) { return eponStack_CtlGetLinkMpcpStatus(1, &m.status); },
     0, nullptr, [](Memory &m) { m.status = 0; }},
    {"eponStack_CtlPonStatsGet", "", EPON_CMD_STATS, [](Memory &m) { return eponStack_CtlPonStatsGet(m.stats, 2); },
     sizeof(Memory::stats), [](Memory &m) { return Area(m.stats); }},
    {"eponStack_CtlLinkStatsGet", "", EPON_CMD_STATS, [](Memory &m) { return eponStack_CtlLinkStatsGet(m.stats, 2); },
     sizeof(Memory::stats), [](Memory &m) { return Area(m.stats); }},
    {"eponStack_CtlLifStatsGet", "", EPON_CMD_STATS, [](Memory &m) { return eponStack_CtlLifStatsGet(m.stats, 2); },
     sizeof(Memory::stats), [](Memory &m) { return Area(m.stats); }},
    {"eponStack_DumpStats", "", EPON_CMD_STATS_DUMP, [](Memory &) { return eponStack_DumpStats(1); }},
    {"eponStack_StatsGather", "", EPON_CMD_STATS_GATHER, [](Memory &) { return eponStack_StatsGather(1); }},
    {"eponStack_CtlCfgCtcAlarmState", "get", EPON_CMD_CTC_ALARM_STATE,
     [](Memory &m) { return eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, m.alarmIds, 2, m.states); }, 300, nullptr,
     [](Memory &m) { m.states[0] = m.states[1] = 0; }},
    {"eponStack_CtlCfgCtcAlarmThreshold", "get", EPON_CMD_CTC_ALARM_THRESHOLD,
     [](Memory &m) { return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, m.alarmIds, 2, m.first, m.second); },
     1000, nullptr, [](Memory &m) { m.first[0] = m.first[1] = m.second[0] = m.second[1] = 0; }},
    {"eponStack_CtlCfgCtcStatsPeriod", "get", EPON_CMD_CTC_STATS_PERIOD,
     [](Memory &m) { return eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &m.enable, &m.period); }, 0, nullptr,
     [](Memory &m) { m.enable = 0; }},
    {"eponStack_CtlGetCtcStats", "", EPON_CMD_CTC_STATS, [](Memory &m) { return eponStack_CtlGetCtcStats(0, m.statIds, 2, m.values); },
     1000, nullptr, [](Memory &m) { std::memset(m.values, 0, sizeof m.values); }},
    {"eponStack_CtlClearCtcStats", "", EPON_CMD_CTC_STATS, [](Memory &) { return eponStack_CtlClearCtcStats(); }},
    {"eponStack_CtlCfgLinkQueue", "get", EPON_CMD_LINK_QUEUE,
     [](Memory &m) { return eponStack_CtlCfgLinkQueue(EPON_OP_GET, 1, m.queueTable, &m.queueValue); },
     sizeof(Memory::queueTable), [](Memory &m) { return Area(m.queueTable); },
     [](Memory &m) { m.queueValue = 0; }, true},
    {"eponStack_CtCfgBurstCap", "get", EPON_CMD_BURST_CAP,
     [](Memory &m) { return eponStack_CtCfgBurstCap(EPON_OP_GET, 0, m.caps, &m.capCount); }, 16, nullptr,
     [](Memory &m) { m.capCount = 0; }},
    {"eponStack_CtlCfgShaper", "add", EPON_CMD_SHAPER,
     [](Memory &m) {
         // Here the first three values are inputs and the id is the result, so after a silent
         // driver only shaperId is expected to become 0.
         return eponStack_CtlCfgShaper(EPON_OP_SET, &m.shaperFirst, &m.shaperSecond, &m.shaperThird, &m.shaperId);
     },
     0, nullptr, [](Memory &m) { m.shaperId = 0; }},
    {"eponStack_CtlCfgShaper", "read", EPON_CMD_SHAPER,
     [](Memory &m) {
         // The same four pointers with the roles turned round: the id is the input and must keep
         // its pattern, while the other three are stored and become 0 after a silent driver.
         return eponStack_CtlCfgShaper(EPON_OP_GET, &m.shaperFirst, &m.shaperSecond, &m.shaperThird, &m.shaperId);
     },
     0, nullptr, [](Memory &m) { m.shaperFirst = m.shaperSecond = 0, m.shaperThird = 0; }},
    {"eponStack_CtlDelShaper", "", EPON_CMD_SHAPER, [](Memory &) { return eponStack_CtlDelShaper(7); }},
    {"eponStack_CtlSetTxPower", "", EPON_CMD_TX_POWER, [](Memory &) { return eponStack_CtlSetTxPower(1, 258); }},
    {"eponStack_CtlSetLaserEnable", "", EPON_CMD_LASER_ENABLE, [](Memory &) { return eponStack_CtlSetLaserEnable(0, 1); }},
    {"eponStack_CtlSetSilence", "", EPON_CMD_SILENCE, [](Memory &) { return eponStack_CtlSetSilence(0, 1); }},
    {"eponStack_CtlGetKeyInuse", "", EPON_CMD_KEY_INUSE, [](Memory &m) { return eponStack_CtlGetKeyInuse(3, &m.keyInuse); }, 0, nullptr,
     [](Memory &m) { m.keyInuse = 0; }},
    {"eponStack_CtlSetKeyMode", "", EPON_CMD_KEY_MODE, [](Memory &) { return eponStack_CtlSetKeyMode(1, 2, 258); }},
    // The driver only reads key material.
    {"eponStack_CtlSetKeyData", "", EPON_CMD_KEY_DATA, [](Memory &m) { return eponStack_CtlSetKeyData(1, 2, 3, m.key, 5); }},
};

// The kinds differ in how far a call gets: `absent` fails the open, `ioctl` makes the exchange
// itself return -1 with `error` in errno, `refusal` completes it with a non-zero `result`, and
// `silent` completes it with nothing written back.
struct Fault {
    const char *name;
    enum Kind { absent, ioctl, refusal, silent } kind;
    int error = 0;
    std::uint8_t result = 0;
};

// `unwritable` below picks entries by index, so a fault added or moved here must keep positions 1,
// 5 and 6 or change that list as well.
const Fault faults[] = {
    {"DeviceAbsent", Fault::absent, ENOENT},
    {"IoctlEio", Fault::ioctl, EIO},
    {"IoctlEfault", Fault::ioctl, EFAULT},
    {"IoctlEintr", Fault::ioctl, EINTR},
    {"Refusal1", Fault::refusal, 0, 1},
    {"Refusal255", Fault::refusal, 0, 255},
    {"DriverWritesNothing", Fault::silent},
};

// Names the column in test names and messages.
void PrintTo(const Fault &fault, std::ostream *out)
{
    *out << fault.name;
}

// Two different values, so that a stray byte in the caller's memory tells whether it came from the
// record or from the buffer behind the address.
constexpr std::uint8_t recordScribble = 0xEE;
constexpr std::uint8_t bufferScribble = 0xDD;

// A failing or refusing driver that still writes every payload byte and
// everything it may write through the address: none of it may reach the caller.
Answer scribbling(const Row &row, const Fault &fault)
{
    // For a failed ioctl the result byte is 0x77, so a library that read it in spite of the
    // failure would return 119 instead of -1. The record scribble starts at byte 2 and is 12 long,
    // covering bytes 2 to 13, the whole record after its first two bytes.
    Answer a{.result = fault.kind == Fault::refusal ? fault.result : std::uint8_t{0x77},
             .record = {{2, Bytes(12, recordScribble)}},
             .buffer = Bytes(row.through, bufferScribble)};
    // A refusal leaves `ret` and `error` at their defaults: the exchange itself succeeds and only
    // the result byte says no.
    if (fault.kind == Fault::ioctl) {
        a.ret = -1;
        a.error = fault.error;
    }
    return a;
}

// Shared by the matrix and by the tests on descriptors and standard output. Differences come back
// as text instead of failing on the spot, so a caller whose standard output is broken can collect
// them and report later.
class Faults : public DriverTest {
protected:
    // One cell: empty when the result, the exchanges, the caller's memory and,
    // with `capture`, the lines printed are as due; otherwise what differs.
    std::string cell(const Row &row, const Fault &fault, bool capture)
    {
        // Both start from the same pattern. `memory` goes to the operation, while `expected` is
        // changed only by the rules below, so a byte that no rule mentions must come back
        // untouched.
        Memory memory = patterned<Memory>();
        Memory expected = memory;
        driver.calls.clear();
        if (fault.kind == Fault::absent) {
            // One failed open is armed for each cell, because a channel that is not open is tried
            // again by the next operation.
            driver.failOpens(1, fault.error);
        } else if (fault.kind != Fault::silent) {
            // The exchanges before the faulty one are accepted with an empty answer. For the write
            // row of eponStack_CtlSetPersField, faultAt is 1: the read gets `{}` and the write
            // gets the scribbling answer.
            for (int i = 0; i < row.faultAt; ++i)
                driver.then({});
            driver.then(scribbling(row, fault));
        }
        const int rc = capture ? run([&] { return row.call(memory); }) : row.call(memory);

        int result = 0;
        // This is the count when the operation stops at the fault: the read row of
        // eponStack_CtlSetPersField expects 1 exchange although a successful call takes 2. The
        // absent and silent cases replace it below.
        std::size_t calls = static_cast<std::size_t>(row.faultAt) + 1;
        std::string lines;
        switch (fault.kind) {
        case Fault::absent:
            result = -1;
            calls = 0;
            // Two lines are due, in this order: the failed open reports first, then the operation
            // reports its own ioctl on the descriptor that was never opened. That ioctl does not
            // reach the driver, hence no calls.
            lines = openFailureLine(std::strerror(fault.error)) + errorLine(row.name, closedChannelText(row.cmd));
            break;
        case Fault::ioctl:
            result = -1;
            lines = errorLine(row.name, std::strerror(fault.error));
            break;
        case Fault::refusal:
            // The driver's byte is returned unchanged, so 255 must arrive as 255 and not as -1.
            result = fault.result;
            // The one operation that prints on a refusal. It is told apart by name because
            // eponStack_CtlClearCtcStats uses the same command code and must print nothing. The
            // text has its own newline, which lands before the colour reset that errorLine()
            // appends.
            if (std::strcmp(row.name, "eponStack_CtlGetCtcStats") == 0)
                lines = errorLine(row.name, "Ctc Stats disable\n");
            // The stored value is the record scribble, 0xEE, because the byte kept lies within the
            // scribbled bytes 2 to 13.
            if (row.storesOnRefusal)
                expected.queueValue = recordScribble;
            break;
        case Fault::silent:
            // Nothing fails here, so the operation runs to its end and makes every exchange it
            // has, 2 for eponStack_CtlSetPersField.
            calls = static_cast<std::size_t>(row.exchanges);
            if (row.afterSilence)
                row.afterSilence(expected);
            break;
        }
        // A scribbling driver writes straight into memory it was handed, and the library cannot
        // undo that, so those areas are due as 0xDD. An absent or silent driver writes nothing and
        // they keep their pattern.
        if ((fault.kind == Fault::ioctl || fault.kind == Fault::refusal) && row.driversOwn)
            for (std::uint8_t &b : row.driversOwn(expected))
                b = bufferScribble;

        std::ostringstream wrong;
        if (rc != result)
            wrong << "result " << rc << ", expected " << result << "\n";
        if (driver.calls.size() != calls)
            wrong << driver.calls.size() << " exchanges, expected " << calls << "\n";
        // Whole images are compared, not the fields one by one, so a write into a neighbouring
        // field or into padding shows as well.
        const auto is = imageOf(memory);
        const auto due = imageOf(expected);
        for (std::size_t i = 0, shown = 0; i < is.size() && shown < 8; ++i)
            if (is[i] != due[i]) {
                // hex() ends each byte with a space, which is why "expected" has none in front.
                // The loop stops after 8 differing bytes to keep a large overwrite readable.
                wrong << "caller memory byte " << i << " is " << hex(&is[i], 1) << "expected " << hex(&due[i], 1)
                      << "\n";
                ++shown;
            }
        // Without capture `output` was not filled by this call, so comparing it would test stale
        // text.
        if (capture)
            if (auto same = matchesLines(output, lines); !same)
                wrong << same.message() << "\n";
        return wrong.str();
    }
};

// Each fault is a separate test, and so a separate process with a channel of its own; the
// operations within one fault share that channel.
class FaultMatrix : public Faults, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultMatrix, EveryOperation)
{
    const Fault &fault = GetParam();
    // The explicit open meets only an absent device.
    if (fault.kind == Fault::absent)
        driver.failOpens(1, fault.error);
    // The explicit open reports an absent device as -22, whereas an operation that meets the same
    // failure returns -1, as cell() expects.
    EXPECT_EQ(run([] { return EponStatckCtlInit(); }), fault.kind == Fault::absent ? einval : 0);
    EXPECT_TRUE(matchesLines(output, fault.kind == Fault::absent ? openFailureLine(std::strerror(fault.error)) : ""));
    EXPECT_TRUE(driver.calls.empty());

    // The rows run one after another on the same channel, so an operation that left it unusable
    // would also show in the rows after it.
    for (const Row &row : rows)
        EXPECT_EQ(cell(row, fault, true), "") << row.name << " " << row.what;
    if (fault.kind == Fault::absent)
        EXPECT_EQ(driver.opens(), 0);
    else
        EXPECT_EQ(driver.opens(), 1) << "no fault closes or reopens the channel";
}

// The fault's name becomes the end of the test name, as in
// Fault/FaultMatrix.EveryOperation/IoctlEio. GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Fault, FaultMatrix, ::testing::ValuesIn(faults),
                         [](const auto &cell) { return std::string(cell.param.name); });

TEST_F(Faults, DescriptorsExhaustedAtFirstUseThenFreedTheNextOperationOpens)
{
    const std::string closedText = closedChannelText();
    // UndefinedBehaviorSanitizer checks a virtual call's object through a
    // pipe of its own, which a full table refuses: one call of the driver's
    // open beforehand lets it remember the type (and is not counted below).
    {
        preload::Driver &behind = driver;
        close(behind.open(O_RDWR, [](int) { return -1; }));
    }
    // The counters are read after the warm-up call, so the checks at the end compare differences
    // and not totals.
    const int attemptsBefore = driver.openAttempts(), opensBefore = driver.opens();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    StdoutCapture capture;  // holds its file before the table fills
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Opens until the table refuses, whatever number of descriptors was in use before.
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    // Saved at once, as later calls may overwrite errno. It is asserted only after the limit and
    // standard output are back, since a failed assertion returns from the test.
    const int exhausted = errno;
    const int first = eponStack_CtlSetPid(1);
    for (int fd : fillers)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const int second = eponStack_CtlSetPid(2);
    output = capture.take();

    ASSERT_EQ(exhausted, EMFILE);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(matchesLines(output, openFailureLine(std::strerror(EMFILE)) +
                                         errorLine("eponStack_CtlSetPid", closedText)));
    // One attempt failed on the full table and one succeeded after it was freed; the failure must
    // not be remembered.
    EXPECT_EQ(driver.openAttempts() - attemptsBefore, 2);
    EXPECT_EQ(driver.opens() - opensBefore, 1);
    // Only the second operation reached the driver. Its PID value 2 is four bytes from offset 2 of
    // the record, in host order.
    ASSERT_EQ(driver.calls.size(), 1u);
    expectSent(driver.calls[0], EPON_CMD_PID, Wire(EPON_OP_SET).u32(2, 2));
}

// Standard output replaced by `fd`, unbuffered so that every line meets it.
class StdoutOnto {
public:
    explicit StdoutOnto(int fd)
    {
        // Text still buffered belongs to the old standard output and must leave before the
        // descriptor changes.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        // A negative `fd` stands for no standard output at all: descriptor 1 is closed and writes
        // to it fail.
        if (fd >= 0)
            dup2(fd, STDOUT_FILENO);
        else
            close(STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    ~StdoutOnto()
    {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        // The failed writes left the stream's error flag set, which would otherwise outlast this
        // object.
        std::clearerr(stdout);
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }

private:
    int saved_;
};

// These are IoctlEio, Refusal255 and DriverWritesNothing. The absent device is left out because
// both tests below open the channel first. EIO makes every row print a line, and the refusal only
// eponStack_CtlGetCtcStats.
const Fault unwritable[] = {faults[1], faults[5], faults[6]};

TEST_F(Faults, StandardOutputClosedChangesNoResult)
{
    // Opened first, so that the channel does not take descriptor 1.
    ASSERT_EQ(EponStatckCtlInit(), 0);
    // Collected here and asserted after the inner block, when standard output is restored and a
    // failure message can be seen.
    std::vector<std::string> wrong;
    {
        StdoutOnto closed(-1);
        for (const Fault &fault : unwritable)
            for (const Row &row : rows)
                if (std::string w = cell(row, fault, false); !w.empty())
                    wrong.push_back(std::string(row.name) + " " + row.what + ", " + fault.name + ": " + w);
        // Proves that the condition really held, since otherwise the loop above would pass without
        // testing anything.
        EXPECT_EQ(std::fputs("written", stdout), EOF) << "standard output must not be writable here";
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

TEST_F(Faults, StandardOutputOnAFullPipeChangesNoResult)
{
    ASSERT_EQ(EponStatckCtlInit(), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Without this, the write that finds the pipe full would block for good, as nobody reads from
    // it. The flag belongs to the open pipe end, so it also holds for descriptor 1 once dup2() has
    // copied it.
    ASSERT_EQ(fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
    const char chunk[512] = {};
    // A write of 512 bytes is within PIPE_BUF, so it goes in whole or fails; the loop ends at the
    // first failure.
    while (write(pipeFds[1], chunk, sizeof chunk) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN) << "the pipe is full";
    std::vector<std::string> wrong;
    {
        StdoutOnto full(pipeFds[1]);
        for (const Fault &fault : unwritable)
            for (const Row &row : rows)
                if (std::string w = cell(row, fault, false); !w.empty())
                    wrong.push_back(std::string(row.name) + " " + row.what + ", " + fault.name + ": " + w);
        EXPECT_EQ(std::fputs("written", stdout), EOF) << "standard output must not be writable here";
    }
    // The read end stays open until here: closed earlier, the writes would raise SIGPIPE instead
    // of failing with EAGAIN.
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

} // namespace
