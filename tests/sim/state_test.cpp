// The state file: its text, what it refuses (under the simulator's own
// profile and under another), and the exchange that consecutive and
// concurrent processes share.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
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

#include "profile.hpp"
#include "state.hpp"
#include "files.hpp"

namespace {

using sim::Onu;
using sim::StateError;
using sim::StateFile;

// tests/sim/profiles/NAME.json, read once.
const profile::Profile &testProfile(const std::string &name)
{
    // Each entry holds a pointer, so the reference handed out stays valid while further profiles
    // are loaded, and repeated calls with one name give the same object. Tests that alter a
    // profile must therefore work on a copy.
    static std::map<std::string, std::unique_ptr<profile::Profile>> loaded;
    auto &p = loaded[name];
    if (!p) {
        p = std::make_unique<profile::Profile>();
        profile::Error error;
        const std::string path = std::string(TARVISH_SIM_TEST_PROFILES) + "/" + name + ".json";
        // A failed load marks the running test as failed but does not stop it. The entry is
        // already filled by then, so later calls return the same object without trying the file
        // again.
        if (!profile::load(path.c_str(), *p, error))
            ADD_FAILURE() << path << ": " << error.c_str();
    }
    return *p;
}

// The two members come without braces so that withHeader can add others after them. They take 43
// bytes, and some expected messages below depend on that length.
const std::string header = R"("format": "tarvish-sim-state", "version": 1)";

// Text far longer than a message may show, in a file no larger than one may be.
const std::string longKey(std::size_t{1} << 19, 'k');

std::string withHeader(const std::string &body)
{
    // An empty body must not leave a trailing comma, which JSON does not allow. The result is then
    // 43 + 2 = 45 bytes, which is where the expected NUL offset of 45 and the size stateSizeMost +
    // 45 come from.
    return "{" + header + (body.empty() ? "" : ", " + body) + "}";
}

// Something other than the default in every family, values at their limits.
Onu busy()
{
    // Starting from the defaults gives the vectors the sizes of the built-in profile. The indexes
    // used below, such as link 7, rely on those sizes.
    Onu onu = sim::defaults(sim::builtinProfile());
    onu.links[0] = {0x0001, false};
    onu.links[7] = {0xFFFE, true};
    // The value falls by 7 and wraps modulo 256: index 0 gives 255, index 36 gives 3, index 37
    // gives 252. As 7 and 256 share no factor, no value repeats within 256 bytes, so a byte saved
    // or loaded at the wrong place shows up.
    for (std::size_t i = 0; i < onu.pers.size(); ++i)
        onu.pers[i] = static_cast<std::uint8_t>(0xFF - 7 * i);
    onu.settings.debug = {{0, 9}, {255, 255}};
    onu.settings.report = 0xFF;
    onu.settings.linkNum = 0;
    onu.settings.fec[3] = {1, 2};
    onu.settings.protectSwitch = 0xFFFF;
    onu.settings.holdover = {8, 16};
    onu.settings.losCheckTime = {100, 200};
    onu.settings.l2PonState = {1, 0xFF};
    // The entry for 0x1abc holds 0 on purpose. In a map an entry with value 0 differs from no
    // entry, so a save that dropped zeros would not give back the same registers.
    onu.registers = {{0x1000, 0xFFFFFFFF}, {0x1ffc, 1}, {0x1abc, 0}};
    // The largest unsigned 64-bit value fits neither a signed 64-bit integer nor a double exactly,
    // so the round trip fails if counters pass through either.
    onu.stats.byKind[0][0] = 0xFFFFFFFFFFFFFFFF;
    onu.stats.byKind[2].back() = 12345;
    onu.ctc.alarmStates = {{0, 1}, {0xFFFF, 2}};
    onu.ctc.thresholds = {{7, {0xFFFFFFFF, 0}}};
    onu.ctc.period = 0xFFFFFFFF;
    onu.ctc.counters = {{0, {{0, 1}}}, {0xFF, {{1, 0xFFFFFFFFFFFFFFFF}}}};
    onu.queues.links[7].value = 0xFF;
    onu.queues.links[2].table = {1, 2, 3, 4, 5, 6, 7, 0xFF};
    onu.queues.burst = {{0, {}}, {255, {1, 2, 3, 4, 5, 6, 7, 0xFFFF}}};
    onu.shapers = {{1, {0xFFFFFFFF, 2, 0xFFFF}}, {16, {0, 0, 0}}};
    onu.tx = {0xFFFF, 0, 9};
    onu.keys.mode = {1, 2, 0xFFFF};
    onu.keys.inUse = {{0, 3}, {255, 0}};
    // Written as a subtraction because 2147483648 does not fit an int; this way the lowest int is
    // reached without leaving the type.
    onu.pid = -2147483647 - 1;
    return onu;
}

TEST(StateText, RoundTripIsExactForEveryFamily)
{
    for (const Onu &onu : {sim::defaults(sim::builtinProfile()), busy()}) {
        const std::string text = sim::toJson(onu);
        const Onu back = sim::fromJson(text);
        EXPECT_EQ(back, onu);
        // Saving the loaded state again must give the same bytes, so the text depends on the
        // values and not on whether they came from memory or from a file.
        EXPECT_EQ(sim::toJson(back), text);
    }
}

// The file's format as documented, key for key in its order: the keys are
// named once for saving and loading, and this is what they must add up to.
TEST(StateText, TheDefaultsSaveInTheDocumentedKeyOrder)
{
    const std::string text = sim::toJson(sim::defaults(sim::builtinProfile()));
    std::vector<std::string> keys;
    // The pattern is a newline, two spaces and a quote, which matches top-level keys alone: deeper
    // ones are indented by at least four spaces. The pattern is 4 characters long, so the name
    // starts at at + 4 and runs to the next quote. The ++at moves the search past the current
    // match.
    for (std::size_t at = 0; (at = text.find("\n  \"", at)) != std::string::npos; ++at)
        keys.push_back(text.substr(at + 4, text.find('"', at + 4) - at - 4));
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "links", "pers", "settings", "registers", "stats",
                                               "ctc", "queues", "shapers", "transmitter", "keys", "pid"}));
    // These raw strings hold their newlines and indentation literally, so they fix the two-space
    // indent as well as the order of nested keys. Re-indenting them along with the code would make
    // the search fail.
    for (const char *nested : {R"("holdover": {
      "value8": 0,
      "value16": 0
    })",
                               R"("0": {
        "value": 0,
        "table": [)",
                               R"("transmitter": {
    "power": 0,
    "laser": 1,
    "silence": 0
  })",
                               R"("pon": {
      "rx_frames": 0,
      "rx_bytes": 0,)"})
        EXPECT_NE(text.find(nested), std::string::npos) << nested;
}

