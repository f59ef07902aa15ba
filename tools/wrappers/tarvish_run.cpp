// tarvish-run: what the tarvish-sim script execs. It passes the tool
// ("sim"), the directory of the libraries and that of the installed profiles
// ahead of the caller's own arguments. (tarvish-trace is a script alone.)
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sys/random.h>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "elf.hpp"
#include "faults.hpp"
#include "onu.hpp"
#include "private_dir.hpp"
#include "profile.hpp"
#include "run_command.hpp"
#include "scenario.hpp"
#include "state.hpp"

namespace {

constexpr int usageStatus = 2;

// One line on standard error, then exit 2: nothing has started.
struct Usage {
    std::string line;
};
struct Help {
    std::string text;
};

std::string tool = "tarvish-run";

void complain(const std::string &line)
{
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), line.c_str());
}

std::optional<int> decimal(std::string_view s, int first, int last)
{
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < first || v > last)
        return std::nullopt;
    return v;
}

// The request numbers, as "0..30 but 24": the table's range and the numbers in it that no command takes.
std::string codeRange()
{
    std::string gaps;
    for (unsigned code = 0; code < protocol::commandCodes; ++code)
        if (!protocol::command(code))
            gaps += (gaps.empty() ? " but " : ", ") + std::to_string(code);
    return "0.." + std::to_string(protocol::commandCodes - 1) + gaps;
}

unsigned commandCode(std::string_view s, const std::string &option)
{
    if (const protocol::Command *c = sim::commandNamed(s))
        return c->code;
    throw Usage{option + ": unknown command '" + std::string(s) +
                "' (a name of EponStackCmd such as EPON_CMD_FEC, FEC or fec, or " + codeRange() + ")"};
}

int errnoValue(std::string_view s, const std::string &option)
{
    if (auto n = decimal(s, 1, 4095))
        return *n;
    for (int e = 1; e <= 4095; ++e)
        if (const char *name = strerrorname_np(e); name && s == name)
            return e;
    throw Usage{option + ": unknown errno '" + std::string(s) + "' (a name such as EIO, or 1..4095)"};
}

// COMMAND=VALUE[:WHEN] items, the last for one command winning, as
// CODE:VALUE[:WHEN],... `fallback`, when not empty, stands for a VALUE left
// out before a WHEN.
// Whether any hits some exchanges only goes to `counted`, by chance to `chance`.
std::string faults(const std::vector<std::string> &items, const std::string &option,
                   int (*value)(std::string_view, const std::string &), std::string_view fallback,
                   bool &counted, bool &chance)
{
    std::vector<std::string> byCode(protocol::commandCodes);
    const std::string form = fallback.empty() ? "COMMAND=CODE[:WHEN]" : "COMMAND=ERRNO[:WHEN] or COMMAND:WHEN";
    for (const std::string &item : items) {
        const std::string_view whole = item;
        const auto colon = whole.find(':');
        const std::string_view head = whole.substr(0, colon);
        const auto eq = head.find('=');
        if (eq == std::string_view::npos && (fallback.empty() || colon == std::string_view::npos))
            throw Usage{option + ": expected " + form + ", got '" + item + "'"};
        const int v = value(eq == std::string_view::npos ? fallback : head.substr(eq + 1), option);
        const auto when = sim::parseWhen(colon == std::string_view::npos ? "" : whole.substr(colon + 1));
        if (!when || (colon != std::string_view::npos && !when->counted()))
            throw Usage{option + ": '" + item + "': WHEN is N (the Nth exchange of COMMAND), N- (the Nth and every "
                                                "one after it) or P% (each by chance, P above 0 and at most 100)"};
        counted = counted || when->counted();
        chance = chance || when->kind == sim::When::chance;
        const std::string suffix = when->counted() ? ":" + sim::whenText(*when) : "";
        byCode[commandCode(head.substr(0, eq), option)] = std::to_string(v) + suffix;
    }
    std::string list;
    for (unsigned code = 0; code < byCode.size(); ++code)
        if (!byCode[code].empty())
            list += (list.empty() ? "" : ",") + std::to_string(code) + ":" + byCode[code];
    return list;
}

