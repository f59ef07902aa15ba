// Where the trace's lines go, as a guest of the program it is preloaded into:
// a line is written whole or not at all, the program never waits for a
// reader that does not read, never dies of SIGPIPE, and never has a line
// written into a file of its own. libc alone, no heap.
#ifndef TARVISH_TRACE_OUTPUT_HPP
#define TARVISH_TRACE_OUTPUT_HPP

#include <cstddef>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

namespace trace {

// One line's fate.
enum class Written {
    Whole,
    Lost, // nothing of it was written
    Cut,  // a part of it was, and the rest could not be within the wait
};

// A line on standard error, the program's descriptor 2 as it is now: never
// waited for where it is a pipe, a socket or a terminal.
Written writeStandardError(const char *line, std::size_t n);

// The file TARVISH_TRACE_FILE names, or standard error. Not thread-safe:
// the trace writes one line at a time under its lock.
class Output {
public:
    // The path is copied; null or empty is standard error. Returns 0, or
    // the errno of an open that failed for another reason than a FIFO
    // without a reader (then the lines go to standard error).
    int open(const char *path);
    // A path named from outside the process (an attach): it must exist, is
    // never taken through a symbolic link, and must be `owner`'s or the
    // process's own; EPERM otherwise.
    int open(const char *path, uid_t owner);
    // Closes the file, where it is still the one opened; until the next
    // open(), lines go to standard error.
    void close();
    // A FIFO that had no reader when last opened.
    bool waiting() const { return path_[0] && !open_; }

    Written write(const char *line, std::size_t n);

private:
    bool ours(struct stat &st) const;
    bool openFile(struct stat &st);

    // All zero at first, so that it takes no room in the library's file.
    char path_[4096] = {};
    bool open_ = false;
    bool named_ = false; // from outside: see open(path, owner)
    uid_t owner_ = 0;
    int fd_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::timespec retryAt_{}; // CLOCK_MONOTONIC
};

} // namespace trace

#endif
