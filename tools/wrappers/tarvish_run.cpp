// tarvish-run: what the tarvish-sim script execs. It passes the tool
// ("sim"), the directory of the libraries and that of the installed profiles
// ahead of the caller's own arguments. (tarvish-trace is a script alone.)
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "elf.hpp"
#include "onu.hpp"
#include "profile.hpp"
#include "run_command.hpp"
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

// The name tarvishctl and the trace's readers use: EPON_CMD_LLID without its prefix.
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

// A command as EponStackCmd names it, by that name without its prefix (LLID,
// or llid), or its request number.
unsigned commandCode(std::string_view s, const std::string &option)
{
    for (const protocol::Command &c : protocol::commands()) {
        std::string_view bare = c.name;
        if (bare.substr(0, commandPrefix.size()) == commandPrefix)
            bare.remove_prefix(commandPrefix.size());
        if (c.name == s || bare == s || lowerCaseOf(s, bare))
            return c.code;
    }
    if (auto n = decimal(s, 0, static_cast<int>(protocol::commandCodes) - 1);
        n && protocol::command(static_cast<unsigned>(*n)))
        return static_cast<unsigned>(*n);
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

// COMMAND=VALUE items, the last for one command winning, as CODE:VALUE,...
std::string faults(const std::vector<std::string> &items, const std::string &option,
                   int (*value)(std::string_view, const std::string &))
{
    std::vector<int> byCode(protocol::commandCodes, 0);
    for (const std::string &item : items) {
        const auto eq = item.find('=');
        if (eq == std::string::npos)
            throw Usage{option + ": expected COMMAND=VALUE, got '" + item + "'"};
        byCode[commandCode(std::string_view(item).substr(0, eq), option)] =
            value(std::string_view(item).substr(eq + 1), option);
    }
    std::string list;
    for (unsigned code = 0; code < byCode.size(); ++code)
        if (byCode[code])
            list += (list.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(byCode[code]);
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
std::vector<std::string> inspect(const std::string &command)
{
    const std::string found = locate(command);
    if (found.empty())
        return {};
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
void checkState(const std::string &path, bool reset)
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
    // Only locked, which reading it allows.
    const std::string lock = path + ".lock";
    if (::access(lock.c_str(), F_OK) == 0 && ::access(lock.c_str(), R_OK) != 0)
        throw Usage{lock + ": cannot be opened: " + std::strerror(errno)};
}

// The trace's FILE, created now as the trace would create it, so that one it
// could not write is told before anything starts. A FIFO is not opened:
// with nobody reading, that fails; the trace writes to it without waiting.
void checkTraceFile(const std::string &path, const std::string &option)
{
    const auto cannot = [&] { return Usage{option + ": " + path + ": cannot be written: " + std::strerror(errno)}; };
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        if (::access(path.c_str(), W_OK) != 0)
            throw cannot();
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0)
        throw cannot();
    ::close(fd);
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

// The private state's directory, removed with what the processes left in it.
class PrivateState {
public:
    PrivateState()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tarvish-sim.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw Usage{"cannot make a private directory in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                        std::strerror(errno)};
        dir_ = pattern;
    }
    ~PrivateState()
    {
        if (DIR *d = ::opendir(dir_.c_str())) {
            while (const dirent *e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    ::unlink((dir_ + "/" + e->d_name).c_str());
            ::closedir(d);
        }
        ::rmdir(dir_.c_str());
    }
    PrivateState(const PrivateState &) = delete;
    PrivateState &operator=(const PrivateState &) = delete;

    std::string file() const { return dir_ + "/onu.json"; }

private:
    std::string dir_;
};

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
  --fail=COMMAND=ERRNO    that command's ioctl fails with ERRNO (EIO, or 1..4095)
  --refuse=COMMAND=CODE   the driver refuses that command with CODE (1..255)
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
    parse(app, args, simHelp());
    if (stateOption->count() && state.empty())
        throw Usage{"--state: an empty FILE"};
    if (profileOption->count() && profileFile.empty())
        throw Usage{"--profile: an empty FILE"};
    if (reset && state.empty())
        throw Usage{"--reset needs --state=FILE"};
    const bool traced = traceText->count() || traceLines->count() || dormant;
    const std::string traceOption = dormant ? "--trace-dormant" : traceLines->count() ? "--trace-json" : "--trace";
    const std::string failList = faults(fail, "--fail", errnoValue);
    const std::string refuseList = faults(refuse, "--refuse", resultValue);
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

    std::optional<PrivateState> own;
    const std::string path = state.empty() ? std::string() : resolved(state);
    if (!path.empty())
        checkState(path, reset);
    const std::string traceTo = traced && !dormant ? traceFile(traceLines->count() ? traceJson : trace) : "";
    if (!traceTo.empty())
        checkTraceFile(traceTo, traceOption);
    try {
        if (path.empty()) {
            own.emplace();
            sim::StateFile::prepare(own->file(), *played);
        } else if (reset) {
            sim::StateFile::reset(path, *played);
        } else {
            sim::StateFile::prepare(path, *played);
        }
    } catch (const sim::StateError &e) {
        throw Usage{e.what()};
    }

    ::setenv("TARVISH_SIM_STATE", (own ? own->file() : path).c_str(), 1);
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
    } catch (const std::exception &e) {
        complain(e.what());
    }
    return usageStatus;
}
