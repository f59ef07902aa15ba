// What a program writes to one of its descriptors while `fn` runs.
#ifndef TARVISH_TESTS_SIM_CAPTURE_HPP
#define TARVISH_TESTS_SIM_CAPTURE_HPP

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

// Descriptor 1 or 2; stdio's buffers are flushed on either side.
template <class Fn>
std::string captured(int fd, Fn &&fn)
{
    std::fflush(nullptr);
    // Under the build tree, never the system's temporary directory.
    std::string path = TARVISH_TEST_TMPDIR "/captured.XXXXXX";
    const int file = mkstemp(path.data());
    EXPECT_GE(file, 0) << path;
    unlink(path.c_str());
    const int saved = dup(fd);
    dup2(file, fd);
    fn();
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = pread(file, chunk, sizeof chunk, static_cast<off_t>(out.size()))) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    close(file);
    return out;
}

#endif
