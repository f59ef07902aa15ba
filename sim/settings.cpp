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
    return v ? v : "";
}

bool number(std::string_view text, int &out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

Config fromEnvironment()
{
    Config s;
    s.profilePath = env("TARVISH_PROFILE");
    s.statePath = env("TARVISH_SIM_STATE");
    s.absent = env("TARVISH_SIM_ABSENT") == "1";
    parseFaults(env("TARVISH_SIM_FAIL"), 4095,
                [](Config &to, unsigned code, int v) { to.fail[code] = v; }, s);
    parseFaults(env("TARVISH_SIM_REFUSE"), 255,
                [](Config &to, unsigned code, int v) { to.refuse[code] = static_cast<std::uint8_t>(v); },
                s);
    return s;
}

} // namespace

void parseFaults(std::string_view list, int maxValue, void (*apply)(Config &, unsigned, int),
                 Config &into)
{
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        const auto colon = item.find(':');
        int code = -1, value = 0;
        if (colon == std::string_view::npos || !number(item.substr(0, colon), code) ||
            !number(item.substr(colon + 1), value))
            continue;
        if (code >= 0 && protocol::command(static_cast<unsigned>(code)) && value >= 1 && value <= maxValue)
            apply(into, static_cast<unsigned>(code), value);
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