TEST(StateText, KeysLeftOutTakeTheDefaults)
{
    EXPECT_EQ(sim::fromJson(withHeader("")), sim::defaults(sim::builtinProfile()));

    Onu expected = sim::defaults(sim::builtinProfile());
    // The file gives the llid in decimal: 66 is 0x0042.
    expected.links[3] = {0x0042, true};
    const std::uint8_t mac[] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    // PonMac occupies bytes 21 to 26 of pers. The text mixes upper and lower case digits, and both
    // must be read; the bytes around the address keep their defaults.
    std::copy(std::begin(mac), std::end(mac), expected.pers.begin() + 21);
    expected.registers[0x1ff0] = 5;
    // The file names just the first of the three values, so the other two must come out as 0
    // although the shaper has no entry in the defaults.
    expected.shapers[4] = {10, 0, 0};
    expected.ctc.counters[2][3] = 7;
    expected.tx.laser = 0;
    EXPECT_EQ(expected, sim::fromJson(withHeader(R"(
        "links": {"3": {"llid": 66, "registered": true}},
        "pers": {"PonMac": "02:aa:BB:cc:dd:ee"},
        "registers": {"0x1FF0": 5},
        "shapers": {"4": {"first": 10}},
        "ctc": {"counters": {"2": {"3": 7}}},
        "transmitter": {"laser": 0})")));
}

// One row of a refusal table. What the text stands for depends on the test: a whole file in the
// first table, and the members that withHeader wraps in the later ones.
struct Refused {
    std::string text;
    std::string fault; // what the message says, key path first
};

TEST(StateText, RefusesWhatIsNotAStateFileOfThisVersion)
{
    // Cutting the text after 300 characters leaves the outer object open, as an interrupted write
    // would.
    const std::string truncated = sim::toJson(sim::defaults(sim::builtinProfile())).substr(0, 300);
    // The string after "pid" is opened and never closed. At a little over half a MiB the text is
    // still under the size limit, so it reaches the parser, which then has a huge token to report.
    const std::string unterminated = R"({"format": "tarvish-sim-state", "version": 1, "pid": ")" + std::string(longKey.size(), 'y');
    // Numbers in the messages follow from the 45 bytes of the bare header. A NUL appended to it
    // sits at offset 45; with " {}" appended, the space is column 46 and the brace column 47.
    // Where a quoted value is cut to 64 characters, the opening quote counts, which leaves 63 of
    // the x, k or y. An unclosed string is reported one column past the end of the text.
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
        {R"({"format": "tarvish-sim-state", "version": 1.0})", "version: 1.0 is not supported"},
        // The JSON library would skip the mark, and stop reading at a NUL.
        {"\xEF\xBB\xBF" + withHeader(""), "not valid JSON: a byte-order mark before the document"},
        {withHeader("") + std::string(1, '\0'), "not valid JSON: a NUL byte at offset 45"},
        {withHeader("") + std::string(1, '\0') + "garbage", "not valid JSON: a NUL byte at offset 45"},
        {withHeader("") + " {}", "not valid JSON: parse error at line 1, column 47: syntax error while parsing value - "
                                 "unexpected '{'; expected end of input"},
        // Text from the file is shown cut to 64 characters.
        {R"({"format": ")" + std::string(longKey.size(), 'x') + R"(", "version": 1})",
         "not a tarvish-sim-state file (format \"" + std::string(63, 'x') + "...)"},
        {R"({"format": "tarvish-sim-state", "version": ")" + longKey + "\"}",
         "version: \"" + std::string(63, 'k') + "... is not supported"},
        // Refused before it is parsed, however well formed.
        {withHeader("") + std::string(sim::stateSizeMost, ' '),
         "larger than 1 MiB (" + std::to_string(sim::stateSizeMost + 45) + " bytes), not a state file"},
        {unterminated, "not valid JSON: parse error at line 1, column " + std::to_string(unterminated.size() + 1) +
                           ": syntax error while parsing value - invalid string: missing closing quote; last read: '\"" +
                           std::string(63, 'y') + "...'"},
    };
    for (const Refused &row : rows) {
        try {
            sim::fromJson(row.text);
            // Reached when nothing was thrown. The failure is not fatal, so the remaining rows
            // still run, and the text identifies the row.
            ADD_FAILURE() << "accepted: " << row.text;
        } catch (const StateError &e) {
            // Searching backwards from position 0 can match at position 0 alone, so this tests for
            // a prefix. Rows may therefore leave out the end of a message.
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
        // Integers beyond 64 bits, which the JSON reader holds as floats.
        {R"("links": {"1": {"llid": 18446744073709551616}})", "links.1.llid: an integer out of range 0..65535"},
        {R"("pid": -9223372036854775809)", "pid: an integer out of range -2147483648..2147483647"},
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
        {R"("stats": {"pon": {"rx_bogus": 1}})", "stats.pon.rx_bogus: no such counter in profile \"tarvish-sim\""},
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
        // A key is shown cut to 64 characters, control bytes escaped.
        {"\"" + longKey + "\": 1", std::string(64, 'k') + "...: unknown key"},
        {R"("pers": {")" + longKey + "\": 1}", "pers." + std::string(64, 'k') + "...: unknown key"},
        {R"("links": {"1": {")" + longKey + "\": 1}}", "links.1." + std::string(64, 'k') + "...: unknown key"},
        {R"("stats": {"pon": {")" + longKey + "\": 1}}",
         "stats.pon." + std::string(64, 'k') + "...: no such counter in profile"},
        {R"("registers": {"0x)" + std::string(longKey.size(), '1') + "\": 1}",
         "registers.0x" + std::string(62, '1') + "...: expected a key 0x followed by hex digits"},
        {"\"" + longKey.substr(1 << 18) + "\": 1, \"" + longKey.substr(1 << 18) + "\": 2",
         std::string(64, 'k') + "...: the same key is given twice"},
        {R"("links": {"\u0007)" + std::string(longKey.size(), 'k') + "\": {}}",
         "links.\\x07" + std::string(63, 'k') + "...: expected a decimal key"},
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

