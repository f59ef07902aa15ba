// The state file: its text, what it refuses, and the exchange that
// consecutive and concurrent processes share.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "snapshot.hpp"
#include "state.hpp"

namespace {

using sim::Onu;
using sim::StateError;
using sim::StateFile;

const std::string header = R"("format": "tarvish-sim-state", "version": 1)";

std::string withHeader(const std::string &body)
{
    return "{" + header + (body.empty() ? "" : ", " + body) + "}";
}

// Something other than the default in every family, values at their limits.
Onu busy()
{
    Onu onu = sim::defaults();
    onu.links[0] = {0x0001, false};
    onu.links[7] = {0xFFFE, true};
    for (std::size_t i = 0; i < onu.pers.size(); ++i)
        onu.pers[i] = static_cast<std::uint8_t>(0xFF - 7 * i);
    onu.settings.debug = {{0, 9}, {255, 255}};
    onu.settings.report = 0xFF;
    onu.settings.linkNum = 0;
    onu.settings.fec[3] = {1, 2};
    onu.settings.protectSwitch = 0xFFFF;
    onu.settings.holdover8 = 8;
    onu.settings.holdover16 = 16;
    onu.settings.losCheckTime = {100, 200};
    onu.settings.l2PonState = {1, 0xFF};
    onu.registers = {{sim::registerFirst, 0xFFFFFFFF}, {sim::registerEnd - 4, 1}, {0x1abc, 0}};
    onu.stats[0][0] = 0xFFFFFFFFFFFFFFFF;
    onu.stats[2].back() = 12345;
    onu.ctc.alarmStates = {{0, 1}, {0xFFFF, 2}};
    onu.ctc.thresholds = {{7, {0xFFFFFFFF, 0}}};
    onu.ctc.period = 0xFFFFFFFF;
    onu.ctc.counters = {{0x0000, 1}, {0xFF01, 0xFFFFFFFFFFFFFFFF}};
    onu.queues.value[7] = 0xFF;
    onu.queues.table[2] = {1, 2, 3, 4, 5, 6, 7, 0xFF};
    onu.queues.burst = {{0, {}}, {255, {1, 2, 3, 4, 5, 6, 7, 0xFFFF}}};
    onu.shapers = {{1, {0xFFFFFFFF, 2, 0xFFFF}}, {16, {0, 0, 0}}};
    onu.tx = {0xFFFF, 0, 9};
    onu.keys.modeFirst = 1;
    onu.keys.modeSecond = 2;
    onu.keys.modeThird = 0xFFFF;
    onu.keys.inUse = {{0, 3}, {255, 0}};
    onu.pid = -2147483647 - 1;
    return onu;
}

// Every member of the model; sim::Link has no equality of its own.
bool same(const Onu &a, const Onu &b)
{
    for (std::size_t i = 0; i < sim::linkCount; ++i)
        if (a.links[i].llid != b.links[i].llid || a.links[i].registered != b.links[i].registered)
            return false;
    return a.pers == b.pers && a.settings == b.settings && a.registers == b.registers && a.stats == b.stats &&
           a.ctc == b.ctc && a.queues == b.queues && a.shapers == b.shapers && a.tx == b.tx &&
           a.keys == b.keys && a.pid == b.pid;
}

TEST(StateText, RoundTripIsExactForEveryFamily)
{
    for (const Onu &onu : {sim::defaults(), busy()}) {
        const std::string text = sim::toJson(onu);
        const Onu back = sim::fromJson(text);
        EXPECT_TRUE(same(back, onu));
        EXPECT_EQ(sim::toJson(back), text);
    }
}

TEST(StateText, KeysLeftOutTakeTheDefaults)
{
    EXPECT_TRUE(same(sim::fromJson(withHeader("")), sim::defaults()));

    Onu expected = sim::defaults();
    expected.links[3] = {0x0042, true};
    const std::uint8_t mac[] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::copy(std::begin(mac), std::end(mac), expected.pers.begin() + 21);
    expected.registers[0x1ff0] = 5;
    expected.shapers[4] = {10, 0, 0};
    expected.ctc.counters[0x0203] = 7;
    expected.tx.laser = 0;
    EXPECT_TRUE(same(expected, sim::fromJson(withHeader(R"(
        "links": {"3": {"llid": 66, "registered": true}},
        "pers": {"PonMac": "02:aa:BB:cc:dd:ee"},
        "registers": {"0x1FF0": 5},
        "shapers": {"4": {"first": 10}},
        "ctc": {"counters": {"2": {"3": 7}}},
        "transmitter": {"laser": 0})"))));
}

struct Refused {
    std::string text;
    std::string fault; // what the message says, key path first
};

TEST(StateText, RefusesWhatIsNotAStateFileOfThisVersion)
{
    const std::string truncated = sim::toJson(sim::defaults()).substr(0, 300);
    const Refused rows[] = {
        {"", "empty, not a state file"},
        {" \n\t", "empty, not a state file"},
        {truncated, "not valid JSON: "},
        {R"({"format": "tarvish-sim-state", "version": 1)", "not valid JSON: "},
        {"[1, 2]", "not a tarvish-sim-state file (no \"format\" key)"},
        {R"({"name": "something else"})", "not a tarvish-sim-state file (no \"format\" key)"},
        {R"({"format": "other", "version": 1})", "not a tarvish-sim-state file (format \"other\")"},
        {R"({"format": "tarvish-sim-state"})", "version: missing"},
        {R"({"format": "tarvish-sim-state", "version": 2})", "version: 2 is not supported"},
        {R"({"format": "tarvish-sim-state", "version": "1"})", "version: \"1\" is not supported"},
    };
    for (const Refused &row : rows) {
        try {
            sim::fromJson(row.text);
            ADD_FAILURE() << "accepted: " << row.text;
        } catch (const StateError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(row.fault, 0), 0u) << e.what();
        }
    }
}

TEST(StateText, RefusesUnknownKeysWrongTypesAndValuesOutOfRange)
{
    const Refused rows[] = {
        {R"("colour": 1)", "colour: unknown key"},
        {R"("links": {"3": {"llid": 1, "speed": 2}})", "links.3.speed: unknown key"},
        {R"("links": {"8": {}})", "links.8: key out of range 0..7"},
        {R"("links": {"one": {}})", "links.one: expected a decimal key"},
        {R"("links": {"1": {"llid": 65536}})", "links.1.llid: 65536 is out of range 0..65535"},
        {R"("links": {"1": {"llid": -1}})", "links.1.llid: -1 is out of range 0..65535"},
        {R"("links": {"1": {"llid": 1.5}})", "links.1.llid: expected an integer, got a fraction"},
        {R"("links": {"1": {"llid": "1"}})", "links.1.llid: expected an integer, got a string"},
        {R"("links": {"1": {"registered": 1}})", "links.1.registered: expected true or false, got an integer"},
        {R"("links": [])", "links: expected an object, got an array"},
        {R"("links": {"7": {}, "07": {}})", "links.7: the same key is given twice"},
        {R"("pers": {"PonMac": "02:10:18:00:00"})", "pers.PonMac: expected 6 hex bytes like"},
        {R"("pers": {"PonMac": "02:10:18:00:00:0g"})", "pers.PonMac: expected 6 hex bytes like"},
        {R"("pers": {"PonMac": "02-10-18-00-00-01"})", "pers.PonMac: expected 6 hex bytes like"},
        {R"("pers": {"unnamed": "00"})", "pers.unnamed: expected 152 hex digits"},
        {R"("pers": {"laserOn": 65536})", "pers.laserOn: 65536 is out of range 0..65535"},
        {R"("pers": {"ponMac": "02:10:18:00:00:01"})", "pers.ponMac: unknown key"},
        {R"("settings": {"holdover": {"value8": 256}})", "settings.holdover.value8: 256 is out of range 0..255"},
        {R"("settings": {"fec": {"1": {"upstream": 1, "upstream": 2}}})",
         "settings.fec.1.upstream: the same key is given twice"},
        {R"("registers": {"0x2000": 1})", "registers.0x2000: key out of range 0x1000..0x1ffc"},
        {R"("registers": {"0x0ffc": 1})", "registers.0x0ffc: key out of range 0x1000..0x1ffc"},
        {R"("registers": {"0x1002": 1})", "registers.0x1002: not a register address (a multiple of 4)"},
        {R"("registers": {"4096": 1})", "registers.4096: expected a key 0x followed by hex digits"},
        {R"("registers": {"0x1000": 4294967296})", "registers.0x1000: 4294967296 is out of range 0..4294967295"},
        {R"("registers": {"0x1000": 1, "0x01000": 2})", "registers.0x1000: the same key is given twice"},
        {R"("stats": {"wan": {}})", "stats.wan: unknown key"},
        {R"("stats": {"pon": {"rx_bogus": 1}})", "stats.pon.rx_bogus: unknown key"},
        {R"("stats": {"pon": {"rx_frames": -1}})", "stats.pon.rx_frames: -1 is out of range"},
        {R"("ctc": {"counters": {"256": {}}})", "ctc.counters.256: key out of range 0..255"},
        {R"("ctc": {"alarm_states": {"65536": 1}})", "ctc.alarm_states.65536: key out of range 0..65535"},
        {R"("queues": {"links": {"0": {"table": [1, 2]}}})", "queues.links.0.table: expected an array of 8 integers"},
        {R"("queues": {"links": {"0": {"table": [0, 0, 0, 0, 0, 0, 0, 256]}}})",
         "queues.links.0.table.7: 256 is out of range 0..255"},
        {R"("queues": {"burst_cap": {"0": [1, 2, 3, 4, 5, 6, 7, 8, 9]}})",
         "queues.burst_cap.0: expected an array of at most 8 integers"},
        {R"("shapers": {"0": {}})", "shapers.0: key out of range 1..16"},
        {R"("shapers": {"17": {}})", "shapers.17: key out of range 1..16"},
        {R"("shapers": {}, "shapers": {})", "shapers: the same key is given twice"},
        {R"("transmitter": {"laser": true})", "transmitter.laser: expected an integer, got a boolean"},
        {R"("keys": {"key_data": "00"})", "keys.key_data: unknown key"},
        {R"("pid": 2147483648)", "pid: 2147483648 is out of range -2147483648..2147483647"},
    };
    for (const Refused &row : rows) {
        try {
            sim::fromJson(withHeader(row.text));
            ADD_FAILURE() << "accepted: " << row.text;
        } catch (const StateError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(row.fault, 0), 0u) << e.what();
        }
    }
}

/* The snapshot: the ONU in binary for exactly one text */

TEST(StateSnapshot, RoundTripIsExactForEveryFamily)
{
    for (const Onu &onu : {sim::defaults(), busy()}) {
        const std::string text = sim::toJson(onu);
        const std::string bytes = sim::snapshot(onu, text);
        ASSERT_FALSE(bytes.empty());
        const std::optional<Onu> back = sim::fromSnapshot(bytes, text);
        ASSERT_TRUE(back);
        EXPECT_TRUE(same(*back, onu));
    }
}

TEST(StateSnapshot, AnotherTextOrAnyDamageIsIgnored)
{
    const std::string text = sim::toJson(busy());
    const std::string bytes = sim::snapshot(busy(), text);
    std::string sameLength = text;
    sameLength[text.find("65534")] = '7';
    for (const std::string &other : {text + "\n", sameLength, std::string()})
        EXPECT_FALSE(sim::fromSnapshot(bytes, other));
    for (const std::string &cut : {std::string(), bytes.substr(0, 30), bytes.substr(0, bytes.size() - 1), bytes + '\0'})
        EXPECT_FALSE(sim::fromSnapshot(cut, text)) << cut.size() << " bytes";
    // Every byte counts: header, text and model alike.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        EXPECT_FALSE(sim::fromSnapshot(damaged, text)) << "byte " << at << " of " << bytes.size();
    }
}

TEST(StateSnapshot, AnOnuTheHandlersCouldNotServeIsNeverKept)
{
    const std::pair<const char *, void (*)(Onu &)> rows[] = {
        {"nine burst capacities", [](Onu &o) { o.queues.burst[1].assign(9, 1); }},
        {"a counter missing", [](Onu &o) { o.stats[1].pop_back(); }},
        {"shaper 0", [](Onu &o) { o.shapers[0] = {}; }},
        {"shaper 17", [](Onu &o) { o.shapers[17] = {}; }},
    };
    for (const auto &[what, spoil] : rows) {
        Onu onu = sim::defaults();
        spoil(onu);
        EXPECT_EQ(sim::snapshot(onu, "{}"), "") << what;
    }
}

/* The file */

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

ino_t inode(const std::string &path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

std::uint32_t registerIn(const std::string &path, std::uint32_t address)
{
    const Onu onu = sim::fromJson(slurp(path));
    auto it = onu.registers.find(address);
    return it == onu.registers.end() ? 0 : it->second;
}

std::uint8_t increment(Onu &onu, bool &changed)
{
    ++onu.registers[0x1000];
    changed = true;
    return 0;
}

// A directory of its own per test; whatever is left in it beside the file
// and its lock fails the test.
class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvish-state-test.XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir = pattern;
        path = dir + "/onu.json";
    }
    void TearDown() override
    {
        ::unlink(path.c_str());
        ::unlink((path + ".lock").c_str());
        EXPECT_EQ(::rmdir(dir.c_str()), 0) << "files left behind in " << dir;
    }