int resultValue(std::string_view s, const std::string &option)
{
    if (auto n = decimal(s, 1, 255))
        return *n;
    throw Usage{option + ": result '" + std::string(s) + "' is not 1..255"};
}

std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::vector<char> cwd(4096);
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE)
            throw Usage{"cannot name the working directory: " + std::string(std::strerror(errno))};
        cwd.resize(2 * cwd.size());
    }
    return std::string(cwd.data()) + "/" + path;
}

// The file itself where FILE is a link to it, so that every process locks and
// replaces the same file.
std::string resolved(const std::string &path)
{
    if (char *real = ::realpath(path.c_str(), nullptr)) {
        std::string s = real;
        std::free(real);
        return s;
    }
    return absolute(path);
}

void setOrUnset(const char *name, const std::string &value)
{
    if (value.empty())
        ::unsetenv(name);
    else
        ::setenv(name, value.c_str(), 1);
}

std::string library(const std::string &libdir, const char *name, const std::string &option)
{
    const std::string path = libdir + "/" + name;
    if (::access(path.c_str(), R_OK) != 0)
        throw Usage{(option.empty() ? "" : option + ": ") + path + ": " + std::strerror(errno)};
    return path;
}

// The file execvp() would run for `name`, searching PATH as it does; empty
// when there is none to inspect (execvp() then says why).
std::string locate(const std::string &name)
{
    const auto runnable = [](const std::string &path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos)
        return runnable(name) ? name : std::string();
    std::string path;
    if (const char *p = std::getenv("PATH"))
        path = p;
    else {
        path.resize(::confstr(_CS_PATH, nullptr, 0));
        ::confstr(_CS_PATH, path.data(), path.size());
        path.resize(std::strlen(path.c_str()));
    }
    for (std::size_t from = 0;;) {
        const std::size_t colon = path.find(':', from);
        const std::string dir = path.substr(from, colon == std::string::npos ? colon : colon - from);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (runnable(candidate))
            return candidate;
        if (colon == std::string::npos)
            return {};
        from = colon + 1;
    }
}

// A sanitizer's runtime, which must be the first library of the process
// (ASan checks that it is). tarvish-trace's script knows the same names.
bool sanitizerRuntime(std::string_view path)
{
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t so = name.find(".so");
    if (so == std::string_view::npos)
        return false;
    const std::string_view stem = name.substr(0, so);
    return (stem.starts_with("lib") && stem.ends_with("san")) ||
           (stem.starts_with("libclang_rt.") && stem.find("san") != std::string_view::npos);
}