/* The file */

ino_t inode(const std::string &path)
{
    // Zeroed so that a failed stat yields inode 0 and not an indeterminate value.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The number tells whether the file was replaced. A new file written beside the old one and
    // renamed over it has another inode, while writing in place keeps the number.
    return st.st_ino;
}

// Reads the file afresh, not through a StateFile, so it shows what was really saved. A register
// without an entry reads as 0, the same as one stored with 0; a file that does not parse throws.
std::uint32_t registerIn(const std::string &path, std::uint32_t address)
{
    const Onu onu = sim::fromJson(slurp(path));
    auto it = onu.registers.find(address);
    return it == onu.registers.end() ? 0 : it->second;
}

// The change most file tests pass to exchange. A register without an entry starts at 0, so the
// value counts the exchanges saved since the defaults, and a lost update shows as a number too
// low. Setting changed is what asks exchange to save; the return value is handed back to the
// caller of exchange.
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
        // An empty TMPDIR is treated like an unset one. mkdtemp overwrites the six X in place, so
        // the pattern has to be a writable string, and it holds the real directory name
        // afterwards.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvish-state-test.XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir = pattern;
        path = dir + "/onu.json";
    }
    // The results of the two unlink calls are ignored because a test may have left either file
    // uncreated.
    void TearDown() override
    {
        ::unlink(path.c_str());
        ::unlink((path + ".lock").c_str());
        // rmdir refuses a directory that is not empty, so a temporary file left by a save makes
        // the test fail here.
        EXPECT_EQ(::rmdir(dir.c_str()), 0) << "files left behind in " << dir;
    }

    // The path is that of the state file inside dir; its lock is the same name with ".lock" added.
    // The file itself does not exist until a test creates it.
    std::string dir, path;
};

