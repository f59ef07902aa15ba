/*
 * Turns the driver's bare numbers into names and limits, using an optional profile. load() sets
 * the one pointer that the other methods read; while it is empty they answer null, 0 or the plain
 * number. A refusal is named in two steps: the command table gives the code of the command the
 * operation sends, then the profile is asked for the name of that code and return value.
 */
#include "driver.hpp"

#include <string_view>

#include "commands.hpp"
#include "printable.hpp"

namespace tarvishctl {
namespace {

// The command an exported operation sends, as the command table lists its
// senders ("eponStack_CtlCfgShaper, eponStack_CtlDelShaper").
const protocol::Command *sentBy(std::string_view operation)
{
    for (const protocol::Command &c : protocol::commands()) {
        std::string_view senders = c.function;
        while (!senders.empty()) {
            const auto comma = senders.find(',');
            // Compares whole names, so one that merely begins another does not match. Without a
            // comma, substr takes all that is left.
            if (senders.substr(0, comma) == operation)
                return &c;
            if (comma == std::string_view::npos)
                break;
            senders.remove_prefix(comma + 1);
            while (!senders.empty() && senders.front() == ' ')
                senders.remove_prefix(1);
        }
    }
    return nullptr;
}

} // namespace

bool Driver::load(const std::string &given, std::string &error)
{
    // Dropped first, so a failed load leaves no profile and not the previous one.
    profile_.reset();
    const char *path = profile::choose(given.empty() ? nullptr : given.c_str());
    if (!path)
        return true;
    auto p = std::make_unique<profile::Profile>();
    profile::Error e;
    if (!profile::load(path, *p, e)) {
        const std::string file = protocol::shown(path);
        const std::string why = protocol::shown(e.c_str());
        // The reader names the file itself when it cannot read it.
        error = "profile " + (why.rfind(file, 0) == 0 ? why : file + ": " + why);
        return false;
    }
    profile_ = std::move(p);
    return true;
}

const char *Driver::refusal(const Call &call) const
{
    // The cast below keeps 8 bits; without this limit an rc of 259 would be looked up as 3.
    if (!profile_ || !call.refused() || call.rc > 255)
        return nullptr;
    const protocol::Command *c = sentBy(call.operation);
    return c ? profile_->refusalName(c->code, static_cast<std::uint8_t>(call.rc)) : nullptr;
}

Value Driver::mpcp(std::uint8_t status) const
{
    const char *name = profile_ ? profile_->mpcpName(status) : nullptr;
    return name ? Value::number(status).named(name) : Value::number(status);
}

const profile::Stats *Driver::stats(std::uint8_t kind) const
{
    return profile_ ? profile_->statsKind(kind) : nullptr;
}

unsigned Driver::links() const
{
    return profile_ ? profile_->capacities.links : 0;
}

unsigned Driver::queueTable() const
{
    return profile_ ? profile_->capacities.queueTable : 0;
}

} // namespace tarvishctl