// The layers ahead of whatever the caller preloads, but after the sanitizer
// runtimes `needed` names (those of the program or of the layers themselves)
// and those the caller had first, which stay first. The dynamic linker splits
// the list at spaces and colons, so a library path may hold neither; it finds
// a runtime given by its bare name as it finds a needed library.
void preload(const std::vector<std::string> &libraries, const std::vector<std::string> &needed)
{
    std::vector<std::string> caller;
    if (const char *old = std::getenv("LD_PRELOAD"))
        for (std::string_view rest = old; !rest.empty();) {
            const std::size_t end = std::min(rest.find_first_of(": "), rest.size());
            if (end > 0)
                caller.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    const auto rest =
        std::find_if_not(caller.begin(), caller.end(), [](const std::string &e) { return sanitizerRuntime(e); });
    std::vector<std::string> list;
    for (const std::string &runtime : needed) {
        const auto sameName = [&](const std::string &entry) {
            return entry == runtime || entry.ends_with("/" + runtime);
        };
        if (sanitizerRuntime(runtime) && std::none_of(caller.begin(), rest, sameName) &&
            std::none_of(list.begin(), list.end(), sameName))
            list.push_back(runtime);
    }
    list.insert(list.end(), caller.begin(), rest);
    for (const std::string &lib : libraries) {
        if (lib.find_first_of(": ") != std::string::npos)
            throw Usage{lib + ": cannot be preloaded from a path with a space or a colon"};
        list.push_back(lib);
    }
    list.insert(list.end(), rest, caller.end());
    std::string joined;
    for (const std::string &entry : list)
        joined += (joined.empty() ? "" : ":") + entry;
    ::setenv("LD_PRELOAD", joined.c_str(), 1);
}

// COMMAND as the kernel will load it: refused when no preload reaches it;
// otherwise the libraries it needs, which name its sanitizer runtimes.
struct Unrunnable {
    int status;
    std::string line;
};

std::vector<std::string> inspect(const std::string &command)
{
    const std::string found = locate(command);
    if (found.empty()) {
        // Told before any file is made for it, as execvp() would tell it.
        if (const int status = wrappers::unrunnable(command))
            throw Unrunnable{status, command + ": " + std::strerror(errno)};
        return {};
    }
    struct stat st;
    if (::stat(found.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)))
        throw Usage{found + ": set-user-ID or set-group-ID: no preloaded library reaches it"};
    return wrappers::neededLibraries(wrappers::loaded(found));
}

std::string kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// Read whole before parsing, so bounded.
constexpr off_t stateFileMax = 1 << 20;

// Refused before anything starts: a FILE the simulator could not read whole
// (a FIFO would block its reader), or could not write back, with its lock and
// its new text beside it. Without --reset an existing FILE is then parsed.
// The simulator refuses some of these itself, at its first exchange.
void checkState(const std::string &path, bool reset, const profile::Profile &played)
{
    const auto cannot = [&](const std::string &what) {
        return Usage{what + ": cannot be written: " + std::strerror(errno)};
    };
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw Usage{path + ": " + kindOf(st.st_mode) + ", not a state file"};
        if (!reset && st.st_size > stateFileMax)
            throw Usage{path + ": " + std::to_string(st.st_size) + " bytes, more than a state file's 1 MiB"};
        if (::access(path.c_str(), W_OK) != 0)
            throw cannot(path);
    } else if (errno != ENOENT) {
        throw Usage{path + ": " + std::strerror(errno)};
    }
    const std::string dir = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw Usage{path + ": its directory " + dir + " cannot be written: " + std::strerror(errno)};
    // Only locked, which reading it allows. The simulator makes it a
    // regular file: anything else there was put by someone else.
    const std::string lock = path + ".lock";
    if (::lstat(lock.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            throw Usage{lock + ": a symbolic link, not the simulator's lock file: remove it"};
        if (!S_ISREG(st.st_mode))
            throw Usage{lock + ": " + kindOf(st.st_mode) + ", not the simulator's lock file: remove it"};
        if (::access(lock.c_str(), R_OK) != 0)
            throw Usage{lock + ": cannot be opened: " + std::strerror(errno)};
    }
    // An existing FILE is checked now (it is only read): a state file
    // refused leaves nothing made for the run.
    if (!reset && ::lstat(path.c_str(), &st) == 0) {
        try {
            sim::StateFile::prepare(path, played);
        } catch (const sim::StateError &e) {
            throw Usage{e.what()};
        }
    }
}

// The trace's FILE, created now as the trace would create it, so that one it
// could not write is told before anything starts. A FIFO is not opened:
// with nobody reading, that fails; the trace writes to it without waiting.
// True when it made FILE.
bool checkTraceFile(const std::string &path, const std::string &option)
{
    const auto cannot = [&] { return Usage{option + ": " + path + ": cannot be written: " + std::strerror(errno)}; };
    struct stat st;
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed && S_ISFIFO(st.st_mode)) {
        if (::access(path.c_str(), W_OK) != 0)
            throw cannot();
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0)
        throw cannot();
    ::close(fd);
    return !existed;
}

