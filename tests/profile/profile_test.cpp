// The driver profile reader: the simulator's own profile, every refusal,
// the entry codec, and reading files.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "decimal.hpp"
#include "profile.hpp"
#include "tarvish.h"

namespace {

using profile::Error;
using profile::Profile;
using profile::Role;

const std::string tmp = TARVISH_TEST_TMPDIR;

// Profiles are large: on the heap.
std::unique_ptr<Profile> fresh()
{
    return std::make_unique<Profile>();
}

std::uint32_t get32(const std::uint8_t *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint16_t get16(const std::uint8_t *p)
{
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void writeFile(const std::string &path, const std::string &text)
{
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// --- The simulator's profile -------------------------------------------------

class SimProfile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(profile::load(TARVISH_SIM_PROFILE, *p, error)) << error.c_str(); }
    std::unique_ptr<Profile> p = fresh();
    Error error;
};

TEST_F(SimProfile, NamesItselfAndServesEveryKindWithTheTwelveByteEntry)
{
    EXPECT_EQ(p->name.view(), "tarvish-sim");
    EXPECT_STREQ(error.c_str(), "");
    for (std::uint8_t kind = 1; kind <= 3; ++kind) {
        SCOPED_TRACE(kind);
        const profile::Stats *s = p->statsKind(kind);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->entrySize, 12);
        ASSERT_EQ(s->fieldCount, 3);
        const Role roles[] = {Role::Counter, Role::High, Role::Low};
        for (unsigned i = 0; i < 3; ++i) {
            ASSERT_NE(s->field(roles[i]), nullptr);
            EXPECT_EQ(s->field(roles[i])->at, 4 * i);
            EXPECT_EQ(s->field(roles[i])->width, 4);
        }
        EXPECT_EQ(s->field(Role::Value), nullptr);
    }
    EXPECT_EQ(p->statsKind(0), nullptr);
    EXPECT_EQ(p->statsKind(4), nullptr);
}

TEST_F(SimProfile, CountersOfEachKind)
{
    const profile::Stats &pon = *p->statsKind(EPON_STATS_PON);
    const profile::Stats &link = *p->statsKind(EPON_STATS_LINK);
    const profile::Stats &lif = *p->statsKind(EPON_STATS_LIF);
    EXPECT_EQ(pon.counterCount, 8);
    EXPECT_EQ(link.counterCount, 8);
    EXPECT_EQ(lif.counterCount, 6);
    EXPECT_EQ(pon.counter(0)->name.view(), "rx_frames");
    EXPECT_EQ(pon.counter(1)->step, 921600u);
    EXPECT_EQ(pon.counter(7)->name.view(), "bip_errors");
    EXPECT_EQ(pon.counter(7)->step, 2u);
    EXPECT_EQ(pon.counter(8), nullptr);
    EXPECT_EQ(link.counter(6)->name.view(), "mpcp_gates");
    EXPECT_EQ(lif.counter(5)->name.view(), "tx_drops");
    EXPECT_EQ(lif.counter(6), nullptr);
}

TEST_F(SimProfile, StatusValuesRefusalsAndCapacities)
{
    EXPECT_STREQ(p->mpcpName(0), "deregistered");
    EXPECT_STREQ(p->mpcpName(2), "registered");
    EXPECT_EQ(p->mpcpName(3), nullptr);
    std::uint8_t value = 0;
    EXPECT_TRUE(p->mpcpValue("registering", value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(p->mpcpValue("register", value));

    EXPECT_STREQ(p->refusalName(EPON_CMD_SHAPER, 6), "table_full"); // the command's own
    EXPECT_STREQ(p->refusalName(EPON_CMD_SHAPER, 4), "count");      // every command's
    EXPECT_STREQ(p->refusalName(EPON_CMD_CTC_STATS, 1), "disabled");
    EXPECT_EQ(p->refusalName(EPON_CMD_FEC, 1), nullptr);
    EXPECT_EQ(p->refusalCode(EPON_CMD_REGISTER, "address"), 7);
    EXPECT_EQ(p->refusalCode(EPON_CMD_PID, "operation"), 2);
    EXPECT_EQ(p->refusalCode(EPON_CMD_PID, "selector"), 0);

    const profile::Capacities &c = p->capacities;
    EXPECT_EQ(c.links, 8);
    EXPECT_EQ(c.shapers, 16);
    EXPECT_EQ(c.burstCapacities, 8);
    EXPECT_EQ(c.queueTable, 8);
    EXPECT_TRUE(c.registers);
    EXPECT_EQ(c.registerFirst, 0x1000u);
    EXPECT_EQ(c.registerEnd, 0x2000u);
    EXPECT_EQ(c.registerStep, 4u);
    EXPECT_TRUE(c.ctcIds);
    EXPECT_EQ(c.ctcFirstId, 0);
    EXPECT_EQ(c.ctcLastId, 255);
    EXPECT_EQ(p->simulation.ctcStep, 16u);
}

TEST(Parse, TheDocumentsExampleIsAValidProfile)
{
    std::ifstream doc(TARVISH_PROFILE_DOC);
    ASSERT_TRUE(doc) << TARVISH_PROFILE_DOC;
    std::string line, json;
    bool inside = false;
    while (std::getline(doc, line) && !(inside && line == "```")) {
        if (inside)
            json += line + "\n";
        inside = inside || line == "```json";
    }
    ASSERT_FALSE(json.empty());
    auto p = fresh();
    Error error;
    ASSERT_TRUE(profile::parse(json, *p, error)) << error.c_str();
    EXPECT_EQ(p->statsKind(EPON_STATS_PON)->counter(7)->name.view(), "bip_errors");
}

// --- What a profile may leave out, and how it may write it --------------------

const std::string head = R"({"format": "tarvish-profile", "version": 1, "name": "t")";

TEST(Parse, TheFormatVersionAndNameAloneMakeAnEmptyProfile)
{
    auto p = fresh();
    Error error;
    ASSERT_TRUE(profile::parse(head + "}", *p, error)) << error.c_str();
    EXPECT_EQ(p->name.view(), "t");
    for (std::uint8_t kind = 1; kind <= 3; ++kind)
        EXPECT_EQ(p->statsKind(kind), nullptr);
    EXPECT_EQ(p->mpcpCount, 0);
    EXPECT_EQ(p->refusalCount, 0);
    EXPECT_EQ(p->capacities.links, 0);
    EXPECT_FALSE(p->capacities.registers);
    EXPECT_FALSE(p->capacities.ctcIds);
    EXPECT_EQ(p->simulation.ctcStep, 0u);
}

TEST(Parse, CounterNumbersDefaultToTheirPositionAndStepsToZero)
{
    auto p = fresh();
    Error error;
    ASSERT_TRUE(profile::parse(head + R"(, "statistics": {"link": {"entry_size": 4,
        "entry": [{"at": 0, "width": 4, "role": "value"}],
        "counters": [{"name": "a"}, {"name": "b", "step": 18446744073709551615}, {"number": 2, "name": "c"}]}}})",
                               *p, error))
        << error.c_str();
    const profile::Stats *s = p->statsKind(EPON_STATS_LINK);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(p->statsKind(EPON_STATS_PON), nullptr);
    ASSERT_EQ(s->counterCount, 3);
    EXPECT_EQ(s->counters[0].number, 0u);
    EXPECT_EQ(s->counters[0].step, 0u);
    EXPECT_EQ(s->counters[1].number, 1u);
    EXPECT_EQ(s->counters[1].step, UINT64_MAX);
    EXPECT_EQ(s->counter(2)->name.view(), "c");
}

