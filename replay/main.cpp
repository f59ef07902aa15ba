// tarvish-replay: runs a program against a recording made on a device,
// answering its exchanges as the device did (docs/recording.md).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "against.hpp"
#include "learn.hpp"
#include "match.hpp"
#include "modes.hpp"
#include "onu.hpp"
#include "state.hpp"
#include "profile.hpp"
#include "private_dir.hpp"
#include "recording.hpp"
#include "run_command.hpp"
#include "shared.hpp"

namespace {

namespace fs = std::filesystem;
using namespace replay;

// Thrown for whatever stops the run before it has a result. It does not derive from
// std::exception, so main catches it by name, prints the line and returns usageStatus.
struct Usage {
    std::string line;
};

// Messages go to stderr, which keeps them out of the standard output of the command being run.
void complain(const std::string &line)
{
    std::fprintf(stderr, "tarvish-replay: %s\n", line.c_str());
}

const char *help = R"(usage: tarvish-replay [OPTIONS] RECORDING -- COMMAND [ARGS...]
       tarvish-replay --to-state=FILE [--profile=FILE] RECORDING
       tarvish-replay --against-sim [--state=FILE] [--profile=FILE] RECORDING
Run COMMAND with every exchange with the EPON stack driver answered from
RECORDING, as the device answered it, for every process COMMAND starts.

  --ignore=COMMAND.FIELD  leave FIELD out of the comparison (repeatable)
  --unordered             each command's exchanges in their own order
  --then=fail|sim         after the recording's end: every exchange fails
                          (ENODATA; the default), or the simulator answers,
                          from the state the recording showed
  --profile=FILE          the driver's profile (default: the installed one the
                          recording names)
  --to-state=FILE         write the state the recording showed as a state file
  --against-sim           send each recorded request to the simulator and list
                          where its answers differ
  --state=FILE            with --against-sim: the simulator's state to start from
  -h, --help              this text
  --version               the version
Exit status: COMMAND's when every exchange matched; 3 at a mismatch (that
exchange fails with EPROTO), 4 for an exchange after the recording's end with
--then=fail; 2 for a usage error or a recording refused; --against-sim: 0
when nothing differs, 1 otherwise.
)";

// An empty path stays empty, since callers use that for "not given". Others are made absolute
// because some are handed on through the environment to processes that may have another working
// directory.
std::string absolute(const std::string &path)
{
    return path.empty() || path[0] == '/' ? path : (fs::current_path() / path).string();
}

// Follows the kernel's link to the running executable, so the result does not depend on how the
// program was called or on the working directory. A failure throws a filesystem error, which main
// reports.
fs::path selfDirectory()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// The replay driver beside this program: ../lib, as staged, or the install's
// library directory.
std::string driverLibrary()
{
    // The first readable candidate wins. If TARVISH_REPLAY_LIBDIR is an absolute path, the /
    // operator drops what stands to its left, so both a relative and an absolute directory work.
    for (const char *lib : {"lib", TARVISH_REPLAY_LIBDIR}) {
        const fs::path p = selfDirectory().parent_path() / lib / "libtarvish-replay.so";
        if (::access(p.c_str(), R_OK) == 0) {
            const std::string s = fs::canonical(p).string();
            // The dynamic loader splits LD_PRELOAD at spaces and colons and offers no way to quote
            // them. The test is made on the canonical path, as that is the string that will be
            // preloaded.
            if (s.find_first_of(": ") != std::string::npos)
                throw Usage{s + ": cannot be preloaded from a path with a space or a colon"};
            return s;
        }
    }
    throw Usage{"libtarvish-replay.so is not installed beside " + selfDirectory().string()};
}

// The profile given, or the installed one of the name the recording gives.
std::string profilePath(const std::string &given, const std::string &named)
{
    if (!given.empty())
        return absolute(given);
    if (named.empty())
        return {};
    const fs::path installed = selfDirectory().parent_path() / "share/tarvish/profiles" / (named + ".json");
    return fs::exists(installed) ? installed.string() : std::string();
}

// Null stands for no profile and is passed on to the recording's loader as such.
std::unique_ptr<profile::Profile> loadProfile(const std::string &path)
{
    if (path.empty())
        return nullptr;
    auto p = std::make_unique<profile::Profile>();
    if (profile::Error e; !profile::load(path.c_str(), *p, e))
        throw Usage{std::string("--profile: ") + e.c_str()};
    return p;
}

// The profile the simulator is built on: the one in force, else its own.
std::unique_ptr<profile::Profile> simProfile(const std::string &path)
{
    auto p = std::make_unique<profile::Profile>();
    if (std::string why; !sim::loadProfile(path, *p, why))
        throw Usage{why};
    return p;
}

