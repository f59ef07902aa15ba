// Where the trace's lines go, in this process: a FIFO without a reader, a
// reader that goes away, a pipe that fills, the trace file's number taken
// by the host, standard error a full pipe. Linked without the preloaded
// layers, so that it runs under the sanitizers and the emulator too.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "output.hpp"

namespace {

using trace::Output;
using trace::Written;

class TraceOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/trace_output.XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr) << std::strerror(errno);
    }
    void TearDown() override
    {
        for (const std::string &p : made_)
            unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const char *name)
    {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }
    std::string fifo(const char *name)
    {
        const std::string p = path(name);
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0) << std::strerror(errno);
        return p;
    }
    static std::string drain(int fd)
    {
        std::string got;
        char chunk[65536];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0)
            got.append(chunk, static_cast<std::size_t>(n));
        return got;
    }
    // The descriptor below 256 that is the file at `p`, or -1.
    static int descriptorOf(const std::string &p)
    {
        struct stat want, st;
        if (stat(p.c_str(), &want) != 0)
            return -1;
        for (int fd = 3; fd < 256; ++fd)
            if (fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
                return fd;
        return -1;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

const std::string line = "a line of the trace\n";

Written put(Output &out, const std::string &s)
{
    return out.write(s.data(), s.size());
}

TEST_F(TraceOutput, AFifoWithoutAReaderLosesLinesUntilOneOpensIt)
{
    const std::string p = fifo("unread");
    Output out;
    ASSERT_EQ(out.open(p.c_str()), nullptr); // no reader is no failure: the open did not block
    EXPECT_TRUE(out.waiting());
    EXPECT_EQ(put(out, line), Written::Lost);
    const int reader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Opened again only after the pause, not at every line.
    EXPECT_EQ(put(out, line), Written::Lost);
    sleep(2);
    EXPECT_EQ(put(out, line), Written::Whole);
    EXPECT_FALSE(out.waiting());
    EXPECT_EQ(drain(reader), line);
    close(reader);
}

TEST_F(TraceOutput, AReaderThatGoesAwayRaisesNoSignalInTheHost)
{
    const std::string p = fifo("gone");
    const int reader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Output out;
    ASSERT_EQ(out.open(p.c_str()), nullptr);
    ASSERT_EQ(put(out, line), Written::Whole);
    close(reader);
    // SIGPIPE at its default: a signal that got through would end this test program.
    ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    EXPECT_EQ(put(out, line), Written::Lost);
    EXPECT_TRUE(out.waiting()) << "the FIFO is opened again for the next reader";
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(TraceOutput, AHostsPendingSigpipeStaysPending)
{
    const std::string p = fifo("pending");
    const int reader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Output out;
    ASSERT_EQ(out.open(p.c_str()), nullptr);
    close(reader);
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0); // the host's own
    EXPECT_EQ(put(out, line), Written::Lost);
    const timespec zero{};
    EXPECT_EQ(sigtimedwait(&pipe, nullptr, &zero), SIGPIPE) << "the host's SIGPIPE was taken";
    EXPECT_EQ(sigtimedwait(&pipe, nullptr, &zero), -1);
    sigset_t now;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, &now), 0);
    EXPECT_TRUE(sigismember(&now, SIGPIPE)) << "the host's mask is as it was";
}

TEST_F(TraceOutput, LongLinesIntoAPipeNobodyReadsAreWholeOrLost)
{
    const std::string p = fifo("full");
    const int reader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Output out;
    ASSERT_EQ(out.open(p.c_str()), nullptr);
    const std::string longLine = std::string(6000, 'x') + "\n";
    int whole = 0, lost = 0;
    for (int i = 0; i < 40; ++i) {
        const Written w = put(out, longLine);
        ASSERT_NE(w, Written::Cut) << "line " << i;
        (w == Written::Whole ? whole : lost) += 1;
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(lost, 0) << "the pipe never filled";
    const std::string got = drain(reader);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(whole) * longLine.size());
    EXPECT_EQ(got.find_first_not_of(std::string("x\n")), std::string::npos);
    for (std::size_t at = 0; at + longLine.size() <= got.size(); at += longLine.size())
        ASSERT_EQ(got.compare(at, longLine.size(), longLine), 0) << "at byte " << at;
    close(reader);
}

// The host closes the trace's number (or puts its own file over it) and
// opens a file of its own: the host's file gets nothing, the trace file the line.
TEST_F(TraceOutput, ANumberTheHostTookIsLeftToTheHost)
{
    const std::string traced = path("traced");
    Output out;
    ASSERT_EQ(out.open(traced.c_str()), nullptr);
    ASSERT_EQ(put(out, line), Written::Whole);
    const struct {
        const char *how;
        bool duplicate;
    } ways[] = {{"close, then open", false}, {"dup2 over it", true}};
    for (const auto &way : ways) {
        const int fd = descriptorOf(traced);
        ASSERT_GE(fd, 0) << way.how;
        const std::string own = path(way.duplicate ? "own.dup2" : "own.close");
        int hostFd;
        if (way.duplicate) {
            const int made = open(own.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(made, 0);
            ASSERT_EQ(dup2(made, fd), fd);
            close(made);
            hostFd = fd;
        } else {
            // Closed, and the host's next file takes the number (moved there
            // where a lower one was free).
            ASSERT_EQ(close(fd), 0);
            hostFd = open(own.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(hostFd, 0);
            if (hostFd != fd) {
                ASSERT_EQ(dup2(hostFd, fd), fd);
                close(hostFd);
                hostFd = fd;
            }
        }
        EXPECT_EQ(put(out, line), Written::Whole) << way.how;
        struct stat st;
        ASSERT_EQ(fstat(hostFd, &st), 0);
        EXPECT_EQ(st.st_size, 0) << way.how << ": the trace wrote into the host's file";
        EXPECT_EQ(fcntl(hostFd, F_GETFD), 0) << way.how << ": the host's descriptor was changed";
        const int again = descriptorOf(traced);
        EXPECT_GE(again, 0);
        EXPECT_NE(again, hostFd);
        EXPECT_EQ(fcntl(again, F_GETFD), FD_CLOEXEC) << "the trace's descriptor is close-on-exec";
        close(hostFd);
    }
    const int fd = open(traced.c_str(), O_RDONLY);
    EXPECT_EQ(drain(fd), line + line + line);
    close(fd);
}

// Standard error a pipe nobody reads: the trace never waits, and leaves its flags.
TEST_F(TraceOutput, AFullStandardErrorIsNeverWaitedFor)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(ends[1], 2), 2);
    const int flags = fcntl(2, F_GETFL);
    Output out;
    ASSERT_EQ(out.open(nullptr), nullptr);
    const std::string longLine = std::string(5000, 'y') + "\n";
    int lost = 0, cut = 0;
    for (int i = 0; i < 40; ++i) {
        const Written w = put(out, i % 2 ? line : longLine);
        lost += w == Written::Lost;
        cut += w == Written::Cut;
    }
    const int flagsAfter = fcntl(2, F_GETFL);
    dup2(saved, 2);
    close(saved);
    close(ends[1]);
    EXPECT_EQ(flagsAfter, flags);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_GT(lost, 0) << "the pipe never filled";
    EXPECT_EQ(cut, 0);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    const std::string got = drain(ends[0]);
    close(ends[0]);
    EXPECT_TRUE(got.empty() || got.back() == '\n');
}

} // namespace
