#include "settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "guest.hpp"

namespace sim {
namespace {

std::string_view env(const char *name)
{
    const char *v = std::getenv(name);
    // A string_view cannot be built from null, so an unset variable reads as an empty one.
    return v ? v : "";
}

bool number(std::string_view text, int &out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "12x" stops at x and is refused.
    return ec == std::errc{} && end == text.data() + text.size();
}

Config fromEnvironment()
{
    Config s;
    s.profilePath = env("TARVISH_PROFILE");
    s.statePath = env("TARVISH_SIM_STATE");
    s.absent = env("TARVISH_SIM_ABSENT") == "1";
    parseFaults(env("TARVISH_SIM_FAIL"), 4095,
                [](Config &to, unsigned code, int v, When w) {
                    to.fail[code] = v;
                    to.failWhen[code] = w;
                },
                s);
    parseFaults(env("TARVISH_SIM_REFUSE"), 255,
                [](Config &to, unsigned code, int v, When w) {
                    to.refuse[code] = static_cast<std::uint8_t>(v);
                    to.refuseWhen[code] = w;
                },
                s);
    const std::string_view seed = env("TARVISH_SIM_SEED");
    std::from_chars(seed.data(), seed.data() + seed.size(), s.seed);
    s.scenarioPath = env("TARVISH_SIM_SCENARIO");
    s.progressPath = env("TARVISH_SIM_PROGRESS");
    return s;
}

} // namespace

bool Config::counted() const
{
    const auto some = [](const auto &whens) {
        for (const When &w : whens)
            if (w.counted())
                return true;
        return false;
    };
    return !scenarioPath.empty() || some(failWhen) || some(refuseWhen);
}

void parseFaults(std::string_view list, int maxValue, void (*apply)(Config &, unsigned, int, When),
                 Config &into)
{
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        const auto colon = item.find(':');
        const auto second = item.find(':', colon == std::string_view::npos ? colon : colon + 1);
        int code = -1, value = 0;
        if (colon == std::string_view::npos || !number(item.substr(0, colon), code) ||
            !number(item.substr(colon + 1, second == std::string_view::npos ? second : second - colon - 1), value))
            continue;
        const auto when = parseWhen(second == std::string_view::npos ? "" : item.substr(second + 1));
        if (when && code >= 0 && protocol::command(static_cast<unsigned>(code)) && value >= 1 && value <= maxValue)
            apply(into, static_cast<unsigned>(code), value, *when);
    }
}

void complain(std::string_view what) noexcept
{
    // No heap: it may report that the heap ran out. Through the guest core:
    // never SIGPIPE, never a wait, errno kept.
    char text[2048];
    const std::size_t n = what.copy(text, sizeof text - 1);
    text[n] = 0;
    guest::say("tarvish-sim: ", text);
}

// A fork during the first read leaves the child free to read them again.
const Config &config()
{
    static constinit guest::Once once;
    static const Config *s = nullptr;
    once.run([] { s = new Config(fromEnvironment()); });
    return *s;
}

} // namespace sim
