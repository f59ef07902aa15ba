// What tarvish-sim reads from a program before it starts it: the libraries
// an ELF file needs, whatever its class and byte order, and a script's
// interpreter; nothing, and no fault, from a file that is cut short or not
// ELF at all.
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "elf.hpp"

namespace {

// Built by this folder's CMakeLists.txt, one per compiler found: each needs
// these two, in this order.
const std::vector<std::string> fixtureNeeds = {"libtarvish-fixture.so.7", "libother-fixture.so.2"};

std::vector<std::string> fixtures()
{
    std::vector<std::string> out;
    std::istringstream list(TARVISH_ELF_FIXTURES);
    for (std::string file; std::getline(list, file, ';');)
        out.push_back(file);
    return out;
}

std::string bytesOf(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string scratch(const std::string &name, const std::string &bytes)
{
    const std::string path = std::string(TARVISH_ELF_SCRATCH) + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(Elf, TheNeededLibrariesOfEveryClassAndByteOrder)
{
    ASSERT_FALSE(fixtures().empty());
    for (const std::string &file : fixtures())
        EXPECT_EQ(wrappers::neededLibraries(file), fixtureNeeds) << file;
}

// Cut anywhere, a file gives its names whole or none of them.
TEST(Elf, AFileCutShortGivesNothingItCannotRead)
{
    for (const std::string &file : fixtures()) {
        const std::string bytes = bytesOf(file);
        for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{16}, std::size_t{40}, std::size_t{52},
                                 std::size_t{64}, std::size_t{100}, std::size_t{300}, bytes.size() / 2,
                                 bytes.size() - 1}) {
            const auto got = wrappers::neededLibraries(scratch("cut", bytes.substr(0, size)));
            EXPECT_TRUE(got.empty() || got == fixtureNeeds) << file << " cut to " << size;
        }
    }
}

TEST(Elf, NothingFromWhatIsNotAnElfFile)
{
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"a script", "#!/bin/sh\necho\n"},
        {"the magic alone", "\x7f" "ELF"},
        {"an unknown class", std::string("\x7f" "ELF\x03\x01\x01", 7) + std::string(60, '\0')},
        {"an unknown byte order", std::string("\x7f" "ELF\x02\x03\x01", 7) + std::string(60, '\0')},
        {"the magic and zeros", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, '\0')},
        {"the magic and ones", std::string("\x7f" "ELF\x01\x02\x01", 7) + std::string(200, '\xff')},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(wrappers::neededLibraries(scratch("not-elf", c.bytes)).empty()) << c.name;
    EXPECT_TRUE(wrappers::neededLibraries(TARVISH_ELF_SCRATCH "/no-such-file").empty());
    EXPECT_TRUE(wrappers::neededLibraries(TARVISH_ELF_SCRATCH).empty()) << "a directory";
}

TEST(Elf, AScriptStandsForItsInterpreter)
{
    const struct {
        std::string text;
        std::string loaded; // empty: the script itself
    } cases[] = {
        {"#!/x/interp\necho\n", "/x/interp"},
        {"#! /x/interp -e\n", "/x/interp"},
        {"#!\t/x/interp\targ\n", "/x/interp"},
        {"#!/x/interp", "/x/interp"},
        {"#!\n/x/not-this\n", ""},
        {"#!   \n", ""},
        {"echo no interpreter\n", ""},
        {"#", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        const std::string path = scratch("script", c.text);
        EXPECT_EQ(wrappers::loaded(path), c.loaded.empty() ? path : c.loaded) << c.text;
    }
    for (const std::string &file : fixtures())
        EXPECT_EQ(wrappers::loaded(file), file);
}

} // namespace