    std::string dir, path;
};

TEST_F(StateFileTest, AGetLeavesTheFileAndASetReplacesIt)
{
    StateFile::prepare(path);
    StateFile file(path);
    const ino_t before = inode(path);
    file.exchange([](Onu &, bool &) -> std::uint8_t { return 0; });
    EXPECT_EQ(inode(path), before);
    EXPECT_EQ(file.exchange(increment), 0);
    EXPECT_NE(inode(path), before);
    EXPECT_EQ(registerIn(path, 0x1000), 1u);
}

TEST_F(StateFileTest, AFaultPropagatesWithTheLockReleasedAndNothingSaved)
{
    StateFile::prepare(path);
    StateFile file(path);
    file.exchange(increment);
    const std::string before = slurp(path);
    EXPECT_THROW(file.exchange([](Onu &onu, bool &changed) -> std::uint8_t {
        onu.registers[0x1000] = 99;
        changed = true;
        throw sim::Fault{EFAULT};
    }),
                 sim::Fault);
    EXPECT_EQ(slurp(path), before);
    const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
    ::close(fd);
    // The half-made change is gone from the process too.
    file.exchange(increment);
    EXPECT_EQ(registerIn(path, 0x1000), 2u);
}

TEST_F(StateFileTest, EachExchangeSeesWhatOthersSaved)
{
    StateFile::prepare(path);
    StateFile mine(path), theirs(path);
    mine.exchange(increment);
    theirs.exchange(increment);
    mine.exchange(increment);
    EXPECT_EQ(registerIn(path, 0x1000), 3u);
    // And what a person wrote into it meanwhile.
    spit(path, withHeader(R"("registers": {"0x1000": 40})"));
    mine.exchange(increment);
    EXPECT_EQ(registerIn(path, 0x1000), 41u);
}

