// Where the trace's lines go, as a guest of the program it is preloaded into:
// a line is written whole or not at all, the program never waits for a
// reader that does not read, never dies of SIGPIPE, and never has a line
// written into a file of its own. The guest core opens the file, writes the
// line and knows whether the descriptor is still the trace's. libc alone, no heap.
#ifndef TARVISH_TRACE_OUTPUT_HPP
#define TARVISH_TRACE_OUTPUT_HPP

#include <cstddef>
#include <ctime>

#include "guest.hpp"

namespace trace {

using guest::Written;
using guest::writeStandardError;

// The file TARVISH_TRACE_FILE names, or standard error. Not thread-safe:
// the trace writes one line at a time under its lock.
class Output {
public:
    // The path is copied; null or empty is standard error. Returns null, or
    // why the file cannot be opened for another reason than a FIFO without
    // a reader (then the lines go to standard error).
    const char *open(const char *path);
    // A path named from outside the process (an attach): it must exist, is
    // never taken through a symbolic link, and must be `owner`'s or the
    // process's user's.
    const char *open(const char *path, uid_t owner);
    // Closes the file where it is still the trace's; until the next open(),
    // lines go to standard error.
    void close();
    // A FIFO that had no reader when last opened.
    bool waiting() const { return path_[0] && noReader_; }

    Written write(const char *line, std::size_t n);

private:
    bool openFile();
    // The file at path_, as the settings or an attach allow.
    guest::Opened openPath() const;

    // All zero at first, so that it takes no room in the library's file.
    char path_[4096] = {};
    guest::Descriptor fd_;
    mode_t mode_ = 0;
    bool noReader_ = false;
    bool named_ = false; // from outside: see open(path, owner)
    uid_t owner_ = 0;
    std::timespec retryAt_{}; // CLOCK_MONOTONIC
};

} // namespace trace

#endif