// The tree's own library directory after the caller's, so that a program
// built against this tree finds its libtarvish.so without help.
void findable(const std::string &libdir)
{
    std::string list;
    if (const char *old = std::getenv("LD_LIBRARY_PATH"); old && *old)
        list = std::string(old) + ":";
    ::setenv("LD_LIBRARY_PATH", (list + libdir).c_str(), 1);
}

std::string usageLine()
{
    return "usage: " + tool + " [OPTIONS] -- COMMAND [ARGS...]";
}

// CLI11's own help would show the trace options' defaults as part of their names.
void parse(CLI::App &app, const wrappers::Split &s, const std::string &help)
{
    app.set_help_flag();
    bool helpWanted = false, versionWanted = false;
    app.add_flag("-h,--help", helpWanted)->disable_flag_override();
    app.add_flag("--version", versionWanted)->disable_flag_override();
    // Without "--", the first word that is no option is the command: CLI11
    // would call it an argument not expected.
    if (!s.dashes)
        for (const std::string &word : s.options)
            if (word.empty() || word[0] != '-')
                throw Usage{"missing -- before the command " + word + "; " + usageLine()};
    std::vector<std::string> reversed(s.options.rbegin(), s.options.rend()); // CLI11 takes them so
    app.parse(reversed);
    if (helpWanted)
        throw Help{help};
    if (versionWanted)
        throw Help{tool + " " + TARVISH_WRAPPER_VERSION + "\n"};
    if (!s.dashes)
        throw Usage{"missing -- before the command; " + usageLine()};
    if (s.command.empty())
        throw Usage{"no command after --"};
}

// The optional FILE of a trace option: only with "=".
constexpr const char *toStandardError = "-";

std::string traceFile(const std::string &given)
{
    return given == toStandardError ? std::string() : absolute(given);
}

std::string simHelp()
{
    return R"(usage: tarvish-sim [OPTIONS] -- COMMAND [ARGS...]
Run COMMAND with the simulated EPON stack: one ONU for every process it starts,
kept in a private file removed at the end unless --state names one.

  --state=FILE            keep the ONU in FILE, created with the defaults if absent
  --reset                 replace whatever FILE holds with the defaults (with --state)
  --profile=FILE          simulate the driver profile FILE, not the simulator's own;
                          the programs find it in TARVISH_PROFILE either way
  --trace[=FILE]          trace every exchange, to standard error or FILE
  --trace-json[=FILE]     the same, as JSON Lines
  --trace-dormant         the trace loaded but dormant: tarvish-trace --attach=PID
                          switches it on for a running process
  --absent                the device does not exist
  --fail=COMMAND=ERRNO[:WHEN]
                          that command's ioctl fails with ERRNO (EIO, or 1..4095);
                          with WHEN only some of its exchanges: N the Nth, N- the
                          Nth and every one after, P% each by chance; COMMAND:WHEN
                          fails them with EIO
  --refuse=COMMAND=CODE[:WHEN]
                          the driver refuses that command with CODE (1..255)
  --seed=S                the seed of faults by chance (0..2^64-1): the same seed,
                          the same exchanges
  --scenario=FILE         play the steps of FILE: changes to the ONU at times or
                          after exchanges
  -h, --help              this text
  --version               the version
COMMAND names as in EponStackCmd (EPON_CMD_LLID), without its prefix (LLID or
llid), or numbers )" +
           codeRange() + R"(.
Exit status: COMMAND's (128+N for signal N); 2 for a usage, profile, state file or
trace FILE error, or a set-user-ID or set-group-ID COMMAND.
)";
}

