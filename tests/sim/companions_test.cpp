// The files beside a state file: the simulator creates its lock and the file
// it writes aside there, never follows a link and refuses a FIFO, device or
// directory it finds under those names, keeps the replaced file's owner and mode, and
// takes a state path that is a link for the file it names. Where root, the
// planting is done by another user in a directory that user may write.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state.hpp"
#include "files.hpp"

namespace {

using sim::Onu;
using sim::StateError;
using sim::StateFile;

constexpr uid_t nobody = 65534; // a user with no files of its own

std::uint8_t increment(Onu &onu, bool &changed)
{
    ++onu.registers[0x1000];
    changed = true;
    return 0;
}

std::uint32_t registerIn(const std::string &path)
{
    const Onu onu = sim::fromJson(slurp(path));
    const auto it = onu.registers.find(0x1000);
    return it == onu.registers.end() ? 0 : it->second;
}

// The one line an exchange refuses with; empty when it was served.
std::string refusal(const std::function<void()> &exchange)
{
    try {
        exchange();
        return "";
    } catch (const StateError &e) {
        return e.what();
    }
}

// `fn` in a child running as `uid` (its group too); its exit status, or -1
// when it could not become that user.
int asUser(uid_t uid, const std::function<int()> &fn)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(255);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

bool root()
{
    return ::geteuid() == 0;
}

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A directory anyone may write, sticky as /tmp is, holding the state file;
// and, elsewhere, a victim file that a planted link would make the simulator
// write. Under /tmp itself: the other user must reach it, and the build tree
// (and TMPDIR within it) may lie under a directory private to its owner.
class Companions : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = "/tmp/tarvish-companions.XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        top = pattern;
        dir = top + "/shared";
        ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
        path = dir + "/onu.json";
        victim = top + "/victim";
        spit(victim, "the victim's own text\n");
        StateFile::prepare(path);
    }
    void TearDown() override { std::system(("rm -rf '" + top + "'").c_str()); }

    // Plants `name` in the shared directory, as another user where the test
    // may become one.
    void plant(const std::function<int()> &how)
    {
        if (root())
            ASSERT_EQ(asUser(nobody, how), 0) << "the other user could not plant it";
        else
            ASSERT_EQ(how(), 0);
    }

    std::string top, dir, path, victim;
};

struct Planted {
    const char *what;
    std::string name;                           // beside the state file
    std::function<int(const std::string &)> make; // at that name
    const char *refused;                        // the line's end; null: served
};

int linkTo(const std::string &target, const std::string &at)
{
    return ::symlink(target.c_str(), at.c_str());
}

TEST_F(Companions, APlantedLinkFifoOrDirectoryIsRefusedAndNeverFollowed)
{
    const std::string state = slurp(path);
    const std::string tmpOfOldName = ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    const Planted rows[] = {
        {"a link as the lock", ".lock", [&](const std::string &at) { return linkTo(victim, at); },
         ": a symbolic link, not followed"},
        {"a link to nothing as the lock", ".lock",
         [&](const std::string &at) { return linkTo(top + "/created", at); }, ": a symbolic link, not followed"},
        {"a FIFO as the lock", ".lock", [](const std::string &at) { return ::mkfifo(at.c_str(), 0666); },
         ": not a regular file, not used"},
        {"a directory as the lock", ".lock", [](const std::string &at) { return ::mkdir(at.c_str(), 0777); },
         ": not a regular file, not used"},
        // The name written aside cannot be guessed: a link at the one it had is harmless.
        {"a link at the name once written aside", tmpOfOldName,
         [&](const std::string &at) { return linkTo(victim, at); }, nullptr},
    };
    for (const Planted &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string at = path + row.name;
        ::unlink(at.c_str());
        ::rmdir(at.c_str());
        spit(path, state);
        plant([&] { return row.make(at); });
        const std::string line = refusal([&] { StateFile(path).exchange(increment); });
        if (row.refused) {
            EXPECT_EQ(line, at + row.refused);
            EXPECT_TRUE(slurp(path) == state) << "the state file changed";
        } else {
            EXPECT_EQ(line, "");
            EXPECT_EQ(registerIn(path), 1u);
        }
        EXPECT_EQ(slurp(victim), "the victim's own text\n");
        EXPECT_EQ(::access((top + "/created").c_str(), F_OK), -1) << "a link to nothing was followed";
        ::unlink(at.c_str());
        ::rmdir(at.c_str());
    }
}