TEST_F(StateFileTest, AGetLeavesTheFileAndASetReplacesIt)
{
    StateFile::prepare(path);
    StateFile file(path);
    const ino_t before = inode(path);
    // This callback leaves changed untouched, which stands for a plain read: the unchanged inode
    // afterwards shows that nothing was rewritten.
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
    // The callback sets changed before it throws, so the test shows that the exception wins over
    // the request to save.
    EXPECT_THROW(file.exchange([](Onu &onu, bool &changed) -> std::uint8_t {
        onu.registers[0x1000] = 99;
        changed = true;
        throw sim::Fault{EFAULT};
    }),
                 sim::Fault);
    EXPECT_EQ(slurp(path), before);
    // A flock belongs to the open file description. Opening the lock file anew gives a separate
    // one, which conflicts with a lock still held even in the same process.
    const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    // LOCK_NB turns a lock still held into a failure at once; without it the test would hang.
    // Closing fd then gives this lock up, which has to happen before the next exchange.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
    ::close(fd);
    // The half-made change is gone from the process too.
    file.exchange(increment);
    // The file held 1, so the next increment gives 2. Had the 99 survived in memory, the result
    // would be 100.
    EXPECT_EQ(registerIn(path, 0x1000), 2u);
}

TEST_F(StateFileTest, EachExchangeSeesWhatOthersSaved)
{
    StateFile::prepare(path);
    // Two objects on one path stand in for two processes. The increments alternate, so a copy kept
    // by either object from its previous exchange would lose the other's update and end below 3.
    StateFile mine(path), theirs(path);
    mine.exchange(increment);
    theirs.exchange(increment);
    mine.exchange(increment);
    EXPECT_EQ(registerIn(path, 0x1000), 3u);
    // And what a person wrote into it meanwhile.
    spit(path, withHeader(R"("registers": {"0x1000": 40})"));
    // The file now says 40 whatever this object last saved, so 41 is possible only if the exchange
    // read it again.
    mine.exchange(increment);
    EXPECT_EQ(registerIn(path, 0x1000), 41u);
}

