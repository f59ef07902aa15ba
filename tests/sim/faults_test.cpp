// Which exchanges a counted or chance fault hits, and the WHEN text the
// wrapper and the settings share.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "faults.hpp"

namespace {

using sim::FaultKind;
using sim::When;

TEST(FaultWhen, TextsReadAndWrittenBack)
{
    struct Row {
        const char *text;
        std::optional<When> read;
        const char *written; // parseWhen then whenText
    };
    const Row rows[] = {
        {"", When{}, ""},
        {"3", When{When::nth, 3, 0}, "3"},
        {"003", When{When::nth, 3, 0}, "3"},
        {"7-", When{When::from, 7, 0}, "7-"},
        {"100%", When{When::chance, 0, 1000000}, "100%"},
        {"2.5%", When{When::chance, 0, 25000}, "2.5%"},
        {"0.0001%", When{When::chance, 0, 1}, "0.0001%"},
        {"12.3400%", When{When::chance, 0, 123400}, "12.34%"},
        {"0", std::nullopt, nullptr},
        {"0-", std::nullopt, nullptr},
        {"-3", std::nullopt, nullptr},
        {"3--", std::nullopt, nullptr},
        {"+3", std::nullopt, nullptr},
        {"0%", std::nullopt, nullptr},
        {"0.00001%", std::nullopt, nullptr},
        {"100.0001%", std::nullopt, nullptr},
        {"101%", std::nullopt, nullptr},
        {"5.%", std::nullopt, nullptr},
        {".5%", std::nullopt, nullptr},
        {"%", std::nullopt, nullptr},
        {"3x", std::nullopt, nullptr},
        {"99999999999999999999", std::nullopt, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        const auto got = sim::parseWhen(r.text);
        EXPECT_EQ(got, r.read);
        if (got && r.written) {
            EXPECT_EQ(sim::whenText(*got), r.written);
        }
    }
}

TEST(FaultWhen, CountedFormsHitTheExchangesTheyName)
{
    const When third{When::nth, 3, 0}, fromThird{When::from, 3, 0};
    for (std::uint64_t n = 1; n <= 6; ++n) {
        EXPECT_EQ(sim::hits(third, n, 0, 5, FaultKind::fail), n == 3) << n;
        EXPECT_EQ(sim::hits(fromThird, n, 0, 5, FaultKind::fail), n >= 3) << n;
        EXPECT_TRUE(sim::hits(When{}, n, 0, 5, FaultKind::fail));
    }
}

// The draw for (seed, command, kind, n): as often as asked, and apart for
// another seed, command or kind.
TEST(FaultWhen, ChanceHitsAsOftenAsAskedAndEachInputDecidesApart)
{
    const When tenth{When::chance, 0, 100000};
    constexpr std::uint64_t draws = 200000;
    std::uint64_t hit = 0, sameOtherSeed = 0, sameOtherCommand = 0, sameOtherKind = 0;
    for (std::uint64_t n = 1; n <= draws; ++n) {
        const bool h = sim::hits(tenth, n, 7, 5, FaultKind::fail);
        hit += h;
        sameOtherSeed += h && sim::hits(tenth, n, 8, 5, FaultKind::fail);
        sameOtherCommand += h && sim::hits(tenth, n, 7, 9, FaultKind::fail);
        sameOtherKind += h && sim::hits(tenth, n, 7, 5, FaultKind::refuse);
        EXPECT_EQ(h, sim::hits(tenth, n, 7, 5, FaultKind::fail));
    }
    // 10% of the draws, within 5 standard deviations; independent pairs hit 1% together.
    EXPECT_NEAR(static_cast<double>(hit), draws / 10.0, 5 * 134.2);
    for (std::uint64_t both : {sameOtherSeed, sameOtherCommand, sameOtherKind})
        EXPECT_NEAR(static_cast<double>(both), draws / 100.0, 5 * 44.5);
    EXPECT_TRUE(sim::hits(When{When::chance, 0, sim::certain}, 1, 0, 0, FaultKind::fail));
}

TEST(FaultWhen, CommandsByEveryNameTheWrappersTake)
{
    for (const char *name : {"EPON_CMD_LLID", "LLID", "llid", "5"})
        EXPECT_EQ(sim::commandNamed(name) ? sim::commandNamed(name)->code : 99u, 5u) << name;
    for (const char *name : {"Llid", "epon_cmd_llid", "24", "31", "", "EPON_CMD_"})
        EXPECT_EQ(sim::commandNamed(name), nullptr) << name;
}

} // namespace
