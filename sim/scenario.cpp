#include "scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <tuple>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

#include "faults.hpp"
#include "printable.hpp"
#include "state.hpp"

namespace sim {
namespace {

using Json = nlohmann::json;

[[noreturn]] void refuse(const std::string &path, const std::string &fault)
{
    throw StateError(path.empty() ? fault : path + ": " + fault);
}

// The most a step may wait: beyond it a test would never see the step.
constexpr double latestSeconds = 1e6;

void onlyKeys(const Json &j, const std::string &path, std::initializer_list<std::string_view> keys)
{
    if (!j.is_object())
        refuse(path, std::string("expected an object, got ") + j.type_name());
    for (const auto &item : j.items())
        if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
            refuse((path.empty() ? "" : path + ".") + shown(item.key().substr(0, 64)), "unknown key");
}

std::uint64_t positive(const Json &j, const std::string &path)
{
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() < 1)
        refuse(path, "expected an integer 1 or more, got " + shown(j.dump().substr(0, 64)));
    return j.get<std::uint64_t>();
}

unsigned commandOf(const Json &j, const std::string &path)
{
    const protocol::Command *c = nullptr;
    if (j.is_string())
        c = commandNamed(j.get_ref<const std::string &>());
    else if (j.is_number_unsigned() && j.get<std::uint64_t>() < protocol::commandCodes)
        c = protocol::command(j.get<unsigned>());
    if (!c)
        refuse(path, "unknown command " + shown(j.dump().substr(0, 64)) +
                         " (a name of EponStackCmd such as EPON_CMD_LLID, LLID or llid, or its number)");
    return c->code;
}

Step stepOf(const Json &j, const std::string &path, const profile::Profile &p)
{
    onlyKeys(j, path, {"at", "after", "state", "increase"});
    Step s;
    if (j.contains("at") == j.contains("after"))
        refuse(path, "expected one of \"at\" (seconds from the start) and \"after\" (a command's exchanges)");
    if (j.contains("at")) {
        const Json &at = j.at("at");
        if (!at.is_number() || !(at.get<double>() >= 0 && at.get<double>() <= latestSeconds))
            refuse(path + ".at", "expected seconds from the start, 0.." + std::to_string(int(latestSeconds)) +
                                     ", got " + shown(at.dump().substr(0, 64)));
        s.atNs = static_cast<std::uint64_t>(std::llround(at.get<double>() * 1e9));
    } else {
        const Json &after = j.at("after");
        onlyKeys(after, path + ".after", {"command", "count"});
        if (!after.contains("command") || !after.contains("count"))
            refuse(path + ".after", "expected {\"command\": NAME, \"count\": N}");
        s.command = commandOf(after.at("command"), path + ".after.command");
        s.count = positive(after.at("count"), path + ".after.count");
    }
    if (!j.contains("state") && !j.contains("increase"))
        refuse(path, "expected \"state\" (keys to set), \"increase\" (integers to add to) or both");
    // Checked now on the factory's ONU: a part that fits no state file is
    // refused before the program starts, with its key path.
    Onu trial = defaults(p);
    for (auto [key, into, how] : {std::tuple{"state", &s.set, Merge::set},
                                  std::tuple{"increase", &s.increase, Merge::increase}})
        if (j.contains(key)) {
            if (!j.at(key).is_object())
                refuse(path + "." + key, std::string("expected an object of state file keys, got ") +
                                             j.at(key).type_name());
            *into = j.at(key).dump();
            mergeJson(trial, *into, p, how, path + "." + key);
        }
    return s;
}

Progress parseProgress(const std::string &text)
{
    Progress pr;
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_object() || !j.value("started_ns", Json()).is_number_unsigned() ||
        !j.value("steps_applied", Json()).is_number_unsigned() || !j.value("exchanges", Json()).is_object())
        throw StateError("not a progress file");
    pr.startedNs = j.at("started_ns").get<std::uint64_t>();
    pr.applied = j.at("steps_applied").get<std::size_t>();
    for (const auto &item : j.at("exchanges").items()) {
        const protocol::Command *c = commandNamed(item.key());
        if (!c || !item.value().is_number_unsigned())
            throw StateError("not a progress file");
        pr.exchanges[c->code] = item.value().get<std::uint64_t>();
    }
    return pr;
}

