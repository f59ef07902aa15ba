// The trace's lines as it renders them. Every line is made in a buffer of
// lineMax bytes and written in one piece, so the longest line any command
// can make must fit: each command's, in each shape and operation, with every
// field at its widest, every entry its buffer holds and every name as long
// as a profile allows, is rendered here whole and, in JSON, parses.
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange.hpp"
#include "line.hpp"
#include "profile.hpp"

namespace {

using protocol::Field;
using protocol::Format;

// A name as long as the profile's names may be.
const std::string longestName(profile::nameSize - 1, 'n');

// The errno whose NAME(number) is the longest libc has.
int longestErrno()
{
    int longest = 1;
    std::size_t size = 0;
    for (int e = 1; e < 4096; ++e) {
        const char *name = strerrorname_np(e);
        const std::size_t n = (name ? std::strlen(name) : 0) + std::to_string(e).size();
        if (n > size) {
            size = n;
            longest = e;
        }
    }
    return longest;
}

// Every byte 0xff, and signed fields at their minimum, which prints longest.
void widest(std::uint8_t *bytes, std::size_t n, std::span<const Field> fields)
{
    std::memset(bytes, 0xff, n);
    for (const Field &f : fields)
        if (f.format == Format::Signed)
            protocol::putField(bytes, f, std::uint32_t{1} << (8 * f.width - 1));
}

trace::Facts worst(const protocol::Command &c, const protocol::Layout &l, std::uint8_t op)
{
    trace::Facts f;
    f.time = {std::numeric_limits<std::time_t>::max(), 999999999};
    f.pid = std::numeric_limits<long>::min();
    f.fd = INT_MIN;
    f.code = c.code;
    f.command = &c;
    f.recordReadable = true;
    f.layout = &l;
    widest(f.request, sizeof f.request, l.fields);
    f.request[1] = f.op = op;
    widest(f.answer, sizeof f.answer, l.fields);
    f.answered = true;
    // More than one exchange can tell at once: an upper bound.
    f.ret = INT_MIN;
    f.error = longestErrno();
    f.resultKnown = true;
    f.result = 255;
    f.resultName = longestName.c_str();
    if (!l.fields.empty()) {
        f.named = &l.fields.front();
        f.valueName = longestName.c_str();
    }
    if (!l.buffer)
        return f;
    f.address = std::numeric_limits<std::uintptr_t>::max();
    if (c.code == EPON_CMD_STATS) {
        f.content = trace::Content::Statistics;
        f.entries = trace::statisticsMax;
        for (trace::Statistic &s : f.statistics)
            s = {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                 longestName.c_str()};
        return f;
    }
    if (l.buffer->secret) {
        f.content = trace::Content::Secret;
        f.bytes = std::numeric_limits<std::size_t>::max();
        return f;
    }
    f.content = trace::Content::Entries;
    f.entries = f.entriesIn = f.entriesOut = l.buffer->count;
    for (const Field &field : l.buffer->entry)
        f.columns[f.columnCount++] = {&field, field.way == protocol::Way::Out};
    for (std::size_t i = 0; i < f.entries; ++i) {
        widest(f.table.in + i * l.buffer->entrySize, l.buffer->entrySize, l.buffer->entry);
        widest(f.table.out + i * l.buffer->entrySize, l.buffer->entrySize, l.buffer->entry);
    }
    return f;
}

TEST(Lines, EveryBufferTheTableLaysOutFitsTheFacts)
{
    for (const protocol::Command &c : protocol::commands())
        for (const protocol::Layout &l : c.layouts)
            if (l.buffer && !l.buffer->secret && c.code != EPON_CMD_STATS) {
                EXPECT_LE(l.buffer->count * l.buffer->entrySize, trace::bufferMax) << c.name;
                EXPECT_LE(l.buffer->entry.size(), trace::entryFieldsMax) << c.name;
            }
}

TEST(Lines, TheLongestLineOfEveryCommandFitsWhole)
{
    static char out[trace::lineMax];
    std::size_t longest = 0;
    for (const protocol::Command &c : protocol::commands())
        for (const protocol::Layout &l : c.layouts)
            for (const std::uint8_t op : {EPON_OP_SET, EPON_OP_GET}) {
                const trace::Facts f = worst(c, l, op);
                const std::string where = std::string(c.name) + " " + std::string(l.name) + " op " +
                                          std::to_string(op);
                using Render = std::size_t (*)(const trace::Facts &, char *);
                for (const Render render : {Render{trace::text}, Render{trace::json}}) {
                    const std::size_t n = render(f, out);
                    // A line cut short at the buffer's end would fill it.
                    ASSERT_LT(n, trace::lineMax - 1) << where;
                    ASSERT_EQ(out[n - 1], '\n') << where;
                    ASSERT_EQ(std::memchr(out, '\n', n), out + n - 1) << where;
                    longest = std::max(longest, n);
                }
                const auto j = nlohmann::json::parse(std::string(out, trace::json(f, out)), nullptr, false);
                ASSERT_TRUE(j.is_object()) << where << ": " << std::string(out, trace::json(f, out));
                if (f.content == trace::Content::Entries || f.content == trace::Content::Statistics) {
                    EXPECT_EQ(j["buffer"]["entries"].size(), f.entries) << where;
                }
            }
    std::printf("the longest line: %zu bytes of %zu\n", longest, trace::lineMax);
}

TEST(Lines, AnOpenWithEveryFlagFits)
{
    static char out[trace::lineMax];
    const trace::DeviceCall call = trace::opened(-1, -1, longestErrno());
    const auto j = nlohmann::json::parse(std::string(out, trace::json(call, out)), nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["call"], "open");
    // The access mode 3 has no name; each bit is told once, by name or in the rest.
    const std::string flags = j["flags"];
    EXPECT_EQ(flags.rfind("0x03|O_CREAT|O_EXCL|", 0), 0u) << flags;
    EXPECT_NE(flags.find("|O_CLOEXEC|"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("O_DSYNC"), std::string::npos) << "O_SYNC holds it: " << flags;
    EXPECT_EQ(flags.find("O_DIRECTORY"), std::string::npos) << "O_TMPFILE holds it: " << flags;
}

TEST(Lines, TheWidestLostLineFitsItsRoom)
{
    static char out[trace::lineMax];
    trace::DeviceCall call = trace::lost(static_cast<unsigned long>(-1));
    call.pid = std::numeric_limits<long>::min();
    const std::size_t text = trace::text(call, out);
    EXPECT_LT(text, trace::lostLineMax) << std::string(out, text);
    const std::string line(out, text);
    const std::string tail = " lost  lines=" + std::to_string(call.lines) + "\n";
    EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
    const std::size_t json = trace::json(call, out);
    EXPECT_LT(json, trace::lostLineMax) << std::string(out, json);
    const auto j = nlohmann::json::parse(std::string(out, json), nullptr, false);
    ASSERT_TRUE(j.is_object()) << std::string(out, json);
    EXPECT_EQ(j["call"], "lost");
    EXPECT_EQ(j["lines"].get<unsigned long>(), call.lines);
    EXPECT_EQ(j.size(), 4u) << j.dump();
}

// Text from the table, the profile or a path may hold what JSON or a terminal must not see raw.
TEST(Lines, QuotedAndPrintableTextEscapes)
{
    const struct {
        std::string_view in, quoted, printable;
    } cases[] = {
        {"plain", R"("plain")", "plain"},
        {"a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
        {"\x1b[31mred\n", R"("\u001b[31mred\u000a")", R"(\x1b[31mred\x0a)"},
        {"\x7f", "\"\x7f\"", R"(\x7f)"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        // A C1 control: valid JSON as it is, a terminal's escape on standard error.
        {"\xc2\x9b" "2J", "\"\xc2\x9b" "2J\"", R"(\xc2\x9b2J)"},
        // Broken UTF-8: one U+FFFD a broken sequence in JSON, each byte shown.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\"", R"(a\xffb)"},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", R"(\xed\xa0\x80)"},
        {"x\xe2\x82", "\"x\xef\xbf\xbd\"", R"(x\xe2\x82)"},
    };
    for (const auto &c : cases) {
        char out[64];
        trace::Line q(out, sizeof out);
        q.quoted(c.in);
        const std::string quoted(out, q.finish() - 1);
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
        trace::Line p(out, sizeof out);
        p.printable(c.in);
        EXPECT_EQ(std::string(out, p.finish() - 1), c.printable);
        EXPECT_TRUE(nlohmann::json::accept(c.quoted));
    }
}

} // namespace

// The date the trace works out for itself is the one libc's gmtime_r gives:
// around leap days, century years, the epoch and the 32-bit limit.
TEST(Lines, TheTimeIsTheUtcDateLibcGives)
{
    const std::int64_t times[] = {0, -1, 86399, 86400, 951782400 /* 2000-02-29 */, 951868799,
                                  4107542400 /* 2100-03-01 */, 4107455999, 2147483647, 2147483648,
                                  1798761599 /* 2026-12-31T23:59:59 */, 1798761600, 253402300799 /* 9999 */};
    for (const std::int64_t wide : times) {
        const auto t = static_cast<std::time_t>(wide);
        if (t != wide)
            continue; // beyond a 32-bit time_t

        std::tm utc{};
        ASSERT_NE(gmtime_r(&t, &utc), nullptr);
        char want[64];
        std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d.123456Z", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        char got[64];
        trace::Line line(got, sizeof got);
        trace::putTime(line, std::timespec{t, 123456789});
        EXPECT_EQ(std::string(got, line.finish() - 1), want) << t;
    }
}

// strace -T's form: seconds with six decimals, the nanoseconds below a microsecond dropped.
TEST(Lines, DurationsAreSecondsWithSixDecimals)
{
    const struct {
        std::uint64_t ns;
        const char *text;
    } cases[] = {{0, "0.000000"}, {999, "0.000000"}, {12345, "0.000012"}, {1000000000, "1.000000"},
                 {123456789012, "123.456789"}};
    for (const auto &c : cases) {
        char got[32];
        trace::Line line(got, sizeof got);
        line.seconds(c.ns);
        EXPECT_EQ(std::string(got, line.finish() - 1), c.text) << c.ns;
    }
}

// Numbers as printf gives them, at every change in the count of digits and
// across 32 bits, written in place or, near the line's end, cut with the
// line marked full.
TEST(Lines, NumbersAreTheirDecimalDigits)
{
    const std::uint64_t values[] = {0, 9, 10, 99, 100, 999999999, 1000000000, 4294967295u, 4294967296u,
                                    9999999999u, std::numeric_limits<std::uint64_t>::max()};
    for (const std::uint64_t v : values) {
        const std::string want = std::to_string(v);
        for (const std::size_t room : {std::size_t{64}, want.size(), want.size() - 1, std::size_t{1}}) {
            char got[65];
            trace::Line line(got, room + 1);
            line.put('[');
            line.number(v);
            const std::size_t n = line.column();
            const std::string expected = ("[" + want).substr(0, room);
            EXPECT_EQ(std::string(got, n), expected) << v << " in " << room;
            EXPECT_EQ(line.full(), expected.size() < want.size() + 1) << v << " in " << room;
        }
    }
}