TEST(Parse, ACommandsOwnRefusalNameBeatsTheOneForEveryCommand)
{
    auto p = fresh();
    Error error;
    ASSERT_TRUE(profile::parse(head + R"(, "refusals": {
        "any": {"3": "selector", "9": "busy"},
        "EPON_CMD_FEC": {"3": "no_such_link"},
        "EPON_CMD_LLID": {"9": "selector"}}})",
                               *p, error))
        << error.c_str();
    EXPECT_EQ(p->refusalCount, 4);
    EXPECT_STREQ(p->refusalName(EPON_CMD_FEC, 3), "no_such_link");
    EXPECT_STREQ(p->refusalName(EPON_CMD_LLID, 3), "selector");
    EXPECT_STREQ(p->refusalName(EPON_CMD_LLID, 9), "selector");
    EXPECT_EQ(p->refusalCode(EPON_CMD_FEC, "selector"), 3);     // from every command's
    EXPECT_EQ(p->refusalCode(EPON_CMD_LLID, "selector"), 9);    // its own first
    EXPECT_EQ(p->refusalCode(EPON_CMD_FEC, "no_such_link"), 3);
    EXPECT_EQ(p->refusalCode(EPON_CMD_LLID, "no_such_link"), 0);
}

TEST(Parse, EscapesAreDecodedInKeysAndStrings)
{
    auto p = fresh();
    Error error;
    ASSERT_TRUE(profile::parse(R"({"form\u0061t": "tarvish-profile", "version": 1, "name": "a\u002Db",
        "description": "caf\u00e9 \ud83d\ude00 \"quoted\" \/ \\ done \u00e9t\u00e9"})",
                               *p, error))
        << error.c_str();
    EXPECT_EQ(p->name.view(), "a-b");
}

TEST(Parse, AFailedParseLeavesNoHalfReadProfile)
{
    auto p = fresh();
    Error error;
    ASSERT_TRUE(profile::load(TARVISH_SIM_PROFILE, *p, error)) << error.c_str();
    EXPECT_FALSE(profile::parse(head + R"(, "mpcp_status": {"0": "up", "1": "up"}})", *p, error));
    EXPECT_TRUE(p->name.empty());
    EXPECT_EQ(p->statsKind(EPON_STATS_PON), nullptr);
    EXPECT_EQ(p->mpcpCount, 0);
    EXPECT_EQ(p->mpcpName(0), nullptr);
    EXPECT_EQ(p->refusalCount, 0);
    EXPECT_EQ(p->capacities.links, 0);
}

// --- Refused profiles ----------------------------------------------------------

const std::string base = R"({
  "format": "tarvish-profile",
  "version": 1,
  "name": "base",
  "description": "a valid profile that each row breaks",
  "statistics": {
    "pon": {
      "entry_size": 12,
      "entry": [
        {"at": 0, "width": 4, "role": "counter"},
        {"at": 4, "width": 4, "role": "high"},
        {"at": 8, "width": 4, "role": "low"}
      ],
      "counters": [
        {"number": 0, "name": "rx_frames"},
        {"number": 1, "name": "rx_bytes", "step": 5}
      ]
    }
  },
  "mpcp_status": {"0": "down", "1": "up"},
  "refusals": {"any": {"2": "operation"}, "EPON_CMD_FEC": {"3": "selector"}},
  "capacities": {
    "links": 8,
    "registers": {"first": 4096, "end": 8192, "step": 4},
    "ctc_statistics": {"first_id": 0, "last_id": 255}
  },
  "simulation": {"ctc_statistics_step": 16}
})";

