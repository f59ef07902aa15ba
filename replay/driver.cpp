// libtarvish-replay.so: the device as a recording shows it. Every process
// tarvish-replay starts answers its opens and exchanges from the recording,
// at one position shared through a file in the wrapper's private directory
// (locked around each step). docs/recording.md tells what it matches.
//
// TARVISH_REPLAY_RECORDING=FILE  the recording, already checked by the wrapper
// TARVISH_REPLAY_SHARED=FILE     the shared position and counts
// TARVISH_REPLAY_IGNORE=CODE:FIELD,...  fields left out of the comparison
// TARVISH_REPLAY_UNORDERED=1     each command's exchanges in their own order
// TARVISH_REPLAY_THEN=sim        after the recording's end, the layer below
//                                (the simulator, preloaded after this library) answers
// TARVISH_REPLAY_PROFILE=FILE    the profile tarvish-replay was given: lays out statistics
//                                entries (the program's TARVISH_PROFILE may be anything)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device.hpp"
#include "guest.hpp"
#include "match.hpp"
#include "profile.hpp"
#include "recording.hpp"
#include "shared.hpp"
#include "user_memory.hpp"

namespace replay {
namespace {

using protocol::bufferAddress;
using protocol::requestSize;

// Through the guest core: never SIGPIPE, never a wait on a full pipe, errno kept.
void say(const std::string &line)
{
    guest::say("tarvish-replay: ", line.c_str());
}

// Sets errno and gives -1, so that a caller can fail in one return statement.
int fail(int error)
{
    errno = error;
    return -1;
}

// The shared file, this process's own descriptor of it (a forked child's
// lock must not be its parent's: the guest core closes the child's copy),
// which the core tells is still ours before each use. The lock between
// threads is the core's (fork() waits for a step, a child finds it free);
// the one between processes is waited for within the core's bound.
class Position {
public:
    // Opens nothing yet: the first update() does that through ready().
    explicit Position(std::string path) : path_(std::move(path)) {}

    // Runs `fn` on the shared counts under the lock; false when the file is
    // gone or its lock cannot be had.
    template <class Fn>
    bool update(Fn fn)
    {
        const guest::Locked guard(mutex_);
        const int fd = ready();
        if (fd < 0)
            return false;
        if (const int error = guest::lockExclusive(fd)) {
            say(path_ + ": cannot lock: " +
                (error == ETIMEDOUT ? std::string("held by another process for more than 5 s") : std::strerror(error)) +
                "; the exchange fails");
            return false;
        }
        Shared s{};
        const bool ok = ::pread(fd, &s, sizeof s, 0) == static_cast<ssize_t>(sizeof s);
        if (ok) {
            fn(s);
            [[maybe_unused]] ssize_t n = ::pwrite(fd, &s, sizeof s, 0);
        }
        ::flock(fd, LOCK_UN);
        return ok;
    }

private:
    int ready()
    {
        if (const int fd = fd_.get(); fd >= 0)
            return fd;
        const guest::Opened o = guest::open(path_.c_str(), O_RDWR, false, 0, guest::regular);
        if (o.fd < 0) {
            say(path_ + ": " + o.why);
            return -1;
        }
        return fd_.keep(o.fd) ? o.fd : -1;
    }

    std::string path_;
    guest::Lock mutex_;
    guest::Descriptor fd_;
};

class Replay : public preload::Driver {
public:
    // A call that succeeds leaves errno as it was.
    int open(int flags, const preload::OpenBelow &openBelow) override
    {
        const int saved = errno;
        const int fd = opening(flags, openBelow);
        if (fd >= 0)
            errno = saved;
        return fd;
    }

