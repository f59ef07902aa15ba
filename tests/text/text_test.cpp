#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text.hpp"

namespace {

// The whole of `in` through one of the piece writers.
template <typename Write>
std::string rendered(std::string_view in, Write write)
{
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    for (std::size_t i = 0; i < in.size();) {
        char piece[text::pieceMax];
        const text::Piece s = write(piece, p + i, in.size() - i);
        EXPECT_LE(s.size, text::pieceMax);
        EXPECT_GE(s.used, 1u);
        out.append(piece, s.size);
        i += s.used;
    }
    return out;
}

TEST(Utf8, ValidLengthOrTheBrokenSequencesLength)
{
    struct Row {
        std::string_view bytes;
        int expected;
    } rows[] = {
        {"A", 1},
        {"\xc3\xa9", 2},
        {"\xe2\x82\xac", 3},
        {"\xf0\x9f\x98\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4}, // U+10FFFF
        {"\x80", -1},            // a continuation alone
        {"\xc0\x80", -1},        // overlong
        {"\xe0\x80\x80", -1},    // overlong
        {"\xed\xa0\x80", -1},    // a surrogate
        {"\xf4\x90\x80\x80", -1}, // above U+10FFFF
        {"\xf5\x80\x80\x80", -1},
        {"\xe2\x82", -2},        // cut by the end of the text
        {"\xe2\x82" "A", -2},    // broken by a byte that starts a character
        {"\xf0\x9f\x98", -3},
    };
    for (const Row &r : rows)
        EXPECT_EQ(text::utf8(reinterpret_cast<const unsigned char *>(r.bytes.data()), r.bytes.size()), r.expected)
            << testing::PrintToString(std::string(r.bytes));
}

TEST(Shown, ControlsAndBrokenBytesEscapedTextKept)
{
    struct Row {
        std::string_view in, plain, quoted;
    } rows[] = {
        {"plain text", "plain text", "plain text"},
        {"a\nb\tc", "a\\x0ab\\x09c", "a\\x0ab\\x09c"},
        {"\x1b[31m", "\\x1b[31m", "\\x1b[31m"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"c1 \xc2\x9b", "c1 \\xc2\\x9b", "c1 \\xc2\\x9b"}, // CSI as a C1 control
        {"nbsp \xc2\xa0 \xc3\xa9", "nbsp \xc2\xa0 \xc3\xa9", "nbsp \xc2\xa0 \xc3\xa9"},
        {"bad \xff\xe2\x82", "bad \\xff\\xe2\\x82", "bad \\xff\\xe2\\x82"},
        {"say \"hi\\\"", "say \"hi\\\"", "say \\\"hi\\\\\\\""},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(rendered(r.in, [](char *o, const unsigned char *p, std::size_t n) { return text::shown(o, p, n); }),
                  r.plain);
        EXPECT_EQ(rendered(r.in, [](char *o, const unsigned char *p, std::size_t n) {
                      return text::shown(o, p, n, true);
                  }),
                  r.quoted);
    }
}

TEST(Json, EscapesWhatJsonRequiresAndReplacesBrokenSequences)
{
    struct Row {
        std::string_view in, out;
    } rows[] = {
        {"name", "name"},
        {"\"q\" \\", "\\\"q\\\" \\\\"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string_view("\x00\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000b\\u001f"},
        {"\x7f \xc2\x85 \xc3\xa9", "\x7f \xc2\x85 \xc3\xa9"}, // valid JSON as they are
        {"\xff", "\xef\xbf\xbd"},
        {"\xe2\x82" "A", "\xef\xbf\xbd" "A"}, // one replacement, the A kept
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // no surrogates
    };
    for (const Row &r : rows)
        EXPECT_EQ(rendered(r.in, text::json), r.out) << testing::PrintToString(std::string(r.in));
}

TEST(Hex, DigitsAndValues)
{
    const std::uint8_t bytes[] = {0x00, 0x0a, 0xff};
    char out[text::hexSize(sizeof bytes, ':')];
    EXPECT_EQ(text::hex(out, bytes, sizeof bytes, ':'), out + sizeof out - 1);
    EXPECT_STREQ(out, "00:0a:ff");
    char plain[text::hexSize(sizeof bytes, 0)];
    text::hex(plain, bytes, sizeof bytes);
    EXPECT_STREQ(plain, "000aff");
    EXPECT_EQ(text::hexValue('7'), 7);
    EXPECT_EQ(text::hexValue('b'), 11);
    EXPECT_EQ(text::hexValue('F'), 15);
    EXPECT_EQ(text::hexValue('g'), -1);
}

} // namespace