TEST(Parse, TheBaseOfTheRefusedOnesIsValid)
{
    auto p = fresh();
    Error error;
    ASSERT_TRUE(profile::parse(base, *p, error)) << error.c_str();
    EXPECT_EQ(p->statsKind(EPON_STATS_PON)->counter(1)->step, 5u);
}

// `from` replaced by `to` in the base, once; or `to` as the whole text where `from` is empty.
struct Refused {
    const char *what;
    std::string from, to;
    std::string where; // the line's start: the key path, or the line and column
    std::string fault; // a fragment of the rest
};

std::string text(const Refused &r)
{
    if (r.from.empty())
        return r.to;
    std::string t = base;
    const std::size_t at = t.find(r.from);
    if (at == std::string::npos)
        ADD_FAILURE() << r.what << ": not in the base: " << r.from;
    else
        t.replace(at, r.from.size(), r.to);
    return t;
}

std::string counters(unsigned n)
{
    std::string list;
    for (unsigned i = 0; i < n; ++i)
        list += (i ? ", " : "") + std::string(R"({"name": "c)") + std::to_string(i) + "\"}";
    return list;
}

std::string refusalCodes(unsigned commands)
{
    std::string list;
    const char *names[] = {"EPON_CMD_FEC", "EPON_CMD_LLID", "EPON_CMD_PID"};
    for (unsigned c = 0; c < commands; ++c) {
        list += std::string(c ? ", " : "") + "\"" + names[c] + "\": {";
        for (unsigned code = 1; code <= 255; ++code)
            list += (code > 1 ? ", \"" : "\"") + std::to_string(code) + "\": \"r" + std::to_string(code) + "\"";
        list += "}";
    }
    return list;
}

const std::string entry12 = R"("entry": [
        {"at": 0, "width": 4, "role": "counter"},
        {"at": 4, "width": 4, "role": "high"},
        {"at": 8, "width": 4, "role": "low"}
      ])";
const std::string high = R"({"at": 4, "width": 4, "role": "high"})";
const std::string low = R"({"at": 8, "width": 4, "role": "low"})";

// A profile with this pon entry and these counters.
std::string pon(const std::string &entry, const std::string &counters)
{
    return head + R"(, "statistics": {"pon": {"entry_size": 4, "entry": [)" + entry + R"(], "counters": [)" +
           counters + "]}}}";
}
const std::string value4 = R"({"at": 0, "width": 4, "role": "value"})";

