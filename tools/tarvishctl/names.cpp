#include "names.hpp"

#include <cstring>
#include <string_view>

#include "commands.hpp"

namespace tarvishctl {
namespace {

// Large: static storage, one profile at a time.
profile::Profile loaded;

// The command an exported operation sends, as the command table lists its
// senders ("eponStack_CtlCfgShaper, eponStack_CtlDelShaper").
const protocol::Command *sentBy(std::string_view operation)
{
    for (const protocol::Command &c : protocol::commands()) {
        std::string_view senders = c.function;
        while (!senders.empty()) {
            const auto comma = senders.find(',');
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

bool Names::load(const char *given, Sink &error)
{
    profile_ = nullptr;
    const char *path = profile::choose(given && given[0] ? given : nullptr);
    if (!path)
        return true;
    profile::Error e;
    if (!profile::load(path, loaded, e)) {
        // The reader names the file itself when it cannot read it.
        error.put("profile ");
        if (std::strncmp(e.c_str(), path, std::strlen(path)) != 0) {
            error.shown(path);
            error.put(": ");
        }
        error.shown(e.c_str());
        return false;
    }
    profile_ = &loaded;
    return true;
}

const char *Names::refusal(const Call &call) const
{
    if (!profile_ || !call.refused() || call.rc > 255)
        return nullptr;
    const protocol::Command *c = sentBy(call.operation);
    return c ? profile_->refusalName(c->code, static_cast<std::uint8_t>(call.rc)) : nullptr;
}

const char *Names::mpcp(std::uint8_t status) const
{
    return profile_ ? profile_->mpcpName(status) : nullptr;
}

const profile::Stats *Names::stats(std::uint8_t kind) const
{
    return profile_ ? profile_->statsKind(kind) : nullptr;
}

unsigned Names::links() const
{
    return profile_ ? profile_->capacities.links : 0;
}

unsigned Names::queueTable() const
{
    return profile_ ? profile_->capacities.queueTable : 0;
}

} // namespace tarvishctl