// Learns the state, writes it, then prints the counts, so the listing appears only after the file
// was written.
int writeState(const Recording &rec, const Options &o, const std::string &path)
{
    const auto p = simProfile(o.profile);
    const sim::Onu onu = learn(rec, *p);
    try {
        writeStateFile(onu, *p, path);
    } catch (const sim::StateError &e) {
        throw Usage{e.what()};
    }
    std::printf("%s: the state of %zu recorded exchanges; values learned, by family:\n", path.c_str(),
                rec.exchanges());
    for (const auto &[family, n] : learnedValues(onu, *p))
        std::printf("  %-12s %zu\n", family.c_str(), n);
    return 0;
}

// The state file is only read: its text becomes an ONU in memory, and without one the comparison
// starts from the factory's defaults.
int against(const Recording &rec, const Options &o, const std::string &state)
{
    const auto p = simProfile(o.profile);
    sim::Onu onu = sim::defaults(*p);
    if (!state.empty()) {
        std::ifstream in(state, std::ios::binary);
        if (!in)
            throw Usage{"--state: " + state + ": cannot be read"};
        std::stringstream text;
        text << in.rdbuf();
        try {
            onu = sim::fromJson(text.str(), *p);
        } catch (const sim::StateError &e) {
            throw Usage{"--state: " + state + ": " + e.what()};
        }
    }
    // Any nonzero result becomes 1, so a large count of differences cannot wrap round to 0 in an
    // exit status.
    return compareWithSimulator(rec, *p, std::move(onu), stdout) ? 1 : 0;
}