TEST_F(StateFileTest, ThreadsOfOneProcessNeverLoseAnUpdate)
{
    // The file is created before the threads start, since exchange does not create one: on a
    // missing file it throws.
    StateFile::prepare(path);
    StateFile file(path);
    std::vector<std::thread> threads;
    // Four threads with 50 increments each must give 200. They share one StateFile, so exchange
    // has to keep threads apart as well as processes: a flock taken twice through one open
    // description does not block the second time.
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
    // One exchange before the fork makes sure the object has already been used, so the child
    // inherits whatever it keeps open.
    file.exchange(increment);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Both processes run this loop on their copy of the object: 1 + 200 + 200 = 401.
    for (int i = 0; i < 200; ++i)
        file.exchange(increment);
    // The child must leave here through _exit. Returning would run TearDown in the child and
    // remove the directory while the parent still needs it.
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(registerIn(path, 0x1000), 401u);
}

TEST_F(StateFileTest, ConcurrentPreparesCreateOneFileOfDefaults)
{
    std::vector<pid_t> children;
    // Eight processes find no file and race to create it. Each must succeed, whether it creates
    // the file or finds that of another.
    for (int i = 0; i < 8; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A refusal becomes exit code 1, so the parent sees it in the wait status.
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
        // Starting from -1 makes a failed waitpid count as a failure, because the status is then
        // left as it is. A status of 0 means a normal exit with code 0; a child killed by a signal
        // gives another value.
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(slurp(path), sim::toJson(sim::defaults(sim::builtinProfile())));
}

TEST_F(StateFileTest, PrepareKeepsAStateFileAndRefusesAnythingElseUntouched)
{
    // A valid file with most keys left out. It must stay byte for byte as written: prepare checks
    // it but does not fill in the defaults.
    const std::string few = withHeader(R"("pid": 5)");
    spit(path, few);
    StateFile::prepare(path);
    EXPECT_EQ(slurp(path), few);

    spit(path, "{\"format\": \"tarvish-sim-state\", \"version\": 2}");
    try {
        StateFile::prepare(path);
        ADD_FAILURE() << "a newer version accepted";
    } catch (const StateError &e) {
        // Errors met through StateFile begin with the path of the file, which the same error from
        // fromJson does not have.
        EXPECT_EQ(std::string(e.what()), path + ": version: 2 is not supported; this simulator reads version 1");
    }
    EXPECT_EQ(slurp(path), "{\"format\": \"tarvish-sim-state\", \"version\": 2}");
}

mode_t modeOf(const std::string &path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    return st.st_mode & 07777;
}

TEST_F(StateFileTest, ResetReplacesAnythingAndKeepsTheFilesMode)
{
    // Text that prepare would refuse: reset has to work without reading a valid state first.
    spit(path, "not json at all");
    ::chmod(path.c_str(), 0640);
    StateFile::reset(path);
    EXPECT_EQ(slurp(path), sim::toJson(sim::defaults(sim::builtinProfile())));
    EXPECT_EQ(modeOf(path), 0640u);
}

// A set writes a new file and renames it over: the old one's mode must go with it.
TEST_F(StateFileTest, ASetKeepsTheFilesMode)
{
    StateFile::prepare(path);
    // chmod ignores the umask, but creating a file does not: under a umask of 022, a new file
    // created with 0664 would end up as 0644. The last mode therefore shows whether a save sets
    // the mode explicitly.
    for (const mode_t mode : {0640u, 0600u, 0664u}) {
        ::chmod(path.c_str(), mode);
        const ino_t before = inode(path);
        StateFile(path).exchange(increment);
        // Without this check the test could pass for the wrong reason, as a file that was never
        // replaced keeps its mode anyway.
        ASSERT_NE(inode(path), before) << "not rewritten";
        EXPECT_EQ(modeOf(path), mode);
    }
}

// Preloaded directly on a file not made yet, the simulator makes it as the
// wrapper does.
TEST_F(StateFileTest, AnExchangeOnAMissingFileMakesItWithTheDefaults)
{
    StateFile file(path);
    EXPECT_EQ(file.exchange(increment), 0);
    EXPECT_EQ(registerIn(path, 0x1000), 1u);
}

// An empty file is refused at a process's first exchange as at any other:
// the cache, empty at first, holds no ONU.
TEST_F(StateFileTest, AnExchangeOnAnEmptyOrCorruptFileNamesIt)
{
    const struct {
        const char *text;
        const char *fault;
    } rows[] = {{"", "empty, not a state file"}, {"  \n", "empty, not a state file"}, {"{", "not valid JSON: "}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        spit(path, row.text);
        StateFile file(path); // a process's first exchange
        for (int i = 0; i < 2; ++i) {
            try {
                file.exchange(increment);
                ADD_FAILURE() << "a file that holds no ONU, yet an exchange";
            } catch (const StateError &e) {
                EXPECT_EQ(std::string(e.what()).rfind(path + ": " + row.fault, 0), 0u) << e.what();
            }
        }
        EXPECT_EQ(slurp(path), row.text);
    }
}

/* Under another profile */

// What the other profile has no room for, each where the simulator's own has.
TEST(StateProfile, AFileThatDoesNotFitTheProfileIsRefusedWithItsKeyPath)
{
    // As the rows show, this profile has two links, registers from 0x0100 to 0x01f0, queue tables
    // of 4, burst caps of at most 3 values, shapers 1 to 3 and CTC ids 1 to 10.
    const profile::Profile &other = testProfile("other");
    const Refused rows[] = {
        {R"("stats": {"pon": {"rx_frames": 1}})", "stats.pon.rx_frames: no such counter in profile \"other\""},
        {R"("stats": {"lif": {}})", "stats.lif: no such statistics kind in profile \"other\""},
        {R"("links": {"2": {}})", "links.2: key out of range 0..1 (profile \"other\")"},
        {R"("settings": {"fec": {"7": {}}})", "settings.fec.7: key out of range 0..1 (profile \"other\")"},
        {R"("queues": {"links": {"5": {}}})", "queues.links.5: key out of range 0..1 (profile \"other\")"},
        {R"("registers": {"0x1000": 1})", "registers.0x1000: key out of range 0x0100..0x01f0 (profile \"other\")"},
        {R"("queues": {"links": {"0": {"table": [1, 2, 3, 4, 5, 6, 7, 8]}}})",
         "queues.links.0.table: expected an array of 4 integers (profile \"other\")"},
        {R"("queues": {"burst_cap": {"9": [1, 2, 3, 4]}})",
         "queues.burst_cap.9: expected an array of at most 3 integers (profile \"other\")"},
        {R"("shapers": {"4": {}})", "shapers.4: key out of range 1..3 (profile \"other\")"},
        {R"("ctc": {"counters": {"0": {"0": 1}}})", "ctc.counters.0.0: key out of range 1..10 (profile \"other\")"},
        {R"("ctc": {"counters": {"0": {"11": 1}}})", "ctc.counters.0.11: key out of range 1..10 (profile \"other\")"},
    };
    for (const Refused &row : rows) {
        const std::string text = withHeader(row.text);
        // The same text must load under the built-in profile. This proves that the refusal below
        // comes from the other profile's limits and not from a mistake in the row.
        EXPECT_NO_THROW(sim::fromJson(text)) << "the simulator's own profile refuses " << row.text;
        try {
            sim::fromJson(text, other);
            ADD_FAILURE() << "accepted: " << row.text;
        } catch (const StateError &e) {
            // Here the whole message is compared, not just its start, because the profile's name
            // stands at the end.
            EXPECT_EQ(std::string(e.what()), row.fault);
        }
    }
    // Inside the file, but off the profile's step.
    try {
        // 0x0104 lies within 0x0100..0x01f0, but it is 4 past a multiple of 16, so it passes the
        // range check and must fail on the step.
        sim::fromJson(withHeader(R"("registers": {"0x0104": 1})"), other);
        ADD_FAILURE() << "a register between two accepted";
    } catch (const StateError &e) {
        EXPECT_EQ(std::string(e.what()), "registers.0x0104: not a register address (a multiple of 16)");
    }
}

TEST(StateProfile, TheDefaultsFollowTheProfile)
{
    const profile::Profile &other = testProfile("other");
    const Onu onu = sim::fromJson(withHeader(""), other);
    EXPECT_EQ(onu, sim::defaults(other));
    EXPECT_EQ(onu.links.size(), 2u);
    EXPECT_EQ(onu.settings.fec.size(), 2u);
    // This stops the test on a wrong size, because the next line indexes the second link.
    ASSERT_EQ(onu.queues.links.size(), 2u);
    EXPECT_EQ(onu.queues.links[1].table, std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(onu.stats.byKind[0], std::vector<std::uint64_t>(3, 0));
    EXPECT_EQ(onu.stats.byKind[1], std::vector<std::uint64_t>(2, 0));
    EXPECT_TRUE(onu.stats.byKind[2].empty()) << "a kind the profile does not serve";

    // Saved by the profile's names, and back.
    Onu changed = onu;
    // The two values must come out under the profile's names in the order of the vector: 5 as
    // gates, the largest 64-bit value as reports.
    changed.stats.byKind[1] = {5, 0xFFFFFFFFFFFFFFFF};
    changed.registers = {{0x100, 1}, {0x1f0, 2}};
    const std::string text = sim::toJson(changed, other);
    EXPECT_NE(text.find(R"("link": {
      "gates": 5,
      "reports": 18446744073709551615
    })"),
              std::string::npos)
        << text;
    // A kind the profile does not serve must be left out altogether. Even an empty "lif" object
    // would be refused when this text is loaded again under the same profile.
    EXPECT_EQ(text.find("\"lif\""), std::string::npos) << text;
    EXPECT_EQ(sim::fromJson(text, other), changed);
}

TEST_F(StateFileTest, PrepareRefusesAFileMadeForAnotherProfile)
{
    // A file of eight links, valid in itself.
    spit(path, sim::toJson(sim::defaults(sim::builtinProfile())));
    const std::string before = slurp(path);
    try {
        StateFile::prepare(path, testProfile("other"));
        ADD_FAILURE() << "a file of eight links accepted for a profile of two";
    } catch (const StateError &e) {
        // Links 0 and 1 fit, so link 2 is the first key to be refused; "links" comes before the
        // other families in a saved file.
        EXPECT_EQ(std::string(e.what()), path + ": links.2: key out of range 0..1 (profile \"other\")");
    }
    EXPECT_EQ(slurp(path), before);
    ::unlink(path.c_str());
    // With the old file removed, prepare creates one, and its defaults must be those of the
    // profile passed in.
    StateFile::prepare(path, testProfile("other"));
    EXPECT_EQ(slurp(path), sim::toJson(sim::defaults(testProfile("other")), testProfile("other")));
}

/* Profiles the model cannot be built on */

TEST(StateProfile, AProfileTheSimulatorCannotServeIsNamedWithWhatIsMissing)
{
    std::string why;
    EXPECT_TRUE(sim::checkProfile(sim::builtinProfile(), why)) << why;
    EXPECT_TRUE(sim::checkProfile(testProfile("other"), why)) << why;

    // Each row pairs the expected end of the message with a function that removes one thing the
    // simulator needs. The lambdas capture nothing, so they convert to plain function pointers.
    // Setting mpcpCount to 1 shortens the list without touching its entries.
    const std::pair<const char *, void (*)(profile::Profile &)> rows[] = {
        {"no capacities.links", [](profile::Profile &p) { p.capacities.links = 0; }},
        {"no capacities.queue_table", [](profile::Profile &p) { p.capacities.queueTable = 0; }},
        {"no capacities.registers", [](profile::Profile &p) { p.capacities.registers = false; }},
        {"no capacities.ctc_statistics", [](profile::Profile &p) { p.capacities.ctcIds = false; }},
        {"no MPCP status named \"registered\"", [](profile::Profile &p) { p.mpcpCount = 1; }},
        {"no refusal named \"address\" for EPON_CMD_REGISTER", [](profile::Profile &p) {
             // The refusal keeps its name but moves to another command, so the check has to match
             // name and command together and not the name alone.
             for (std::size_t i = 0; i < p.refusalCount; ++i)
                 if (p.refusals[i].name.view() == "address")
                     p.refusals[i].command = EPON_CMD_LLID;
         }},
        // Selectors: every command that takes one needs the code, but CTC
        // statistics only where the profile leaves some id unserved.
        {"no refusal named \"selector\" for EPON_CMD_STATS", [](profile::Profile &p) {
             // Pointing the selector refusals at EPON_CMD_CTC_STATS leaves EPON_CMD_STATS without
             // one.
             for (std::size_t i = 0; i < p.refusalCount; ++i)
                 if (p.refusals[i].name.view() == "selector")
                     p.refusals[i].command = EPON_CMD_CTC_STATS;
         }},
    };
    for (const auto &[fault, spoil] : rows) {
        // testProfile returns one shared object, so each row spoils a fresh copy; otherwise the
        // damage would carry over into later rows and tests.
        auto p = std::make_unique<profile::Profile>(testProfile("other"));
        spoil(*p);
        // Cleared so that a message left from the previous row cannot be taken for this one's.
        why.clear();
        EXPECT_FALSE(sim::checkProfile(*p, why)) << fault;
        EXPECT_EQ(why, std::string("profile \"other\" cannot be simulated: ") + fault);
    }

    // A CTC statistic id is one byte: a profile that serves all 256 needs
    // no selector code for them; one that serves fewer does.
    auto perCommand = std::make_unique<profile::Profile>(testProfile("other"));
    // The existing selector refusals now cover EPON_CMD_STATS alone. The loop after this gives
    // nine more commands one each, and EPON_CMD_CTC_STATS is the one left out on purpose.
    for (std::size_t i = 0; i < perCommand->refusalCount; ++i)
        if (perCommand->refusals[i].name.view() == "selector")
            perCommand->refusals[i].command = EPON_CMD_STATS;
    for (unsigned cmd : {EPON_CMD_LLID, EPON_CMD_LINK_QUEUE, EPON_CMD_MPCP_STATUS, EPON_CMD_FEC, EPON_CMD_TX_POWER,
                         EPON_CMD_STATS_DUMP, EPON_CMD_SILENCE, EPON_CMD_LOAD_PERS, EPON_CMD_LASER_ENABLE}) {
        // Appends an entry and raises the count in one step. The array needs nine free places
        // after the refusals loaded from the file.
        profile::Refusal &r = perCommand->refusals[perCommand->refusalCount++];
        r.command = static_cast<std::uint8_t>(cmd);
        r.code = 42;
        std::strcpy(r.name.bytes.data(), "selector");
    }
    EXPECT_FALSE(sim::checkProfile(*perCommand, why));
    EXPECT_EQ(why, "profile \"other\" cannot be simulated: no refusal named \"selector\" for EPON_CMD_CTC_STATS");
    // Ids 0 to 255 cover each value a byte can hold, so no id is left to refuse and the missing
    // code no longer matters. With the profile's own range of 1 to 10, an id such as 11 would need
    // it.
    perCommand->capacities.ctcFirstId = 0;
    perCommand->capacities.ctcLastId = 255;
    EXPECT_TRUE(sim::checkProfile(*perCommand, why)) << why;
}

} // namespace