    int ioctl(int fd, unsigned long code, void *request, preload::IoctlBelow below) override
    {
        const int saved = errno;
        int ret;
        try {
            ret = exchange(fd, static_cast<unsigned>(code), request, below);
        } catch (...) {
            return fail(EIO);
        }
        if (ret >= 0)
            errno = saved;
        return ret;
    }

private:
    int opening(int flags, const preload::OpenBelow &openBelow)
    {
        try {
            if (!loaded())
                return fail(EIO);
            const Event *match = nullptr;
            int error = 0;
            bool below = false;
            const bool stepped = position_->update([&](Shared &s) {
                const std::size_t *at = next(s, nullptr);
                if (s.derailed) {
                    error = mismatchErrno;
                } else if (!at && thenSim_) {
                    below = true;
                } else if (!at) {
                    error = beyondErrno;
                    if (!s.beyond++)
                        say("pid " + std::to_string(preload::processId()) +
                            ": an open of the device after the recording's end");
                } else if (const Event &e = recording_.events[*at]; e.kind != Event::Open) {
                    error = mismatchErrno;
                    derail(s, e, "recorded " + commandName(e.code) + ", the program opened the device");
                } else {
                    match = &e;
                    advance(s, nullptr);
                }
            });
            if (!stepped)
                return fail(EIO);
            if (below)
                return openBelow(flags);
            if (!match)
                return fail(error ? error : EIO);
            if (match->ret < 0)
                return fail(match->error);
            // With the simulator below, every descriptor is one it knows, for the exchanges after the end.
            if (thenSim_)
                return openBelow(flags);
            return Driver::open(flags, openBelow);
        } catch (...) {
            return fail(EIO);
        }
    }

    bool loaded()
    {
        once_.run([this] {
            const char *file = std::getenv("TARVISH_REPLAY_RECORDING");
            const char *shared = std::getenv("TARVISH_REPLAY_SHARED");
            if (!file || !shared) {
                say("TARVISH_REPLAY_RECORDING and TARVISH_REPLAY_SHARED are not set: run through tarvish-replay");
                return;
            }
            const profile::Profile *p = nullptr;
            if (const char *path = std::getenv("TARVISH_REPLAY_PROFILE"); path && *path) {
                profile_ = std::make_unique<profile::Profile>();
                if (profile::Error e; profile::load(path, *profile_, e))
                    p = profile_.get();
            }
            try {
                recording_ = load(file, p);
            } catch (const Refused &r) {
                say(r.what());
                return;
            }
            if (const char *ignore = std::getenv("TARVISH_REPLAY_IGNORE"))
                ignored_ = decode(ignore);
            const char *unordered = std::getenv("TARVISH_REPLAY_UNORDERED");
            unordered_ = unordered && *unordered == '1';
            const char *then = std::getenv("TARVISH_REPLAY_THEN");
            thenSim_ = then && std::strcmp(then, "sim") == 0;
            for (std::size_t i = 0; i < recording_.events.size(); ++i) {
                const Event &e = recording_.events[i];
                if (e.kind == Event::Close)
                    continue;
                order_.push_back(i);
                byCode_[e.kind == Event::Open ? protocol::commandCodes : std::min(e.code, protocol::commandCodes - 1)]
                    .push_back(i);
            }
            position_ = std::make_unique<Position>(shared);
            ready_ = true;
        });
        return ready_;
    }

    // The recorded event the next exchange of `code` (null: an open) is to
    // match, or null after the end.
    const std::size_t *next(const Shared &s, const unsigned *code) const
    {
        // One sequence for everything: an open and an ioctl compete for the same next event.
        if (!unordered_)
            return s.next < order_.size() ? &order_[s.next] : nullptr;
        const std::size_t slot = code ? std::min(*code, protocol::commandCodes - 1) : protocol::commandCodes;
        const std::vector<std::size_t> &list = byCode_[slot];
        return s.perCode[slot] < list.size() ? &list[s.perCode[slot]] : nullptr;
    }

    // Call it under the same lock and with the same code as the next() that found the event, or
    // another list moves on.
    void advance(Shared &s, const unsigned *code) const
    {
        if (!unordered_)
            ++s.next;
        else
            ++s.perCode[code ? std::min(*code, protocol::commandCodes - 1) : protocol::commandCodes];
    }

    // Marks the shared state, so one mismatch stops the replay for all processes. The position
    // stays where it is.
    void derail(Shared &s, const Event &e, const std::string &why) const
    {
        s.derailed = 1;
        ++s.mismatches;
        say("mismatch at seq " + std::to_string(e.seq) + " (line " + std::to_string(e.line) + ", pid " +
            std::to_string(e.pid) + " in the recording), program pid " + std::to_string(preload::processId()) +
            ": " + why);
    }

