#include "state.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exclusive.hpp"
#include "guest.hpp"

namespace sim {

using profile::Profile;

namespace {

[[noreturn]] void systemFault(const std::string &path, const char *what, int error)
{
    throw StateError(path + ": " + what + ": " + std::strerror(error));
}

// Every descriptor of the state file's: never a link followed, never a FIFO
// or device opened (and waited on), close-on-exec.
constexpr int companionFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A name beside the state file that is not a regular file: refused, and
// never followed.
[[noreturn]] void refuseOther(const std::string &name, mode_t mode)
{
    throw StateError(name + ": " + (S_ISLNK(mode) ? "a symbolic link, not followed" : "not a regular file, not used"));
}

// Opens `name` with `flags`, refusing anything but a regular file, whose
// status goes to `status`; -1 where it does not exist and `missing` is given.
// No look before: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from
// waiting, and the status of what was opened refuses anything else before a
// byte of it is read.
int openRegular(const std::string &name, int flags, const char *what, bool *missing = nullptr,
                struct stat *status = nullptr)
{
    const int fd = ::open(name.c_str(), flags | companionFlags, 0666);
    if (fd < 0) {
        const int error = errno;
        if (missing && error == ENOENT) {
            *missing = true;
            return -1;
        }
        if (error == ELOOP) // the directory is resolved: the last component is a link
            refuseOther(name, S_IFLNK);
        systemFault(name, what, error);
    }
    struct stat own;
    struct stat &st = status ? *status : own;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const mode_t mode = st.st_mode;
        ::close(fd);
        refuseOther(name, mode);
    }
    return fd;
}

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

struct Text {
    std::string bytes;
    bool exists = false;
    struct stat st {}; // the file's owner and mode, when it exists
};

// The whole file; `missing` set instead of throwing when it does not exist.
// Larger than a state file may be, it is refused unread.
Text readFile(const std::string &path, bool *missing = nullptr)
{
    Text t;
    const int fd = openRegular(path, O_RDONLY, "cannot read", missing, &t.st);
    if (fd < 0)
        return t;
    const auto fault = [&](const std::string &why) {
        ::close(fd);
        throw StateError(path + ": " + why);
    };
    t.exists = true;
    if (static_cast<std::uint64_t>(t.st.st_size) > stateSizeMost)
        fault(stateTooLarge(static_cast<std::uint64_t>(t.st.st_size)));
    t.bytes.resize(static_cast<std::size_t>(t.st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == t.bytes.size()) { // grown since: read on, to the limit
            if (done > stateSizeMost)
                fault(stateTooLarge(done));
            t.bytes.resize(std::min(2 * done, stateSizeMost + 1));
        }
        const ssize_t n = ::read(fd, t.bytes.data() + done, t.bytes.size() - done);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fault(std::string("cannot read: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    t.bytes.resize(done);
    return t;
}

// A new file beside `path` under a name nobody can predict, made with
// O_EXCL: a planted link or file of that name is never followed or reused.
// The mode is 0666 as the umask makes it (mkostemp would make 0600, and the
// umask cannot be read without changing it for every thread).
int createAside(const std::string &path, std::string &name)
{
    static std::atomic<unsigned> made{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::uint64_t r = 0;
        if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
            struct timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            r = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
                static_cast<std::uint64_t>(::getpid()) << 32 ^ made.fetch_add(1);
        }
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp.%016llx", static_cast<unsigned long long>(r));
        name = path + suffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | companionFlags, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the new file the owner and mode of the one it replaces (`was`, when
// there is one); refuses, rather than take another's file over, where this
// process may not.
void keepOwnerAndMode(int fd, const std::string &path, const Text &was)
{
    if (!was.exists)
        return;
    const struct stat &st = was.st;
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0)
        throw StateError(path + ": owned by uid " + std::to_string(st.st_uid) + " gid " + std::to_string(st.st_gid) +
                         ", which this process cannot give its rewrite: not rewritten");
    // After the owner: a change of owner may clear the set-id bits.
    if (::fchmod(fd, st.st_mode & 07777) != 0)
        systemFault(path, "cannot keep the mode", errno);
}

// Writes `text` beside `path` (the file it replaces: `was`) and returns that
// name. Nothing is left behind when it fails.
std::string writeAside(const std::string &path, const std::string &text, const Text &was)
{
    std::string tmp;
    const int fd = createAside(path, tmp);
    if (fd < 0)
        systemFault(tmp, "cannot write", errno);
    int error = 0;
    try {
        keepOwnerAndMode(fd, path, was);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    for (std::size_t done = 0; !error && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !error)
        error = errno;
    if (error) {
        ::unlink(tmp.c_str());
        systemFault(tmp, "cannot write", error);
    }
    return tmp;
}

void replace(const std::string &path, const std::string &text, const Text &was)
{
    if (text.size() > stateSizeMost)
        throw StateError(path + ": the ONU would take " + std::to_string(text.size()) +
                         " bytes, more than a state file may hold (1 MiB): not changed");
    const std::string tmp = writeAside(path, text, was);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        systemFault(path, "cannot replace", error);
    }
}

// The lock beside the state file, for one exchange: opened, locked, and
// closed at the end. No descriptor is kept for the program to close or reuse,
// and none outlives the exchange into a forked child. The guest core makes
// it readable by exactly those who may write the state file (nobody else
// can hold an exchange up) and waits for it within its bound.
class Locked {
public:
    explicit Locked(const std::string &path) : name_(path + ".lock")
    {
        struct stat st;
        const bool exists = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        int error = 0;
        const char *why = nullptr;
        fd_ = guest::openLock(name_.c_str(), exists ? &st : nullptr, error, why);
        if (fd_ < 0)
            throw StateError(name_ + ": " + why);
    }
    ~Locked() { ::close(fd_); } // and the lock with it
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    std::string name_;
    int fd_;
};

Onu check(const std::string &path, const std::string &text, const Profile &p)
{
    try {
        return fromJson(text, p);
    } catch (const StateError &e) {
        throw StateError(path + ": " + e.what());
    }
}

} // namespace

std::string resolveStatePath(const std::string &given)
{
    if (given.empty())
        throw StateError("an empty state file name");
    // The links of the last component are the user's: followed to the file
    // they name, existing or not.
    std::string path = given;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        // Nobody can tell a caller's link from one another user planted where others may write.
        if (guest::sharedDirectory(path.c_str()))
            throw StateError(path + ": a symbolic link in a directory others may write, not followed");
        if (hops == 40)
            systemFault(given, "cannot resolve", ELOOP);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) == target.size())
            systemFault(given, "cannot resolve", n < 0 ? errno : ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        path = target.front() == '/' ? target : directoryOf(path) + "/" + target;
    }
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        throw StateError(given + ": not a file name");
    char *dir = ::realpath(directoryOf(path).c_str(), nullptr);
    if (!dir)
        systemFault(given, "cannot resolve its directory", errno);
    std::string resolved = dir;
    std::free(dir);
    return (resolved == "/" ? "" : resolved) + "/" + base;
}

std::string readLikeState(const std::string &path, bool &missing)
{
    missing = false;
    return readFile(path, &missing).bytes;
}

StateFile::StateFile(std::string path, const Profile &p) : given_(std::move(path)), profile_(p) {}

std::uint8_t StateFile::exchange(const std::function<std::uint8_t(Onu &, bool &changed)> &fn)
{
    const Exclusive exclusive;
    if (path_.empty())
        path_ = resolveStatePath(given_); // once: the lock and the file stay where they were found
    const Locked lock(path_);
    bool missing = false;
    Text text = readFile(path_, &missing);
    if (missing) { // preloaded directly on a file not made yet: made as the wrapper makes it
        create(path_, profile_);
        text = readFile(path_);
    }
    // Parsed only when another process (or a person) changed it since; an
    // empty cache holds no ONU, whatever the file's text.
    if (!parsed_ || text.bytes != cachedText_) {
        parsed_ = false;
        cachedText_.clear();
        cached_ = check(path_, text.bytes, profile_);
        cachedText_ = std::move(text.bytes);
        parsed_ = true;
    }
    bool changed = false;
    std::uint8_t result;
    try {
        result = fn(cached_, changed);
        if (changed) {
            std::string out = toJson(cached_, profile_);
            replace(path_, out, text);
            cachedText_ = std::move(out);
        }
    } catch (...) {
        parsed_ = false; // the ONU in memory may be half-changed: the file is the truth
        cachedText_.clear();
        throw;
    }
    return result;
}

void StateFile::prepare(const std::string &given, const Profile &p)
{
    const Exclusive exclusive;
    const std::string path = resolveStatePath(given);
    bool missing = false;
    const Text existing = readFile(path, &missing);
    if (!missing) {
        check(path, existing.bytes, p);
        return;
    }
    const Locked lock(path);
    create(path, p);
}

// Under the lock: FILE with the defaults, linked, not renamed, into place, so
// that a file that appeared meanwhile is kept, and checked.
void StateFile::create(const std::string &path, const Profile &p)
{
    const std::string tmp = writeAside(path, toJson(defaults(p), p), Text{});
    if (::link(tmp.c_str(), path.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return;
    }
    const int error = errno;
    if (error == EEXIST) {
        ::unlink(tmp.c_str());
        check(path, readFile(path).bytes, p);
        return;
    }
    // A file system without hard links: the lock keeps the wrappers out.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        systemFault(path, "cannot create", error);
    }
}

void StateFile::reset(const std::string &given, const Profile &p)
{
    const Exclusive exclusive;
    const std::string path = resolveStatePath(given);
    const Locked lock(path);
    // Whatever it holds, however large, is replaced unread: only its owner and mode are kept.
    Text was;
    was.exists = ::lstat(path.c_str(), &was.st) == 0;
    if (was.exists && !S_ISREG(was.st.st_mode))
        refuseOther(path, was.st.st_mode);
    replace(path, toJson(defaults(p), p), was);
}

} // namespace sim