int replayProgram(const Recording &rec, const Options &o, const std::vector<std::string> &command)
{
    const std::string library = driverLibrary();
    const wrappers::PrivateDir dir("tarvish-replay");
    const std::string shared = dir.file("position");
    {
        const int fd = ::open(shared.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        Shared zero{};
        if (fd < 0 || ::write(fd, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero))
            throw Usage{shared + ": cannot be written: " + std::strerror(errno)};
        ::close(fd);
    }
    std::string preload = library;
    if (o.then == "sim") {
        // The simulator below the replay, from the state the recording showed.
        const std::string simulator = fs::path(library).parent_path() / "libtarvish-sim.so";
        if (::access(simulator.c_str(), R_OK) != 0)
            throw Usage{"--then=sim: " + simulator + ": " + std::strerror(errno)};
        const auto p = simProfile(o.profile);
        const std::string state = dir.file("onu.json");
        try {
            writeStateFile(learn(rec, *p), *p, state);
        } catch (const sim::StateError &e) {
            throw Usage{e.what()};
        }
        preload += ":" + simulator;
        ::setenv("TARVISH_SIM_STATE", state.c_str(), 1);
        for (const char *unset : {"TARVISH_SIM_ABSENT", "TARVISH_SIM_FAIL", "TARVISH_SIM_REFUSE"})
            ::unsetenv(unset);
    }
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("TARVISH_REPLAY_RECORDING", absolute(rec.path).c_str(), 1);
    ::setenv("TARVISH_REPLAY_SHARED", shared.c_str(), 1);
    ::setenv("TARVISH_REPLAY_IGNORE", encode(o.ignored).c_str(), 1);
    ::setenv("TARVISH_REPLAY_UNORDERED", o.unordered ? "1" : "0", 1);
    ::setenv("TARVISH_REPLAY_THEN", o.then.c_str(), 1);
    if (!o.profile.empty())
        ::setenv("TARVISH_PROFILE", o.profile.c_str(), 1);
    ::setenv("TARVISH_REPLAY_PROFILE", o.profile.c_str(), 1); // the driver's, whatever COMMAND does to its own

    // The library the program was built against, where it was installed
    // beside this tree, found as tarvish-sim finds it: after the caller's own.
    std::string path = fs::path(library).parent_path().string();
    if (const char *old = std::getenv("LD_LIBRARY_PATH"); old && *old)
        path = std::string(old) + ":" + path;
    ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);

    const int status = wrappers::run(command, "tarvish-replay");
    if (status < 0)
        throw Usage{"cannot start " + command[0] + ": " + std::strerror(errno)};

    Shared s{};
    const int fd = ::open(shared.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ::read(fd, &s, sizeof s) == static_cast<ssize_t>(sizeof s);
    if (fd >= 0)
        ::close(fd);
    if (!read)
        throw Usage{shared + ": the replay's counts are lost"};
    const std::size_t recorded = rec.exchanges();
    bool moved = s.next != 0 || s.exchanges != 0 || s.mismatches != 0 || s.beyond != 0;
    for (const std::uint32_t n : s.perCode)
        moved |= n != 0;
    if (!moved && (status == 126 || status == 127)) {
        // The shell's statuses of a program that could not be run, or whose
        // libraries could not be loaded: it never reached the device.
        complain(command[0] + " did not start (status " + std::to_string(status) + ", the line above): none of the " +
                 std::to_string(recorded) + " recorded exchanges replayed");
        return status;
    }
    std::string summary = std::to_string(s.matched) + " of " + std::to_string(recorded) + " recorded exchanges matched";
    if (s.mismatches) {
        // The mismatch may be an open or an exchange: every exchange that
        // neither matched, nor came after the end, failed with EPROTO.
        const std::uint64_t failed = s.exchanges - std::min<std::uint64_t>(s.exchanges,
                                                                            std::uint64_t{s.matched} + s.beyond + s.simulated);
        summary += "; a mismatch (the line above): " + std::to_string(failed) + " exchange" + (failed == 1 ? "" : "s") +
                   " failed with EPROTO";
    }
    if (s.beyond)
        summary += "; " + std::to_string(s.beyond) + " after the recording's end failed";
    if (s.simulated)
        summary += "; " + std::to_string(s.simulated) + " after the recording's end went to the simulator";
    complain(summary);
    if (s.mismatches)
        return mismatchStatus;
    if (s.beyond)
        return beyondStatus;
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    wrappers::ignoreBrokenPipe();
    const auto [options, command, dashes] = wrappers::split(argc, argv, 1);
    try {
        CLI::App app{"", "tarvish-replay"};
        app.set_help_flag();
        bool helpWanted = false, versionWanted = false, againstSim = false;
        Options o;
        std::vector<std::string> ignore;
        std::string recording, toState, state, profileFile;
        app.add_flag("-h,--help", helpWanted)->disable_flag_override();
        app.add_flag("--version", versionWanted)->disable_flag_override();
        app.add_option("--ignore", ignore)
            ->type_name("COMMAND.FIELD")
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        app.add_flag("--unordered", o.unordered)->disable_flag_override();
        app.add_option("--then", o.then)->check(CLI::IsMember({"fail", "sim"}));
        app.add_option("--profile", profileFile)->type_name("FILE");
        app.add_option("--to-state", toState)->type_name("FILE");
        app.add_flag("--against-sim", againstSim)->disable_flag_override();
        app.add_option("--state", state)->type_name("FILE");
        app.add_option("recording", recording)->type_name("RECORDING");
        std::vector<std::string> reversed(options.rbegin(), options.rend());
        app.parse(reversed);
        if (helpWanted) {
            std::fputs(help, stdout);
            return 0;
        }
        if (versionWanted) {
            std::printf("tarvish-replay %s\n", TARVISH_REPLAY_VERSION);
            return 0;
        }
        if (recording.empty())
            throw Usage{"no RECORDING; usage: tarvish-replay [OPTIONS] RECORDING -- COMMAND [ARGS...]"};
        for (const std::string &item : ignore) {
            try {
                o.ignored.push_back(parseIgnored(item));
            } catch (const std::invalid_argument &e) {
                throw Usage{std::string("--ignore: ") + e.what()};
            }
        }
        if (!toState.empty() && againstSim)
            throw Usage{"--to-state and --against-sim are two modes: one at a time"};
        const bool program = toState.empty() && !againstSim;
        if (program && !dashes)
            throw Usage{"missing -- before the command"};
        if (program && command.empty())
            throw Usage{"no command after --"};
        if (!program && dashes)
            throw Usage{"--to-state and --against-sim run no command"};
        if (!state.empty() && !againstSim)
            throw Usage{"--state goes with --against-sim"};
        // A program that cannot be run is told before anything is prepared for it.
        if (program)
            if (const int status = wrappers::unrunnable(command[0])) {
                complain(command[0] + ": " + std::strerror(errno));
                return status;
            }

        // The recording is read whole first: a fault in it refuses it
        // before anything starts. Its statistics may need the profile.
        std::string named;
        try {
            named = peekProfileName(recording);
        } catch (const Refused &r) {
            complain(r.what());
            return usageStatus;
        }
        o.profile = profilePath(profileFile, named);
        const auto driver = loadProfile(o.profile);
        // Statistics are cut to the entries of the profile in force: the
        // driver's given or named, else for the simulator's modes its own.
        const auto simulated = !program && !driver ? simProfile(o.profile) : nullptr;
        Recording rec;
        try {
            rec = load(recording, driver ? driver.get() : simulated.get(), program);
        } catch (const Refused &r) {
            complain(r.what());
            return usageStatus;
        }
        if (rec.cutLast)
            complain(recording + ":" + std::to_string(rec.events.empty() ? 2 : rec.events.back().line + 1) +
                     ": the last line is cut (the recorder was killed while writing); replaying the " +
                     std::to_string(rec.events.size()) + " whole events before it");
        if (!toState.empty())
            return writeState(rec, o, absolute(toState));
        if (againstSim)
            return against(rec, o, state.empty() ? std::string() : absolute(state));
        return replayProgram(rec, o, command);
    } catch (const CLI::ParseError &e) {
        complain(e.what());
    } catch (const Usage &u) {
        complain(u.line);
    } catch (const std::exception &e) {
        complain(e.what());
    }
    return usageStatus;
}
