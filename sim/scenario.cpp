#include "scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The progress file holds one record, read and rewritten in place: every
// process reads it under the state file's lock, so no rename is needed (on
// some file systems a rename costs more than the whole exchange).
constexpr char progressMagic[16] = "tarvish-sim-pro";

struct ProgressRecord {
    char magic[16];
    Progress progress;
};
static_assert(std::is_trivially_copyable_v<ProgressRecord>);

// Open for one exchange, as the state file's companions are: never through a
// link, never a FIFO or device, close-on-exec.
class ProgressFile {
public:
    explicit ProgressFile(const std::string &path) : path_(path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ < 0)
            fault(errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno));
        struct stat st;
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fault("not a regular file, not used");
        }
    }
    ~ProgressFile() { ::close(fd_); }
    ProgressFile(const ProgressFile &) = delete;
    ProgressFile &operator=(const ProgressFile &) = delete;

    // An empty file is a tree that has not started.
    Progress read()
    {
        ProgressRecord r{};
        const ssize_t n = ::pread(fd_, &r, sizeof r, 0);
        if (n == 0)
            return {};
        if (n != static_cast<ssize_t>(sizeof r) || std::memcmp(r.magic, progressMagic, sizeof r.magic) != 0)
            fault("not a progress file of this simulator");
        return r.progress;
    }

    void write(const Progress &progress)
    {
        ProgressRecord r{};
        std::memcpy(r.magic, progressMagic, sizeof r.magic);
        r.progress = progress;
        if (::pwrite(fd_, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
            fault(std::string("cannot write: ") + std::strerror(errno));
    }

private:
    [[noreturn]] void fault(const std::string &why)
    {
        throw StateError(path_ + ": " + why);
    }

    std::string path_;
    int fd_ = -1;
};

} // namespace

std::uint64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::vector<Step> loadScenario(const std::string &path, const profile::Profile &p, std::string *read)
{
    bool missing = false;
    const std::string text = readLikeState(path, missing);
    if (read)
        *read = text;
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
    ProgressFile(path).write(pr);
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
        const Step &s = steps_[static_cast<std::size_t>(progress.applied)];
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
    std::optional<ProgressFile> file;
    if (shared_)
        file.emplace(config_.progressPath);
    Progress progress = file ? file->read() : own_;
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
    if (file)
        file->write(progress);
    else
        own_ = progress;
    return out;
}

} // namespace sim