const Refused refused[] = {
    // JSON itself, by line and column
    {"a text over the limit", "", std::string(profile::fileMax + 1, ' '), "larger than 262144 bytes", ""},
    {"empty text", "", "", "line 1, column 1: ", "expected a value, found the end of the text"},
    {"byte-order mark", "", "\xef\xbb\xbf{}", "line 1, column 1: ", "a byte-order mark"},
    {"bytes after the document", "", R"({"format": "tarvish-profile"} x)", "line 1, column 31: ",
     "bytes after the document"},
    {"a second document", "", "{}\n{}", "line 2, column 1: ", "bytes after the document"},
    {"trailing comma", "", R"({"a": 1,})", "line 1, column 9: ", "expected a key, found \"}\""},
    {"missing comma", "\"version\": 1,", "\"version\": 1", "line 4, column 3: ", "expected ',' or '}', found \"\\\"\""},
    {"bare word", "", "{\n  \"name\": base\n}", "line 2, column 11: ", "expected a value, found \"b\""},
    {"single quotes", "", "{'a': 1}", "line 1, column 2: ", "expected a key, found \"'\""},
    {"unclosed object", "", R"({"a": [1, 2])", "line 1, column 13: ", "expected ',' or '}', found the end"},
    {"unclosed string", "", R"({"a": "b)", "line 1, column 7: ", "a string without its closing quote"},
    {"raw control byte in a string", "", "{\"a\": \"b\tc\"}", "line 1, column 9: ", "a control byte in a string"},
    {"invalid escape", "", R"({"a": "\q"})", "line 1, column 8: ", "an invalid escape"},
    {"short unicode escape", "", R"({"a": "\u12"})", "line 1, column 8: ", "an invalid escape"},
    {"lone high surrogate", "", R"({"a": "\ud800x"})", "line 1, column 8: ", "a high surrogate without its low one"},
    {"lone low surrogate", "", R"({"a": "\udc00"})", "line 1, column 8: ", "a lone low surrogate"},
    {"invalid UTF-8", "", "{\"a\": \"\xff\"}", "line 1, column 8: ", "not UTF-8"},
    {"overlong UTF-8", "", "{\"a\": \"\xc0\xaf\"}", "line 1, column 8: ", "not UTF-8"},
    {"UTF-8 surrogate", "", "{\"a\": \"\xed\xa0\x80\"}", "line 1, column 8: ", "not UTF-8"},
    {"NUL byte outside a string", "", std::string("{\0}", 3), "line 1, column 2: ", "expected a key, found \"\\x00\""},
    {"leading zero", "", R"({"a": 012})", "line 1, column 7: ", "a leading zero"},
    {"fraction without digits", "", R"({"a": 1.})", "line 1, column 7: ", "an invalid number"},
    {"exponent without digits", "", R"({"a": 1e})", "line 1, column 7: ", "an invalid number"},
    {"plus sign", "", R"({"a": +1})", "line 1, column 7: ", "expected a value, found \"+\""},
    {"comment", "", "{} // none", "line 1, column 4: ", "bytes after the document"},
    {"too deep", "", std::string(17, '[') + std::string(17, ']'), "line 1, column 17: ", "nested deeper than 16"},
    {"misspelt literal", "", R"({"a": tru})", "line 1, column 7: ", "expected a value, found \"t\""},

    // the top level
    {"not an object", "", "[]", "document: ", "an object expected, found an array"},
    {"another format", "\"format\": \"tarvish-profile\"", "\"format\": \"tarvish-sim-state\"", "format: ",
     "\"tarvish-sim-state\" is not \"tarvish-profile\""},
    {"no format", "\"format\": \"tarvish-profile\",", "", "format: ", "missing"},
    {"another version", "\"version\": 1", "\"version\": 2", "version: ", "2 is not version 1"},
    {"version as a string", "\"version\": 1", "\"version\": \"1\"", "version: ", "a number expected, found a string"},
    {"version as a fraction", "\"version\": 1", "\"version\": 1.0", "version: ", "1.0 is not an integer"},
    {"no version", "\"version\": 1,", "", "version: ", "missing"},
    {"no name", "\"name\": \"base\",", "", "name: ", "missing"},
    {"name with a space", "\"name\": \"base\"", "\"name\": \"two words\"", "name: ", "\"two words\" is not a name"},
    {"empty name", "\"name\": \"base\"", "\"name\": \"\"", "name: ", "\"\" is not a name"},
    {"name of 32 bytes", "\"name\": \"base\"", "\"name\": \"" + std::string(32, 'n') + "\"", "name: ",
     "is not a name"},
    {"name as a number", "\"name\": \"base\"", "\"name\": 5", "name: ", "a string expected, found a number"},
    {"description with a control character", "a valid profile", "a\\u0007valid profile", "description: ",
     "not printable text"},
    {"description with DEL", "a valid profile", "a\x7fvalid profile", "description: ", "not printable text"},
    {"description as null", "\"a valid profile that each row breaks\"", "null", "description: ",
     "a string expected, found null"},
    {"name twice", "\"name\": \"base\",", "\"name\": \"base\", \"name\": \"again\",", "name: ",
     "the key is given twice"},
    {"name twice, once escaped", "\"name\": \"base\",", "\"name\": \"base\", \"n\\u0061me\": \"again\",", "name: ",
     "the key is given twice"},
    {"unknown key at the top", "\"name\": \"base\",", "\"name\": \"base\", \"nmae\": 1,", "nmae: ", "unknown key"},
    {"unknown key, quoted safely", "\"name\": \"base\",", "\"name\": \"base\", \"\\u001b[2J\\u009b\": 1,",
     "\\x1b[2J\\xc2\\x9b: ", "unknown key"},
    {"unknown key, cut", "\"name\": \"base\",", "\"name\": \"base\", \"" + std::string(100, 'k') + "\": 1,",
     std::string(64, 'k') + "...: ", "unknown key"},

    // statistics
    {"statistics as an array", "\"statistics\": {\n    \"pon\": {", "\"statistics\": [], \"x\": {\n    \"pon\": {",
     "statistics: ", "an object expected, found an array"},
    {"unknown kind", "\"pon\": {", "\"wan\": {", "statistics.wan: ", "unknown key"},
    {"unknown key in a kind", "\"entry_size\": 12", "\"entry_sise\": 12", "statistics.pon.entry_sise: ",
     "unknown key"},
    {"unknown key in a field", "{\"at\": 0, \"width\": 4, \"role\": \"counter\"}",
     "{\"at\": 0, \"width\": 4, \"role\": \"counter\", \"signed\": true}", "statistics.pon.entry.0.signed: ",
     "unknown key"},
    {"unknown key in a counter", "\"step\": 5", "\"stepp\": 5", "statistics.pon.counters.1.stepp: ",
     "unknown key"},
    {"entry size twice", "\"entry_size\": 12,", "\"entry_size\": 12, \"entry_size\": 12,",
     "statistics.pon.entry_size: ", "the key is given twice"},
    {"no entry size", "\"entry_size\": 12,", "", "statistics.pon.entry_size: ", "missing"},
    {"no counters", ",\n      \"counters\": [\n        {\"number\": 0, \"name\": \"rx_frames\"},\n        "
                    "{\"number\": 1, \"name\": \"rx_bytes\", \"step\": 5}\n      ]",
     "", "statistics.pon.counters: ", "missing"},
    {"entry size as a fraction", "\"entry_size\": 12", "\"entry_size\": 12.0", "statistics.pon.entry_size: ",
     "12.0 is not an integer"},
    {"entry size with an exponent", "\"entry_size\": 12", "\"entry_size\": 12e0", "statistics.pon.entry_size: ",
     "12e0 is not an integer"},
    {"entry size 0", "\"entry_size\": 12", "\"entry_size\": 0", "statistics.pon.entry_size: ",
     "0 is out of range 1..1024"},
    {"entry size 1025", "\"entry_size\": 12", "\"entry_size\": 1025", "statistics.pon.entry_size: ",
     "1025 is out of range 1..1024"},
    {"entry size negative", "\"entry_size\": 12", "\"entry_size\": -12", "statistics.pon.entry_size: ",
     "-12 is out of range"},
    {"entry size beyond 64 bits", "\"entry_size\": 12", "\"entry_size\": 18446744073709551628",
     "statistics.pon.entry_size: ", "18446744073709551628 is out of range"},
    {"entry as an object", entry12, "\"entry\": {}", "statistics.pon.entry: ", "an array expected, found an object"},
    {"no fields", entry12, "\"entry\": []", "statistics.pon.entry: ", "no fields"},
    {"five fields", entry12,
     "\"entry\": [{\"at\": 0, \"width\": 1, \"role\": \"counter\"}, {\"at\": 1, \"width\": 1, \"role\": \"high\"}, "
     "{\"at\": 2, \"width\": 1, \"role\": \"low\"}, {\"at\": 3, \"width\": 1, \"role\": \"value\"}, "
     "{\"at\": 4, \"width\": 1, \"role\": \"counter\"}]",
     "statistics.pon.entry: ", "more than 4 fields"},
    {"field without its role", ", \"role\": \"low\"}", "}", "statistics.pon.entry.2.role: ", "missing"},
    {"width 3", "{\"at\": 8, \"width\": 4", "{\"at\": 8, \"width\": 3", "statistics.pon.entry.2.width: ",
     "3 is not 1, 2 or 4"},
    {"width 8", "{\"at\": 8, \"width\": 4", "{\"at\": 8, \"width\": 8", "statistics.pon.entry.2.width: ",
     "8 is not 1, 2 or 4"},
    {"offset 1024", "{\"at\": 8,", "{\"at\": 1024,", "statistics.pon.entry.2.at: ", "1024 is out of range 0..1023"},
    {"unknown role", "\"role\": \"high\"", "\"role\": \"middle\"", "statistics.pon.entry.1.role: ",
     "\"middle\" is not counter, value, high or low"},
    {"a role given twice", "\"role\": \"low\"", "\"role\": \"high\"", "statistics.pon.entry.2.role: ",
     "\"high\" is given twice"},
    {"a field past the entry", "\"entry_size\": 12", "\"entry_size\": 10", "statistics.pon.entry.2.at: ",
     "8 + 4 is past the entry's 10 bytes"},
    {"a field one byte past the entry", "\"entry_size\": 12", "\"entry_size\": 11", "statistics.pon.entry.2.at: ",
     "8 + 4 is past the entry's 11 bytes"},
    {"a field past the entry, given after it", "{\"at\": 4, \"width\": 4, \"role\": \"high\"}",
     "{\"width\": 4, \"role\": \"high\", \"at\": 10}", "statistics.pon.entry.1.at: ",
     "10 + 4 is past the entry's 12 bytes"},
    {"overlapping fields", high, "{\"at\": 2, \"width\": 4, \"role\": \"high\"}", "statistics.pon.entry.1: ",
     "bytes 2..5 overlap entry.0's bytes 0..3"},
    {"a field inside another", low, "{\"at\": 5, \"width\": 2, \"role\": \"low\"}", "statistics.pon.entry.2: ",
     "bytes 5..6 overlap entry.1's bytes 4..7"},
    {"a counter field alone", entry12, "\"entry\": [{\"at\": 0, \"width\": 4, \"role\": \"counter\"}]",
     "statistics.pon.entry: ", "neither a value field nor high and low"},
    {"value with high and low", "\"role\": \"counter\"", "\"role\": \"value\"", "statistics.pon.entry: ",
     "a value field together with high or low"},
    {"high without low", ",\n        " + low, "", "statistics.pon.entry: ", "high without low"},
    {"low without high", high + ",\n        ", "", "statistics.pon.entry: ", "low without high"},
    {"counters as an object", "\"counters\": [", "\"counters\": {}, \"x\": [", "statistics.pon.counters: ",
     "an array expected, found an object"},
    {"a counter name twice", "\"name\": \"rx_bytes\"", "\"name\": \"rx_frames\"", "statistics.pon.counters.1.name: ",
     "\"rx_frames\" is given twice"},
    {"a counter number twice", "{\"number\": 1,", "{\"number\": 0,", "statistics.pon.counters.1.number: ",
     "0 is given twice"},
    {"a counter without its name", "{\"number\": 0, \"name\": \"rx_frames\"}", "{\"number\": 0}",
     "statistics.pon.counters.0.name: ", "missing"},
    {"a counter name that is not a name", "\"name\": \"rx_bytes\"", "\"name\": \"rx bytes\"",
     "statistics.pon.counters.1.name: ", "\"rx bytes\" is not a name"},
    {"a counter number beyond 32 bits", "{\"number\": 1,", "{\"number\": 4294967296,",
     "statistics.pon.counters.1.number: ", "4294967296 is out of range 0..4294967295"},
    {"a step beyond 64 bits", "\"step\": 5", "\"step\": 18446744073709551616", "statistics.pon.counters.1.step: ",
     "is out of range 0..18446744073709551615"},
    {"a number not its position without a counter field", entry12 + ",\n      \"counters\": [\n        {\"number\": 0",
     "\"entry\": [" + high + ", " + low + "], \"counters\": [{\"number\": 5",
     "statistics.pon.counters.0.number: ", "5 is not the counter's position 0, and the entry has no counter field"},
    {"a defaulted number twice", "", pon(value4, R"({"number": 1, "name": "a"}, {"name": "b"})"),
     "statistics.pon.counters.1.number: ", "1 is given twice"},
    {"a number too wide for a one-byte field", "",
     pon(R"({"at": 0, "width": 1, "role": "counter"}, {"at": 2, "width": 2, "role": "value"})",
         R"({"number": 255, "name": "a"}, {"number": 256, "name": "b"})"),
     "statistics.pon.counters.1.number: ", "256 does not fit the counter field's 1 byte"},
    {"a number too wide for a two-byte field", "",
     pon(R"({"at": 0, "width": 2, "role": "counter"}, {"at": 2, "width": 2, "role": "value"})",
         R"({"number": 65535, "name": "a"}, {"number": 65536, "name": "b"})"),
     "statistics.pon.counters.1.number: ", "65536 does not fit the counter field's 2 bytes"},
    {"100 counters", "", pon(value4, counters(100)), "statistics.pon.counters: ", "more than 99 counters"},

    // status values
    {"status as an array", "\"mpcp_status\": {\"0\": \"down\", \"1\": \"up\"}", "\"mpcp_status\": []",
     "mpcp_status: ", "an object expected, found an array"},
    {"status key with a leading zero", "\"1\": \"up\"", "\"01\": \"up\"", "mpcp_status.01: ",
     "not a status value 0..255"},
    {"status key 256", "\"1\": \"up\"", "\"256\": \"up\"", "mpcp_status.256: ", "not a status value 0..255"},
    {"status key not a number", "\"1\": \"up\"", "\"one\": \"up\"", "mpcp_status.one: ", "not a status value"},
    {"status key twice", "\"1\": \"up\"", "\"1\": \"up\", \"1\": \"on\"", "mpcp_status.1: ",
     "the key is given twice"},
    {"status name twice", "\"1\": \"up\"", "\"1\": \"down\"", "mpcp_status.1: ", "\"down\" is given twice"},
    {"status name not a name", "\"1\": \"up\"", "\"1\": \"up!\"", "mpcp_status.1: ", "\"up!\" is not a name"},

    // refusals
    {"unknown command", "\"EPON_CMD_FEC\"", "\"EPON_CMD_FOO\"", "refusals.EPON_CMD_FOO: ", "no such command"},
    {"command name in lower case", "\"EPON_CMD_FEC\"", "\"epon_cmd_fec\"", "refusals.epon_cmd_fec: ",
     "no such command"},
    {"a command twice", "\"EPON_CMD_FEC\": {\"3\": \"selector\"}",
     "\"EPON_CMD_FEC\": {\"3\": \"selector\"}, \"EPON_CMD_FEC\": {\"4\": \"count\"}", "refusals.EPON_CMD_FEC: ",
     "the key is given twice"},
    {"any twice", "\"any\": {\"2\": \"operation\"}", "\"any\": {\"2\": \"operation\"}, \"any\": {}",
     "refusals.any: ", "the key is given twice"},
    {"refusal code 0", "\"3\": \"selector\"", "\"0\": \"selector\"", "refusals.EPON_CMD_FEC.0: ",
     "not a refusal code 1..255"},
    {"refusal code 256", "\"3\": \"selector\"", "\"256\": \"selector\"", "refusals.EPON_CMD_FEC.256: ",
     "not a refusal code 1..255"},
    {"a refusal code twice", "\"3\": \"selector\"", "\"3\": \"selector\", \"3\": \"link\"",
     "refusals.EPON_CMD_FEC.3: ", "the key is given twice"},
    {"a refusal name twice in one command", "\"3\": \"selector\"", "\"3\": \"selector\", \"4\": \"selector\"",
     "refusals.EPON_CMD_FEC.4: ", "\"selector\" is given twice"},
    {"refusals of a command as an array", "{\"3\": \"selector\"}", "[3]", "refusals.EPON_CMD_FEC: ",
     "an object expected, found an array"},
    {"more than 512 refusal codes", "", head + ", \"refusals\": {" + refusalCodes(3) + "}}",
     "refusals.EPON_CMD_PID.3: ", "more than 512 refusal codes"},

    // capacities and simulation
    {"unknown capacity", "\"links\": 8", "\"linkz\": 8", "capacities.linkz: ", "unknown key"},
    {"links as a string", "\"links\": 8", "\"links\": \"8\"", "capacities.links: ",
     "a number expected, found a string"},
    {"links 0", "\"links\": 8", "\"links\": 0", "capacities.links: ", "0 is out of range 1..255"},
    {"links 256", "\"links\": 8", "\"links\": 256", "capacities.links: ", "256 is out of range 1..255"},
    {"shapers 256", "\"links\": 8", "\"shapers\": 256", "capacities.shapers: ", "256 is out of range 1..255"},
    {"burst capacities 9", "\"links\": 8", "\"burst_capacities\": 9", "capacities.burst_capacities: ",
     "9 is out of range 1..8"},
    {"queue table 4097", "\"links\": 8", "\"queue_table\": 4097", "capacities.queue_table: ",
     "4097 is out of range 1..4096"},
    {"unknown key in registers", "\"end\": 8192", "\"last\": 8192", "capacities.registers.last: ", "unknown key"},
    {"registers without a step", ", \"step\": 4}", "}", "capacities.registers.step: ", "missing"},
    {"registers ending at their first", "\"end\": 8192", "\"end\": 4096", "capacities.registers.end: ",
     "4096 is not above first 4096"},
    {"register step 2", "\"step\": 4", "\"step\": 2", "capacities.registers.step: ", "2 is not a power of two"},
    {"register step 12", "\"step\": 4", "\"step\": 12", "capacities.registers.step: ", "12 is not a power of two"},
    {"first register off its step", "\"first\": 4096", "\"first\": 4098", "capacities.registers.first: ",
     "4098 is not a multiple of step 4"},
    {"register span off its step", "\"end\": 8192", "\"end\": 8194", "capacities.registers.end: ",
     "8194 - 4096 is not a multiple of step 4"},
    {"unknown key in CTC statistics", "\"first_id\": 0", "\"first\": 0", "capacities.ctc_statistics.first: ",
     "unknown key"},
    {"CTC ids the wrong way round", "\"first_id\": 0, \"last_id\": 255", "\"first_id\": 9, \"last_id\": 8",
     "capacities.ctc_statistics.last_id: ", "8 is below first_id 9"},
    {"CTC id 256", "\"last_id\": 255", "\"last_id\": 256", "capacities.ctc_statistics.last_id: ",
     "256 is out of range 0..255"},
    {"unknown key in simulation", "\"ctc_statistics_step\"", "\"step\"", "simulation.step: ", "unknown key"},
    {"simulation as a number", "{\"ctc_statistics_step\": 16}", "16", "simulation: ",
     "an object expected, found a number"},
};

