// The trace file is the trace's own descriptor, opened by the guest core
// (O_NONBLOCK: a FIFO then never blocks the program, neither in the open nor
// in a write; close-on-exec; created O_EXCL, mode 0600; no link followed in
// a directory others may write). The core, told by the interposer of the
// program's closes and dups, says whether it is still the trace's before
// every line; when it is not, the file is opened again and the number, the
// program's now, is never touched. Standard error is the program's: its
// flags are left alone, and a write to it that could block (a pipe, a
// terminal) goes only where poll() says it can go at once.
#include "output.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace trace {
namespace {

// A FIFO without a reader, or a file that cannot be opened again, is tried
// again at the first line after this pause.
constexpr long retrySeconds = 1;

} // namespace

const char *Output::open(const char *path)
{
    if (!path || !*path)
        return nullptr;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof path_)
        return std::strerror(ENAMETOOLONG);
    std::memcpy(path_, path, length + 1);
    const guest::Opened o = openPath();
    if (o.fd >= 0 && fd_.keep(o.fd)) {
        mode_ = o.st.st_mode;
        return nullptr;
    }
    if (o.noReader) {
        noReader_ = true;
        return nullptr;
    }
    path_[0] = 0;
    return o.fd >= 0 ? "too many descriptors of the layers" : o.why;
}

const char *Output::open(const char *path, uid_t owner)
{
    named_ = true;
    owner_ = owner;
    return open(path);
}

void Output::close()
{
    fd_.close();
    path_[0] = 0;
    named_ = noReader_ = false;
    retryAt_ = {};
}

// A file the settings name is made if missing. One an attach names comes
// from outside a process that may be root's: it must already be there, is
// never reached through a link, and is taken only when the attaching user
// or the process's user owns it, whatever directory it is in.
guest::Opened Output::openPath() const
{
    constexpr unsigned kinds = guest::regular | guest::fifo | guest::charDevice;
    if (!named_)
        return guest::open(path_, O_WRONLY | O_APPEND, true, 0600, kinds);
    guest::Opened o = guest::open(path_, O_WRONLY | O_APPEND, false, 0, kinds | guest::noLink | guest::anyOwner);
    if (o.fd >= 0 && o.st.st_uid != owner_ && o.st.st_uid != geteuid()) {
        ::close(o.fd);
        o.fd = -1;
        o.error = EPERM;
        o.why = "owned by neither the attaching user nor the process's user, not used";
    }
    return o;
}

bool Output::openFile()
{
    std::timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec < retryAt_.tv_sec || (now.tv_sec == retryAt_.tv_sec && now.tv_nsec < retryAt_.tv_nsec))
        return false;
    const guest::Opened o = openPath();
    if (o.fd >= 0 && fd_.keep(o.fd)) {
        mode_ = o.st.st_mode;
        noReader_ = false;
        retryAt_ = {};
        return true;
    }
    noReader_ = o.noReader;
    retryAt_ = {now.tv_sec + retrySeconds, now.tv_nsec};
    return false;
}

Written Output::write(const char *line, std::size_t n)
{
    if (!path_[0])
        return writeStandardError(line, n);
    int fd = fd_.get();
    if (fd < 0) {
        if (!openFile())
            return Written::Lost;
        fd = fd_.get();
    }
    bool readerGone = false;
    const Written written = guest::writeTo(fd, mode_, line, n, true, readerGone);
    if (readerGone) {
        fd_.close(); // the next line opens the FIFO again, for a new reader
        noReader_ = true;
    }
    return written;
}

} // namespace trace