TEST_F(StateFileTest, ThreadsOfOneProcessNeverLoseAnUpdate)
{
    StateFile::prepare(path);
    StateFile file(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                file.exchange(increment);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(registerIn(path, 0x1000), 200u);
}

// A forked child inherits the lock's descriptor; sharing it would share the lock.
TEST_F(StateFileTest, AForkedChildAndItsParentNeverLoseAnUpdate)
{
    StateFile::prepare(path);
    StateFile file(path);
    file.exchange(increment);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    for (int i = 0; i < 200; ++i)
        file.exchange(increment);
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(registerIn(path, 0x1000), 401u);
}

TEST_F(StateFileTest, ConcurrentPreparesCreateOneFileOfDefaults)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                StateFile::prepare(path);
                ::_exit(0);
            } catch (const StateError &) {
                ::_exit(1);
            }
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(slurp(path), sim::toJson(sim::defaults()));
}

TEST_F(StateFileTest, PrepareKeepsAStateFileAndRefusesAnythingElseUntouched)
{
    const std::string few = withHeader(R"("pid": 5)");
    spit(path, few);
    StateFile::prepare(path);
    EXPECT_EQ(slurp(path), few);

    spit(path, "{\"format\": \"tarvish-sim-state\", \"version\": 2}");
    try {
        StateFile::prepare(path);
        ADD_FAILURE() << "a newer version accepted";
    } catch (const StateError &e) {
        EXPECT_EQ(std::string(e.what()), path + ": version: 2 is not supported; this simulator reads version 1");
    }
    EXPECT_EQ(slurp(path), "{\"format\": \"tarvish-sim-state\", \"version\": 2}");
}