    int exchange(int fd, unsigned code, void *request, preload::IoctlBelow below)
    {
        if (!loaded())
            return fail(EIO);
        Sent sent{code, std::nullopt, {}};
        std::uint8_t bytes[requestSize];
        const auto at = reinterpret_cast<std::uintptr_t>(request);
        const protocol::Command *cmd = protocol::command(code);
        const protocol::Buffer *buffer = nullptr;
        std::uintptr_t address = 0;
        if (preload::copyFromUser(bytes, at, sizeof bytes)) {
            Record r;
            std::memcpy(r.data(), bytes, r.size());
            sent.record = r;
            if (cmd)
                buffer = protocol::layoutOf(*cmd, bytes).buffer;
            if (buffer) {
                address = bufferAddress(*buffer, bytes);
                bool carriesIn = false;
                for (const protocol::Field &f : buffer->entry)
                    carriesIn |= protocol::travelsIn(f.way, bytes[1]);
                if (carriesIn && !buffer->secret && buffer->entrySize) {
                    sent.in.resize(protocol::entriesOf(*buffer, bytes) * buffer->entrySize);
                    if (!preload::copyFromUser(sent.in.data(), address, sent.in.size()))
                        sent.in.clear();
                }
            }
        }
        const Event *match = nullptr;
        int error = 0;
        bool simulated = false;
        const bool stepped = position_->update([&](Shared &s) {
            ++s.exchanges;
            const std::size_t *i = next(s, &code);
            if (s.derailed) {
                error = mismatchErrno;
            } else if (!i && thenSim_) {
                simulated = true;
                ++s.simulated;
            } else if (!i) {
                error = beyondErrno;
                if (!s.beyond++)
                    say("pid " + std::to_string(preload::processId()) + ": " + commandName(code) +
                        " after the recording's end (it holds " + std::to_string(recording_.exchanges()) +
                        " exchanges)");
            } else if (const Event &e = recording_.events[*i];
                       e.kind != Event::Ioctl || e.code != code || !difference(e, sent, ignored_).empty()) {
                error = mismatchErrno;
                derail(s, e, e.kind == Event::Ioctl ? difference(e, sent, ignored_)
                                                    : "recorded an open of the device, sent " + commandName(code));
            } else if (e.unknownLayout) {
                // Answering it would hand the program zeros, or its own bytes, as the device's counters.
                error = mismatchErrno;
                derail(s, e, commandName(code) + ": statistics no profile lays out, not answered (--profile)");
            } else {
                match = &e;
                ++s.matched;
                advance(s, &code);
            }
        });
        if (!stepped)
            return fail(EIO);
        if (simulated)
            return below(fd, static_cast<unsigned long>(code), request);
        if (!match)
            return fail(error ? error : EIO);
        if (match->ret != 0)
            return match->ret < 0 ? fail(match->error) : match->ret;
        if (match->answered && sent.record) {
            // The driver's answer: the result and what travels out; what
            // the program sent stays as sent.
            Record answer = *sent.record;
            answer[0] = (*match->answered)[0];
            if (const protocol::Layout *layout = match->layout())
                for (const protocol::Field &f : layout->fields)
                    if (protocol::travelsOut(f.way, answer[1]))
                        std::memcpy(answer.data() + f.at, match->answered->data() + f.at, f.width);
            if (!preload::copyToUser(at, answer.data(), answer.size()))
                return fail(EFAULT);
        }
        if (!match->out.empty() && !preload::copyToUser(address, match->out.data(), match->out.size()))
            return fail(EFAULT);
        return 0;
    }

    guest::Once once_; // a fork during the loading leaves the child free to load again
    bool ready_ = false;
    std::unique_ptr<profile::Profile> profile_;
    Recording recording_;
    IgnoreList ignored_;
    bool unordered_ = false;
    bool thenSim_ = false;
    // Indexes into the recording's events, closes left out; Shared::next counts along this list.
    std::vector<std::size_t> order_;
    // One list per command code and a last one for opens, used in unordered mode.
    std::vector<std::size_t> byCode_[protocol::commandCodes + 1];
    std::unique_ptr<Position> position_;
};

} // namespace
} // namespace replay

namespace preload {

Driver *defaultDriver()
{
    static constinit guest::Once once;
    static replay::Replay *replay = nullptr;
    once.run([] { replay = new replay::Replay; });
    return replay;
}

} // namespace preload