TEST(Parse, EachFaultIsRefusedWithItsKeyPath)
{
    auto p = fresh();
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.what);
        Error error;
        EXPECT_FALSE(profile::parse(text(r), *p, error));
        const std::string line = error.c_str();
        EXPECT_EQ(line.substr(0, r.where.size()), r.where) << line;
        EXPECT_NE(line.find(r.fault, r.where.size()), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

// The cases the Python package's reader is held to as well (tests/profile/cases/cases.txt).
TEST(Load, EachSharedCaseIsAcceptedOrRefusedWithItsKeyPath)
{
    const std::string dir = TARVISH_PROFILE_CASES;
    std::ifstream list(dir + "/cases.txt");
    ASSERT_TRUE(list) << dir << "/cases.txt";
    unsigned listed = 0;
    auto p = fresh();
    for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string file, path;
        if (line.empty() || line[0] == '#' || !(words >> file >> path))
            continue;
        SCOPED_TRACE(file);
        ++listed;
        Error error;
        const bool loaded = profile::load((dir + "/" + file).c_str(), *p, error);
        if (path == "-") {
            EXPECT_TRUE(loaded) << error.c_str();
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(std::string(error.c_str()).substr(0, path.size() + 2), path + ": ") << error.c_str();
        }
    }
    // That every profile of the folder is listed, python/tests/test_profile.py checks.
    EXPECT_GT(listed, 0u);
}