TEST_F(Companions, ADeviceAsTheLockIsRefused)
{
    if (!root())
        GTEST_SKIP() << "making a device node needs root";
    const std::string lock = path + ".lock";
    ::unlink(lock.c_str());
    ASSERT_EQ(::mknod(lock.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); // /dev/null's numbers
    EXPECT_EQ(refusal([&] { StateFile(path).exchange(increment); }), lock + ": not a regular file, not used");
}

TEST_F(Companions, AStateFileThatIsNoRegularFileOrTooLargeIsRefusedUnread)
{
    const std::string fifo = dir + "/fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EQ(refusal([&] { StateFile(fifo).exchange(increment); }), fifo + ": not a regular file, not used");
    EXPECT_EQ(refusal([&] { StateFile::prepare(fifo); }), fifo + ": not a regular file, not used");

    // 100 MB, sparse: it is refused by its size, never read.
    const std::string large = dir + "/large.json";
    const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
    EXPECT_EQ(refusal([&] { StateFile(large).exchange(increment); }),
              large + ": larger than 1 MiB (104857600 bytes), not a state file");
    EXPECT_EQ(refusal([&] { StateFile::prepare(large); }), large + ": larger than 1 MiB (104857600 bytes), not a state file");
}

// A link is the file it names, whichever spelling reaches it: one lock, beside the file.
TEST_F(Companions, AStatePathThatIsALinkStandsForTheFileItNames)
{
    const std::string elsewhere = top + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(path.c_str(), (elsewhere + "/link.json").c_str()), 0);
    ASSERT_EQ(::symlink(dir.c_str(), (elsewhere + "/dir").c_str()), 0);
    ASSERT_EQ(::symlink("link.json", (elsewhere + "/relative.json").c_str()), 0);
    for (const std::string &spelling : {elsewhere + "/link.json", elsewhere + "/dir/onu.json",
                                        elsewhere + "/relative.json", elsewhere + "/../shared/onu.json"})
        EXPECT_EQ(sim::resolveStatePath(spelling), path) << spelling;

    StateFile(elsewhere + "/link.json").exchange(increment);
    StateFile(path).exchange(increment);
    EXPECT_EQ(registerIn(path), 2u);
    struct stat st {};
    ASSERT_EQ(::lstat((elsewhere + "/link.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(namesIn(elsewhere), (std::vector<std::string>{"dir", "link.json", "relative.json"}));
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"onu.json", "onu.json.lock"}));

    // A link to no file yet names the file prepare creates.
    ASSERT_EQ(::symlink((dir + "/new.json").c_str(), (elsewhere + "/new.json").c_str()), 0);
    StateFile::prepare(elsewhere + "/new.json");
    EXPECT_EQ(registerIn(dir + "/new.json"), 0u);
}

struct Owned {
    const char *what;
    uid_t owner;
    mode_t mode;
    uid_t rewriter;
    bool kept; // false: refused, the file as it was
};

TEST_F(Companions, ARewriteKeepsTheOwnerAndModeOrIsRefused)
{
    if (!root())
        GTEST_SKIP() << "acting as another user needs root";
    const std::string lock = path + ".lock";
    const Owned rows[] = {
        {"root rewrites another user's private file", nobody, 0600, 0, true},
        {"root rewrites another user's shared file", nobody, 0664, 0, true},
        {"a user rewrites its own file", nobody, 0640, nobody, true},
        {"a user rewrites root's file that it may write", 0, 0666, nobody, false},
    };
    for (const Owned &row : rows) {
        SCOPED_TRACE(row.what);
        StateFile::reset(path);
        // The lock as root's reset left it: owned as the state file was, readable by its writers.
        ASSERT_EQ(::chown(path.c_str(), row.owner, row.owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        const std::string before = slurp(path);
        std::string line;
        if (row.rewriter == 0) {
            line = refusal([&] { StateFile(path).exchange(increment); });
        } else {
            int pipeFds[2];
            ASSERT_EQ(::pipe(pipeFds), 0);
            EXPECT_EQ(asUser(row.rewriter, [&] {
                          const std::string l = refusal([&] { StateFile(path).exchange(increment); });
                          return ::write(pipeFds[1], l.data(), l.size()) == static_cast<ssize_t>(l.size()) ? 0 : 1;
                      }),
                      0);
            ::close(pipeFds[1]);
            char chunk[512];
            for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;)
                line.append(chunk, static_cast<std::size_t>(n));
            ::close(pipeFds[0]);
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, row.owner);
        EXPECT_EQ(st.st_gid, row.owner);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        if (row.kept) {
            EXPECT_EQ(line, "");
            EXPECT_EQ(registerIn(path), 1u);
        } else {
            EXPECT_EQ(line, path + ": owned by uid 0 gid 0, which this process cannot give its rewrite: not rewritten");
            EXPECT_TRUE(slurp(path) == before) << "the state file changed";
        }
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"onu.json", "onu.json.lock"})) << "left behind";
    }
}

} // namespace