std::string progressText(const Progress &pr)
{
    Json exchanges = Json::object();
    for (unsigned code = 0; code < pr.exchanges.size(); ++code)
        if (pr.exchanges[code])
            exchanges[std::to_string(code)] = pr.exchanges[code];
    return Json{{"started_ns", pr.startedNs}, {"steps_applied", pr.applied}, {"exchanges", exchanges}}.dump() +
           "\n";
}

Progress readProgress(const std::string &path)
{
    bool missing = false;
    const std::string text = readCompanion(path, missing);
    if (missing)
        return {};
    try {
        return parseProgress(text);
    } catch (const StateError &e) {
        throw StateError(path + ": " + e.what());
    }
}

} // namespace

std::uint64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::vector<Step> loadScenario(const std::string &path, const profile::Profile &p)
{
    bool missing = false;
    const std::string text = readCompanion(path, missing);
    if (missing)
        throw StateError(path + ": no such file");
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded())
        throw StateError(path + ": not valid JSON");
    try {
        onlyKeys(j, "", {"steps"});
        if (!j.contains("steps") || !j.at("steps").is_array())
            refuse("steps", "expected an array of steps");
        std::vector<Step> steps;
        for (std::size_t i = 0; i < j.at("steps").size(); ++i)
            steps.push_back(stepOf(j.at("steps")[i], "steps." + std::to_string(i), p));
        return steps;
    } catch (const StateError &e) {
        throw StateError(path + ": " + e.what());
    }
}

void startProgress(const std::string &path)
{
    Progress pr;
    pr.startedNs = monotonicNs();
    writeCompanion(path, progressText(pr));
}

Lab::Lab(const Config &config, const profile::Profile &p)
    : config_(config), profile_(p), shared_(!config.statePath.empty() && !config.progressPath.empty())
{
    if (!config.scenarioPath.empty())
        steps_ = loadScenario(config.scenarioPath, p);
}

void Lab::applyDue(Onu &onu, Progress &progress, bool &changed) const
{
    const std::uint64_t elapsed = monotonicNs() - progress.startedNs;
    for (; progress.applied < steps_.size(); ++progress.applied) {
        const Step &s = steps_[progress.applied];
        if (s.atNs ? elapsed < *s.atNs : progress.exchanges[s.command] < s.count)
            return;
        if (!s.set.empty())
            mergeJson(onu, s.set, profile_, Merge::set, "");
        if (!s.increase.empty())
            mergeJson(onu, s.increase, profile_, Merge::increase, "");
        changed = true;
    }
}

Lab::Outcome Lab::exchange(unsigned code, Onu &onu, bool &changed, const Serve &serve)
{
    // The program's errno survives an exchange that succeeds; the JSON reader clears it.
    struct KeptErrno {
        int saved = errno;
        ~KeptErrno() { errno = saved; }
    } kept;
    Progress progress = shared_ ? readProgress(config_.progressPath) : own_;
    if (!progress.startedNs)
        progress.startedNs = monotonicNs();
    applyDue(onu, progress, changed);
    const std::uint64_t n = ++progress.exchanges[code];
    Outcome out;
    if (config_.fail[code] && hits(config_.failWhen[code], n, config_.seed, code, FaultKind::fail)) {
        out.error = config_.fail[code];
    } else if (config_.refuse[code] && hits(config_.refuseWhen[code], n, config_.seed, code, FaultKind::refuse)) {
        out.result = config_.refuse[code];
    } else {
        bool served = false;
        try {
            out.result = serve(onu, served);
        } catch (const Fault &f) { // before the ONU changed: the count and the steps stand
            out.error = f.error;
        }
        changed = changed || served;
    }
    applyDue(onu, progress, changed);
    if (shared_)
        writeCompanion(config_.progressPath, progressText(progress));
    else
        own_ = progress;
    return out;
}

} // namespace sim
