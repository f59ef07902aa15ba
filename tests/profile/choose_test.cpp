// Which profile applies: an option, then TARVISH_PROFILE, then the installed
// default where it exists. Built with a default of its own under the build tree.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "profile.hpp"

namespace {

class Choose : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(profile::installedDefault(), TARVISH_PROFILE_DEFAULT);
        const std::string path = TARVISH_PROFILE_DEFAULT;
        const std::string dir = path.substr(0, path.rfind('/'));
        mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        unlink(TARVISH_PROFILE_DEFAULT);
        unsetenv("TARVISH_PROFILE");
    }
    void TearDown() override { unlink(TARVISH_PROFILE_DEFAULT); }

    static void install()
    {
        const int fd = open(TARVISH_PROFILE_DEFAULT, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        close(fd);
    }
};

TEST_F(Choose, GivenBeatsTheEnvironmentAndTheDefault)
{
    install();
    setenv("TARVISH_PROFILE", "/from/env.json", 1);
    const char *given = "/given.json";
    EXPECT_EQ(profile::choose(given), given);
}

TEST_F(Choose, TheEnvironmentBeatsTheDefaultAndAnEmptyGiven)
{
    install();
    setenv("TARVISH_PROFILE", "/from/env.json", 1);
    EXPECT_STREQ(profile::choose(nullptr), "/from/env.json");
    EXPECT_STREQ(profile::choose(""), "/from/env.json");
}

TEST_F(Choose, TheDefaultWhenItExistsAndNothingElseIsGiven)
{
    setenv("TARVISH_PROFILE", "", 1); // empty: as if unset
    EXPECT_EQ(profile::choose(""), nullptr);
    install();
    EXPECT_STREQ(profile::choose(""), TARVISH_PROFILE_DEFAULT);
    unsetenv("TARVISH_PROFILE");
    EXPECT_STREQ(profile::choose(nullptr), TARVISH_PROFILE_DEFAULT);
}

TEST_F(Choose, NoneWhenNothingIsGivenOrInstalled)
{
    EXPECT_EQ(profile::choose(nullptr), nullptr);
    EXPECT_EQ(profile::choose(""), nullptr);
}

} // namespace