// The profile the process tree is to use, given as `path` by `option`:
// refused here, before anything starts, unless it loads and the simulator can
// serve it. TARVISH_PROFILE then names it by an absolute path.
std::unique_ptr<profile::Profile> useProfile(const std::string &path, const std::string &option)
{
    const std::string file = absolute(path);
    auto p = std::make_unique<profile::Profile>(); // too large for the stack
    if (std::string why; !sim::loadProfile(file, *p, why))
        throw Usage{option + ": " + why};
    ::setenv("TARVISH_PROFILE", file.c_str(), 1);
    return p;
}

// The simulator's own profile, installed beside the wrappers.
std::string ownProfile(const std::string &datadir)
{
    return datadir + "/profiles/tarvish-sim.json";
}

int simulate(const std::string &libdir, const std::string &datadir, const wrappers::Split &args)
{
    CLI::App app{"", tool};
    std::string state, trace, traceJson, profileFile;
    bool reset = false, absent = false, dormant = false;
    std::vector<std::string> fail, refuse;
    std::string scenario, seedText;
    auto *stateOption = app.add_option("--state", state);
    stateOption->type_name("FILE")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--reset", reset)->disable_flag_override();
    auto *profileOption = app.add_option("--profile", profileFile);
    profileOption->type_name("FILE")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto *traceText = app.add_flag("--trace{-}", trace);
    auto *traceLines = app.add_flag("--trace-json{-}", traceJson);
    traceText->excludes(traceLines);
    app.add_flag("--trace-dormant", dormant)->disable_flag_override()->excludes(traceText)->excludes(traceLines);
    app.add_flag("--absent", absent)->disable_flag_override();
    // One COMMAND=VALUE per occurrence, every occurrence kept.
    for (auto [name, items, value] : {std::tuple{"--fail", &fail, "COMMAND=ERRNO"},
                                      std::tuple{"--refuse", &refuse, "COMMAND=CODE"}})
        app.add_option(name, *items)->type_name(value)->expected(1)->multi_option_policy(
            CLI::MultiOptionPolicy::TakeAll);
    auto *scenarioOption = app.add_option("--scenario", scenario);
    scenarioOption->type_name("FILE")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto *seedOption = app.add_option("--seed", seedText);
    seedOption->type_name("S")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    parse(app, args, simHelp());
    if (stateOption->count() && state.empty())
        throw Usage{"--state: an empty FILE"};
    if (profileOption->count() && profileFile.empty())
        throw Usage{"--profile: an empty FILE"};
    if (reset && state.empty())
        throw Usage{"--reset needs --state=FILE"};
    const bool traced = traceText->count() || traceLines->count() || dormant;
    const std::string traceOption = dormant ? "--trace-dormant" : traceLines->count() ? "--trace-json" : "--trace";
    bool counted = scenarioOption->count() > 0, chance = false;
    const std::string failList = faults(fail, "--fail", errnoValue, "EIO", counted, chance);
    const std::string refuseList = faults(refuse, "--refuse", resultValue, "", counted, chance);
    if (scenarioOption->count() && scenario.empty())
        throw Usage{"--scenario: an empty FILE"};
    // The state file is checked against the profile the simulator plays.
    const auto played = profileFile.empty() ? useProfile(ownProfile(datadir), "its own profile")
                                            : useProfile(profileFile, "--profile");

    std::vector<std::string> libraries;
    if (traced)
        libraries.push_back(library(libdir, "libtarvish-trace.so", traceOption));
    libraries.push_back(library(libdir, "libtarvish-sim.so", ""));
    std::vector<std::string> needed = inspect(args.command[0]);
    for (const std::string &lib : libraries)
        for (std::string &name : wrappers::neededLibraries(lib))
            needed.push_back(std::move(name));
    preload(libraries, needed);
    findable(libdir);

    // Everything is checked before anything is made: a refused run changes no file.
    std::string scenarioText;
    if (!scenario.empty()) {
        try {
            sim::loadScenario(resolved(scenario), *played, &scenarioText);
        } catch (const sim::StateError &e) {
            throw Usage{"--scenario: " + std::string(e.what())};
        }
    }
    std::uint64_t seed = 0;
    if (seedOption->count()) {
        auto [end, ec] = std::from_chars(seedText.data(), seedText.data() + seedText.size(), seed);
        if (seedText.empty() || ec != std::errc{} || end != seedText.data() + seedText.size())
            throw Usage{"--seed: '" + seedText + "' is not 0..18446744073709551615"};
    } else if (chance) {
        // Told, so that the run can be made again.
        if (::getrandom(&seed, sizeof seed, 0) != sizeof seed)
            seed = static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::time(nullptr));
        complain("faults by chance with --seed=" + std::to_string(seed));
    }

    std::optional<wrappers::PrivateDir> own;
    const std::string path = state.empty() ? std::string() : resolved(state);
    if (!path.empty())
        checkState(path, reset, *played);
    const std::string traceTo = traced && !dormant ? traceFile(traceLines->count() ? traceJson : trace) : "";
    const bool traceMade = !traceTo.empty() && checkTraceFile(traceTo, traceOption);
    try {
        // The tree's count of exchanges and steps, in a private directory even
        // with a state file of the caller's, which other trees may share.
        if (path.empty() || counted)
            own.emplace("tarvish-sim");
        if (counted)
            sim::startProgress(own->file("progress"));
        // The scenario as checked, for every process of the tree, however FILE changes meanwhile.
        if (!scenario.empty() && !(std::ofstream(own->file("scenario.json"), std::ios::binary) << scenarioText))
            throw Usage{own->file("scenario.json") + ": cannot be written"};
        if (path.empty()) {
            sim::StateFile::prepare(own->file("onu.json"), *played);
        } else if (reset) {
            sim::StateFile::reset(path, *played);
        } else {
            sim::StateFile::prepare(path, *played);
        }
    } catch (const sim::StateError &e) {
        if (traceMade)
            ::unlink(traceTo.c_str());
        throw Usage{e.what()};
    } catch (...) { // the private directory not made
        if (traceMade)
            ::unlink(traceTo.c_str());
        throw;
    }

    ::setenv("TARVISH_SIM_STATE", (path.empty() ? own->file("onu.json") : path).c_str(), 1);
    setOrUnset("TARVISH_SIM_PROGRESS", counted ? own->file("progress") : "");
    setOrUnset("TARVISH_SIM_SCENARIO", scenario.empty() ? "" : own->file("scenario.json"));
    setOrUnset("TARVISH_SIM_SEED", chance ? std::to_string(seed) : "");
    setOrUnset("TARVISH_SIM_ABSENT", absent ? "1" : "");
    setOrUnset("TARVISH_SIM_FAIL", failList);
    setOrUnset("TARVISH_SIM_REFUSE", refuseList);
    if (traced) {
        setOrUnset("TARVISH_TRACE_FILE", traceTo);
        setOrUnset("TARVISH_TRACE_FORMAT", traceLines->count() ? "json" : "");
        setOrUnset("TARVISH_TRACE", dormant ? "dormant" : "");
    }
    const int status = wrappers::run(args.command, tool);
    if (status < 0) {
        complain("cannot start " + args.command[0] + ": " + std::strerror(errno));
        return 126;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    wrappers::ignoreBrokenPipe();
    if (argc < 4 || std::strcmp(argv[1], "sim") != 0) {
        complain("run through tarvish-sim");
        return usageStatus;
    }
    tool = "tarvish-sim";
    const wrappers::Split args = wrappers::split(argc, argv, 4);
    try {
        return simulate(argv[2], argv[3], args);
    } catch (const Help &h) {
        std::fputs(h.text.c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError &e) {
        complain(e.what());
    } catch (const Usage &u) {
        complain(u.line);
    } catch (const Unrunnable &u) {
        complain(u.line);
        return u.status;
    } catch (const std::exception &e) {
        complain(e.what());
    }
    return usageStatus;
}