// --- Entries ---------------------------------------------------------------------

// One kind's layout from a profile's text.
std::unique_ptr<Profile> layout(const std::string &entry, std::size_t size, const std::string &counters)
{
    auto p = fresh();
    Error error;
    EXPECT_TRUE(profile::parse(head + R"(, "statistics": {"pon": {"entry_size": )" + std::to_string(size) +
                                   R"(, "entry": [)" + entry + R"(], "counters": [)" + counters + "]}}}",
                               *p, error))
        << error.c_str();
    return p;
}

TEST(Entry, PositionalHighAndLowWords)
{
    auto p = layout(R"({"at": 0, "width": 4, "role": "high"}, {"at": 4, "width": 4, "role": "low"})", 8,
                    R"({"name": "a"}, {"name": "b"}, {"name": "c"})");
    const profile::Stats &s = p->stats[0];
    std::uint8_t e[8];
    s.encode(e, 2, 0x0102030405060708);
    EXPECT_EQ(get32(e), 0x01020304u);
    EXPECT_EQ(get32(e + 4), 0x05060708u);
    if constexpr (std::endian::native == std::endian::big) {
        const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(std::memcmp(e, bytes, sizeof e), 0);
    }
    // No counter field: the number is the entry's position.
    std::uint32_t number = 0;
    std::uint64_t value = 0;
    s.decode(e, 2, number, value);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(value, 0x0102030405060708u);
    s.decode(e, 0, number, value);
    EXPECT_EQ(number, 0u);
}

