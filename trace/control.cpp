// The control file is outside input into a process that may be root's, so
// it is trusted only where nobody but that process's user or root could
// have written it: the directory and the file owned by either and writable
// by nobody else, neither a symbolic link, the file regular and no older
// than this process's first exchange. The files it names are opened by the
// trace and the recorder, which take them only if the control file's owner
// or the process's user owns them.
#include "control.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "text.hpp"

namespace trace::control {
namespace {

using namespace std::literals;

record::Say say = nullptr;
// DIR/PID, and the request's text: called under the trace's lock, and too
// large for the stack of another's thread.
char path[PATH_MAX];
char text[2 * PATH_MAX + 128];
char directory[PATH_MAX]; // TARVISH_TRACE_CONTROL, or empty for the default
std::timespec since{};    // CLOCK_REALTIME_COARSE, as the kernel stamps files

// The control file acted on, or last refused (told once): changed when its
// identity is.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::timespec mtime{};
    off_t size = -1;
    bool operator==(const Identity &o) const
    {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
            size == o.size;
    }
};
Identity current, refused;
bool inEffect = false;

bool trusted(const struct stat &st)
{
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool older(const std::timespec &a, const std::timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// DIR/PID into `path`.
bool controlPath()
{
    char digits[text::decimalMax];
    std::string_view dir = directory;
    char fallback[64];
    if (dir.empty()) {
        const char *uid = text::decimal(digits + sizeof digits, geteuid());
        const std::string_view prefix = "/tmp/tarvish-trace.";
        const auto n = static_cast<std::size_t>(digits + sizeof digits - uid);
        std::memcpy(fallback, prefix.data(), prefix.size());
        std::memcpy(fallback + prefix.size(), uid, n);
        dir = std::string_view(fallback, prefix.size() + n);
    }
    const char *pid = text::decimal(digits + sizeof digits, static_cast<std::uint64_t>(guest::processId()));
    const auto n = static_cast<std::size_t>(digits + sizeof digits - pid);
    if (dir.size() + 1 + n >= sizeof path)
        return false;
    std::memcpy(path, dir.data(), dir.size());
    path[dir.size()] = '/';
    std::memcpy(path + dir.size() + 1, pid, n);
    path[dir.size() + 1 + n] = 0;
    return true;
}

// What the look found.
struct Found {
    Identity id;
    uid_t owner = 0;
    std::size_t size = 0;     // of the text read; 0: no control file
    const char *why = nullptr; // why it is not trusted
};

// This process's control file, read into `text` where it may be trusted.
Found readTrusted()
{
    Found found;
    if (!controlPath())
        return found;
    // Most looks end here, having opened nothing.
    struct stat st, d;
    if (::lstat(path, &st) != 0)
        return found;
    found.id = {st.st_dev, st.st_ino, st.st_mtim, st.st_size};
    found.size = 1;
    if (inEffect && found.id == current)
        return found;
    char *slash = std::strrchr(path, '/');
    *slash = 0;
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    *slash = '/';
    if (dir < 0)
        return Found{};
    const int fd = ::openat(dir, slash + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        found.id = {st.st_dev, st.st_ino, st.st_mtim, st.st_size};
        found.owner = st.st_uid;
        found.size = 1;
        if (::fstat(dir, &d) != 0 || !trusted(d))
            found.why = ": its directory may be written by others than the process's user and root; ignored";
        else if (!S_ISREG(st.st_mode) || !trusted(st))
            found.why = ": not a regular file that only the process's user or root may write; ignored";
        else if (older(st.st_mtim, since))
            found.why = ": older than the process's first exchange, left by an earlier process; ignored";
        else if (st.st_size <= 0 || static_cast<std::size_t>(st.st_size) >= sizeof text)
            found.why = ": not a request of tarvish-trace; ignored";
        else if (const ssize_t k = ::read(fd, text, sizeof text - 1); k == st.st_size)
            found.size = static_cast<std::size_t>(k);
        else
            found.why = ": cannot be read; ignored";
    } else if (fd < 0 && errno == ELOOP) {
        found.why = ": a symbolic link; ignored";
    } else {
        found = Found{}; // gone meanwhile
    }
    if (fd >= 0)
        ::close(fd);
    ::close(dir);
    return found;
}

bool copyPath(char (&to)[PATH_MAX], std::string_view value)
{
    if (value.empty() || value[0] != '/' || value.size() >= sizeof to)
        return false;
    std::memcpy(to, value.data(), value.size());
    to[value.size()] = 0;
    return true;
}

// Lines of KEY=VALUE, as tarvish-trace writes them.
bool parse(std::string_view request, Request &r, uid_t owner)
{
    r.output[0] = r.record[0] = 0;
    r.json = false;
    r.maxSize = 0;
    r.owner = owner;
    while (!request.empty()) {
        const std::size_t end = request.find('\n');
        if (end == std::string_view::npos)
            return false; // cut short
        // No substr(): its range check would bring in the C++ runtime.
        const std::string_view line(request.data(), end);
        request.remove_prefix(end + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return false;
        const std::string_view key(line.data(), eq), value(line.data() + eq + 1, line.size() - eq - 1);
        if (key == "output"sv) {
            if (!copyPath(r.output, value))
                return false;
        } else if (key == "record"sv) {
            if (!copyPath(r.record, value))
                return false;
        } else if (key == "format"sv) {
            if (value != "text"sv && value != "json"sv)
                return false;
            r.json = value == "json"sv;
        } else if (key == "max-size"sv) {
            unsigned long v = 0;
            for (const char c : value) {
                if (c < '0' || c > '9' || v > (~0ul - 9) / 10)
                    return false;
                v = v * 10 + static_cast<unsigned long>(c - '0');
            }
            r.maxSize = v;
        } else {
            return false;
        }
    }
    return r.output[0] || r.record[0];
}

} // namespace

void settings(record::Say tell)
{
    say = tell;
    clock_gettime(CLOCK_REALTIME_COARSE, &since);
    const char *dir = std::getenv("TARVISH_TRACE_CONTROL");
    if (!dir || !*dir)
        return;
    if (dir[0] != '/' || std::strlen(dir) >= sizeof directory - 16)
        say("TARVISH_TRACE_CONTROL=", dir, ": not an absolute path; looking in /tmp/tarvish-trace.UID", "", "");
    else
        std::strcpy(directory, dir);
}

Change look(Request &request)
{
    Found found = readTrusted();
    if (found.size && inEffect && found.id == current)
        return Change::None;
    const bool was = inEffect;
    inEffect = false;
    if (found.size && !found.why && !parse(std::string_view(text, found.size), request, found.owner))
        found.why = ": not a request of tarvish-trace; ignored";
    if (found.why) {
        if (!(found.id == refused))
            say("control file ", path, found.why, "", "");
        refused = found.id;
    }
    if (!found.size || found.why)
        return was ? Change::Off : Change::None;
    current = found.id;
    inEffect = true;
    return Change::On;
}

} // namespace trace::control