TEST_F(StateFileTest, ResetReplacesAnythingAndKeepsTheFilesMode)
{
    spit(path, "not json at all");
    ::chmod(path.c_str(), 0640);
    StateFile::reset(path);
    EXPECT_EQ(slurp(path), sim::toJson(sim::defaults()));
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(StateFileTest, AnExchangeOnAVanishedOrCorruptFileNamesIt)
{
    StateFile file(path);
    try {
        file.exchange(increment);
        ADD_FAILURE() << "no file, yet an exchange";
    } catch (const StateError &e) {
        EXPECT_EQ(std::string(e.what()), path + ": cannot read: No such file or directory");
    }
    spit(path, "{");
    try {
        file.exchange(increment);
        ADD_FAILURE() << "a corrupt file, yet an exchange";
    } catch (const StateError &e) {
        EXPECT_EQ(std::string(e.what()).rfind(path + ": not valid JSON: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(slurp(path), "{");
}

// The writer leaves the snapshot in the lock file; a process that did not
// write the text takes the ONU from it instead of parsing, as long as it was
// made for that very text.
TEST_F(StateFileTest, AnotherProcessTakesTheSnapshotMadeForTheText)
{
    StateFile::prepare(path);
    StateFile(path).exchange(increment);
    const std::string text = slurp(path);
    ASSERT_EQ(sim::fromSnapshot(slurp(path + ".lock"), text).value().registers.get(0x1000), 1u);

    // A snapshot that says otherwise than the text shows which one was read.
    Onu marked = sim::fromJson(text);
    marked.registers[0x1000] = 77;
    spit(path + ".lock", sim::snapshot(marked, text));
    const auto read = [](StateFile &file) {
        std::uint32_t v = 0;
        file.exchange([&](Onu &onu, bool &) -> std::uint8_t {
            v = onu.registers.get(0x1000);
            return 0;
        });
        return v;
    };
    StateFile fresh(path);
    EXPECT_EQ(read(fresh), 77u);

    // Garbage in its place: the text is parsed, and the snapshot made anew.
    spit(path + ".lock", "garbage");
    StateFile another(path);
    EXPECT_EQ(read(another), 1u);
    EXPECT_TRUE(sim::fromSnapshot(slurp(path + ".lock"), text));
}

} // namespace
