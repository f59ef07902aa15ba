// libtarvish-sim.so: the simulated stack driver behind the device path.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unistd.h>

#include "commands.hpp"
#include "device.hpp"
#include "exclusive.hpp"
#include "guest.hpp"
#include "onu.hpp"
#include "profile.hpp"
#include "scenario.hpp"
#include "settings.hpp"
#include "simulator.hpp"
#include "state.hpp"
#include "user_memory.hpp"

namespace sim {
namespace {

using protocol::recordSize;
using protocol::requestSize;

// The address a request's buffer field names, wide where the host is.
std::uintptr_t bufferAddress(const Command &cmd, const std::uint8_t *request)
{
    const Layout &layout = layoutOf(cmd, request);
    return layout.buffer ? protocol::bufferAddress(*layout.buffer, request) : 0;
}

class Simulator : public preload::Driver {
public:
    explicit Simulator(const Config &config) : config_(config)
    {
        auto p = std::make_unique<profile::Profile>(); // large: not on the stack
        std::string why;
        if (!loadProfile(config_.profilePath, *p, why)) {
            complain(why); // and the device is absent
            return;
        }
        profile_ = std::move(p);
        if (config_.counted()) {
            try {
                lab_ = std::make_unique<Lab>(config_, *profile_);
            } catch (const StateError &e) {
                complain(e.what()); // and the device is absent
                profile_.reset();
                return;
            }
        }
        if (!config_.statePath.empty())
            file_ = std::make_unique<StateFile>(config_.statePath, *profile_);
        else
            memory_ = defaults(*profile_);
    }

    int open(int flags, const preload::OpenBelow &below) override
    {
        if (config_.absent || !profile_) {
            errno = ENOENT;
            return -1;
        }
        const int saved = errno;
        const int fd = Driver::open(flags, below);
        if (fd >= 0)
            errno = saved;
        return fd;
    }

    // A call that succeeds leaves errno as it was: the JSON reader, the
    // files and the lock all change it on the way.
    int ioctl(int fd, unsigned long code, void *request, preload::IoctlBelow below) override
    {
        const int saved = errno;
        const int ret = exchange(fd, code, request, below);
        if (ret == 0)
            errno = saved;
        return ret;
    }

private:
    int exchange(int, unsigned long code, void *request, preload::IoctlBelow)
    {
        if (!profile_)
            return fail(ENODEV);
        const Command *cmd = command(code);
        if (!cmd)
            return fail(ENOTTY);
        if (int error = lab_ ? 0 : config_.failure(cmd->code))
            return fail(error);
        std::array<std::uint8_t, requestSize> bytes;
        const auto at = reinterpret_cast<std::uintptr_t>(request);
        if (!preload::copyFromUser(bytes.data(), at, bytes.size()))
            return fail(EFAULT);
        // Nothing may unwind into the caller's frames.
        bool answered = false;
        try {
            bytes[0] = answer(*cmd, bytes.data(), at, answered);
        } catch (const Fault &fault) {
            return fail(fault.error);
        } catch (const std::exception &e) { // a state file's fault among them
            complain(e.what());
            return fail(EIO);
        } catch (...) {
            complain("an exchange failed");
            return fail(EIO);
        }
        if (!answered && !preload::copyToUser(at, bytes.data(), recordSize))
            return fail(EFAULT);
        return 0;
    }

    static int fail(int error)
    {
        errno = error;
        return -1;
    }

    std::uint8_t answer(const Command &cmd, std::uint8_t *bytes, std::uintptr_t at, bool &answered)
    {
        if (std::uint8_t code = lab_ ? 0 : config_.refusal(cmd.code))
            return code;
        Request req(cmd, bytes, bufferAddress(cmd, bytes), at);
        const Lab::Serve serve = [&](Onu &onu, bool &changed) {
            // The record goes back last, so before the ONU may change it must be
            // found writable: its own bytes written back unchanged tell.
            if (mayChange(req) && !preload::copyToUser(at, bytes, recordSize))
                throw Fault{EFAULT};
            const std::uint8_t r = handle(*profile_, onu, req);
            changed = req.changed;
            return r;
        };
        // Counted faults and the scenario's steps share the ONU's lock.
        int error = 0;
        const auto exchange = [&](Onu &onu, bool &changed) {
            if (!lab_)
                return serve(onu, changed);
            const Lab::Outcome o = lab_->exchange(cmd.code, onu, changed, serve);
            error = o.error;
            return o.result;
        };
        std::uint8_t result;
        if (file_) {
            result = file_->exchange(exchange);
        } else {
            const Exclusive exclusive;
            bool changed = false;
            result = exchange(memory_, changed);
        }
        if (error)
            throw Fault{error};
        answered = req.answered;
        return result;
    }

    const Config &config_;
    std::unique_ptr<profile::Profile> profile_; // null: it cannot be served
    std::unique_ptr<StateFile> file_;
    std::unique_ptr<Lab> lab_; // null: every fault hits every exchange, and no scenario
    Onu memory_;
};

} // namespace

std::unique_ptr<preload::Driver> makeSimulator(const Config &config)
{
    return std::make_unique<Simulator>(config);
}

} // namespace sim

namespace preload {

// Asked for once, inside pthread_once: it must not throw. A simulator that
// cannot be made leaves the device absent. Made under the guest core's Once,
// not a static local's guard, which a fork during it would leave held in
// the child.
Driver *defaultDriver()
{
    static constinit guest::Once once;
    static sim::Simulator *simulator = nullptr;
    once.run([]() noexcept {
        try {
            simulator = new sim::Simulator(sim::config());
        } catch (const std::exception &e) {
            sim::complain(e.what());
        } catch (...) {
            sim::complain("cannot start");
        }
    });
    return simulator;
}

} // namespace preload