TEST(Entry, TwoByteValueAfterAOneByteCounterTruncatesAndZeroesThePadding)
{
    auto p = layout(R"({"at": 2, "width": 2, "role": "value"}, {"at": 0, "width": 1, "role": "counter"})", 5,
                    R"({"number": 7, "name": "a"}, {"number": 255, "name": "b"})");
    const profile::Stats &s = p->stats[0];
    std::uint8_t e[5];
    std::memset(e, 0xaa, sizeof e);
    s.encode(e, 7, 0x12345);
    EXPECT_EQ(e[0], 7);
    EXPECT_EQ(e[1], 0);
    EXPECT_EQ(get16(e + 2), 0x2345);
    EXPECT_EQ(e[4], 0);
    if constexpr (std::endian::native == std::endian::big) {
        const std::uint8_t bytes[] = {7, 0, 0x23, 0x45, 0};
        EXPECT_EQ(std::memcmp(e, bytes, sizeof e), 0);
    }
    std::uint32_t number = 0;
    std::uint64_t value = 0;
    s.decode(e, 9, number, value);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(value, 0x2345u);
    e[2] = e[3] = 0xff; // zero-extended
    s.decode(e, 9, number, value);
    EXPECT_EQ(value, 0xffffu);
}

TEST(Entry, TheSimulatorsTwelveBytesAtAnOddAddress)
{
    auto p = fresh();
    Error error;
    ASSERT_TRUE(profile::load(TARVISH_SIM_PROFILE, *p, error)) << error.c_str();
    const profile::Stats &s = *p->statsKind(EPON_STATS_PON);
    std::uint8_t buffer[2 * 12 + 1];
    std::uint8_t *e = buffer + 1; // unaligned: byte copies only
    s.encode(e, 7, 0x1122334455667788);
    s.encode(e + 12, 0xfffffffe, ~std::uint64_t{0});
    EXPECT_EQ(get32(e), 7u);
    EXPECT_EQ(get32(e + 4), 0x11223344u);
    EXPECT_EQ(get32(e + 8), 0x55667788u);
    if constexpr (std::endian::native == std::endian::big) {
        const std::uint8_t bytes[] = {0, 0, 0, 7, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        EXPECT_EQ(std::memcmp(e, bytes, 12), 0);
    }
    std::uint32_t number = 0;
    std::uint64_t value = 0;
    s.decode(e, 0, number, value);
    EXPECT_EQ(number, 7u); // from the entry, not its position
    EXPECT_EQ(value, 0x1122334455667788u);
    s.decode(e + 12, 1, number, value);
    EXPECT_EQ(number, 0xfffffffeu);
    EXPECT_EQ(value, ~std::uint64_t{0});
}

// --- Files -----------------------------------------------------------------------

// The 32-bit long division: each boundary of its 16-bit digits and of the
// 32-bit tail, and values spread over the whole range.
TEST(Decimal, AgreesWithTheStandardLibrary)
{
    std::vector<std::uint64_t> values = {0, 9, 10, 65535, 65536, 4294967295u, 4294967296u, 4294967300u,
                                         9999999999u, 281474976710655u, 281474976710656u,
                                         9999999999999999999u, 10000000000000000000u, 0xffff0000ffff0000u,
                                         0x0000ffff0000ffffu, UINT64_MAX - 1, UINT64_MAX};
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (int i = 0; i < 1000; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        values.push_back(x >> (i % 64));
    }
    for (const std::uint64_t v : values) {
        char digits[profile::decimalMax];
        char *first = profile::decimal(digits + sizeof digits, v);
        EXPECT_EQ(std::string(first, digits + sizeof digits), std::to_string(v));
    }
}

TEST(Load, AMissingFileTellsWhy)
{
    auto p = fresh();
    Error error;
    const std::string path = tmp + "/missing.json";
    EXPECT_FALSE(profile::load(path.c_str(), *p, error));
    EXPECT_EQ(std::string(error.c_str()), path + ": cannot read: " + std::strerror(ENOENT));
}

TEST(Load, ADirectoryOrAFifoIsNotARegularFile)
{
    auto p = fresh();
    Error error;
    EXPECT_FALSE(profile::load(tmp.c_str(), *p, error));
    EXPECT_EQ(std::string(error.c_str()), tmp + ": not a regular file");

    // Refused at once: waiting for a writer would hang the caller.
    const std::string fifo = tmp + "/fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    EXPECT_FALSE(profile::load(fifo.c_str(), *p, error));
    EXPECT_EQ(std::string(error.c_str()), fifo + ": not a regular file");
    unlink(fifo.c_str());
}

TEST(Load, AFileOverTheLimitIsRefusedAndOneAtItReads)
{
    auto p = fresh();
    Error error;
    // Sparse: the size alone refuses it.
    const std::string big = tmp + "/big.json";
    writeFile(big, "");
    ASSERT_EQ(truncate(big.c_str(), 1 << 30), 0);
    EXPECT_FALSE(profile::load(big.c_str(), *p, error));
    EXPECT_EQ(std::string(error.c_str()), big + ": larger than 262144 bytes");

    std::string text = head + "}";
    text.resize(profile::fileMax, ' ');
    const std::string full = tmp + "/full.json";
    writeFile(full, text);
    EXPECT_TRUE(profile::load(full.c_str(), *p, error)) << error.c_str();
    writeFile(full, text + "\n");
    EXPECT_FALSE(profile::load(full.c_str(), *p, error));
    EXPECT_EQ(std::string(error.c_str()), full + ": larger than 262144 bytes");
}

TEST(Load, ALinkTheUserNamesIsFollowed)
{
    auto p = fresh();
    Error error;
    const std::string link = tmp + "/link.json";
    unlink(link.c_str());
    ASSERT_EQ(symlink(TARVISH_SIM_PROFILE, link.c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(profile::load(link.c_str(), *p, error)) << error.c_str();
    EXPECT_EQ(p->name.view(), "tarvish-sim");
}

TEST(Load, AFaultInTheTextNamesTheKeyPathAlone)
{
    auto p = fresh();
    Error error;
    const std::string path = tmp + "/other.json";
    writeFile(path, R"({"format": "tarvish-sim-state", "version": 1})");
    EXPECT_FALSE(profile::load(path.c_str(), *p, error));
    EXPECT_STREQ(error.c_str(), R"(format: "tarvish-sim-state" is not "tarvish-profile")");
}

TEST(Load, AControlByteInThePathIsShownEscaped)
{
    auto p = fresh();
    Error error;
    const std::string path = tmp + "/\x1b[2J.json";
    EXPECT_FALSE(profile::load(path.c_str(), *p, error));
    EXPECT_EQ(std::string(error.c_str()), tmp + "/\\x1b[2J.json: cannot read: " + std::strerror(ENOENT));
}

TEST(Choose, TheInstalledDefaultIsUnderSysconfdir)
{
    EXPECT_STREQ(profile::installedDefault(), TARVISH_EXPECTED_DEFAULT);
    const std::string path = profile::installedDefault();
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(path.ends_with("/tarvish/profile.json")) << path;
}

} // namespace
