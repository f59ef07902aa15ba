#include "faults.hpp"

#include <charconv>

namespace sim {
namespace {

bool decimal(std::string_view s, std::uint64_t &out)
{
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
}

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

constexpr std::string_view commandPrefix = "EPON_CMD_";

bool lowerCaseOf(std::string_view lower, std::string_view name)
{
    if (lower.size() != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (lower[i] != (name[i] >= 'A' && name[i] <= 'Z' ? name[i] - 'A' + 'a' : name[i]))
            return false;
    return true;
}

} // namespace

std::optional<When> parseWhen(std::string_view text)
{
    When w;
    if (text.empty())
        return w;
    if (text.back() == '%') {
        text.remove_suffix(1);
        const auto dot = text.find('.');
        const std::string_view whole = text.substr(0, dot);
        std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
        std::uint64_t units = 0, part = 0;
        if (!decimal(whole, units) || units > 100 || fraction.size() > 4 ||
            (dot != std::string_view::npos && !decimal(fraction, part)))
            return std::nullopt;
        for (std::size_t i = fraction.size(); i < 4; ++i)
            part *= 10;
        units = units * 10000 + part;
        if (units == 0 || units > certain)
            return std::nullopt;
        w.kind = When::chance;
        w.millionths = static_cast<std::uint32_t>(units);
        return w;
    }
    w.kind = When::nth;
    if (text.back() == '-') {
        text.remove_suffix(1);
        w.kind = When::from;
    }
    if (!decimal(text, w.n) || w.n == 0 || w.n > (std::uint64_t{1} << 62))
        return std::nullopt;
    return w;
}

std::string whenText(const When &w)
{
    switch (w.kind) {
    case When::every: return "";
    case When::nth: return std::to_string(w.n);
    case When::from: return std::to_string(w.n) + "-";
    case When::chance: break;
    }
    std::string fraction = std::to_string(w.millionths % 10000);
    fraction.insert(0, 4 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    return std::to_string(w.millionths / 10000) + (fraction.empty() ? "" : "." + fraction) + "%";
}

bool hits(const When &w, std::uint64_t n, std::uint64_t seed, unsigned code, FaultKind kind)
{
    switch (w.kind) {
    case When::every: return true;
    case When::nth: return n == w.n;
    case When::from: return n >= w.n;
    case When::chance: break;
    }
    const std::uint64_t draw =
        mix(mix(mix(seed) ^ (std::uint64_t{code} << 8 | static_cast<std::uint64_t>(kind))) ^ n);
    return draw % certain < w.millionths;
}

const protocol::Command *commandNamed(std::string_view s)
{
    for (const protocol::Command &c : protocol::commands()) {
        std::string_view bare = c.name;
        if (bare.substr(0, commandPrefix.size()) == commandPrefix)
            bare.remove_prefix(commandPrefix.size());
        if (c.name == s || bare == s || lowerCaseOf(s, bare))
            return &c;
    }
    std::uint64_t code = 0;
    return decimal(s, code) && code < protocol::commandCodes ? protocol::command(static_cast<unsigned>(code)) : nullptr;
}

} // namespace sim
