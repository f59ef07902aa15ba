// What every family file uses: the command tree, the plan a command makes
// from its arguments, and the one way to call the library.
#ifndef TARVISHCTL_TOOL_HPP
#define TARVISHCTL_TOOL_HPP

#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "driver.hpp"
#include "parse.hpp"
#include "render.hpp"
#include "tarvish.h"

namespace tarvishctl {

// The tool's own options, which come before the command.
struct Globals {
    bool json = false;
    bool completion = false; // hidden: print the bash completion script
    std::string logLevel;
    std::string profile;
};

// Each declared once, for the parser and for the scans of a command line
// that has not parsed (or not yet).
struct GlobalOption {
    const char *name;
    const char *shortName;      // or null
    bool Globals::*flag;        // a flag, or
    std::string Globals::*text; // an option with a value, named `value`
    const char *value;
    const char *help;
};
inline constexpr GlobalOption globalOptions[] = {
    {"--json", "-j", &Globals::json, nullptr, nullptr,
     "Print one JSON document on standard output; the library's own lines go to standard error"},
    {"--log-level", nullptr, nullptr, &Globals::logLevel, "N",
     "Set the library's log level (0..3) first; at 1 and above every call is told on standard error"},
    {"--profile", nullptr, nullptr, &Globals::profile, "FILE",
     "Name things by the driver profile FILE (default: TARVISH_PROFILE, else the installed one); "
     "without a profile the driver's numbers show bare"},
};
// The global option `arg` names ("--x", "--x=v" or its short name), or null.
const GlobalOption *globalOption(std::string_view arg);

// A command's arguments, checked and converted; nothing sent yet.
struct Plan {
    std::function<Report()> run;
    bool needsDevice = true;
};

// The command tree: groups of verbs, and leaves that turn their arguments
// into a plan only after the whole command line has parsed.
class Cli {
public:
    // `command`: the one command the line names, the only family built
    // whole; none builds them all (for help, or a line that names none).
    // `version`: what --version prints.
    explicit Cli(std::optional<std::string> command = std::nullopt, const std::string &version = "");
    CLI::App &root() { return root_; }
    const CLI::App &root() const { return root_; }
    // Set by the parse: read them in a plan's preparation, not before.
    const Globals &globals() const { return globals_; }
    Globals &globals() { return globals_; }
    // Loaded after the parse, before any plan is prepared.
    const Driver &driver() const { return driver_; }
    Driver &driver() { return driver_; }
    // A group of subcommands.
    // `noun` names its subcommands in messages ("unknown setting 'x'").
    CLI::App &group(CLI::App &parent, const std::string &name, const std::string &help,
                    const std::string &noun = "verb");
    // A group of the top level, whose verbs `build` adds only when the command
    // line names it or names none: the others are listed, not built, as their
    // verbs are most of the tool's start-up.
    void family(const std::string &name, const std::string &help,
                const std::function<void(Cli &, CLI::App &)> &build);
    CLI::App &leaf(CLI::App &parent, const std::string &name, const std::string &help);
    // What the leaf makes of its arguments once they have all been read.
    void plan(CLI::App &leaf, std::function<Plan()> prepare);
    // Positional arguments, kept as text for the parse functions; `words`,
    // where the argument is one of a table's names, are offered to completion.
    std::string &arg(CLI::App &leaf, const std::string &name, const std::string &help,
                     std::vector<std::string> words = {});
    std::string &optionalArg(CLI::App &leaf, const std::string &name, const std::string &help);
    std::vector<std::string> &args(CLI::App &leaf, const std::string &name, const std::string &help);
    std::string &option(CLI::App &leaf, const std::string &flag, const std::string &value,
                        const std::string &help);

    bool isGroup(const CLI::App *app) const;
    bool hollow(const CLI::App *app) const { return hollow_.count(app) != 0; }
    std::string noun(const CLI::App *group) const;
    const std::function<Plan()> *prepare(const CLI::App *app) const;
    // The names a positional argument takes, for completion.
    const std::vector<std::string> *words(const CLI::Option *positional) const;

private:
    CLI::App root_;
    Globals globals_;
    Driver driver_;
    std::optional<std::string> command_;
    std::set<const CLI::App *> hollow_;
    std::map<const CLI::App *, std::string> groups_;
    std::map<const CLI::App *, std::function<Plan()>> leaves_;
    std::map<const CLI::Option *, std::vector<std::string>> words_;
    std::deque<std::string> strings_;
    std::deque<std::vector<std::string>> lists_;
};

// The exported operations of each family, wired into the tree: commands of
// the top level, and the verbs of a family's group.
void addStatus(Cli &cli);
void addDiagnostics(Cli &cli);
void addChannel(Cli &cli);
void addPers(Cli &cli, CLI::App &pers);
void addSettings(Cli &cli, CLI::App &config);
void addRegisters(Cli &cli, CLI::App &reg);
void addLinks(Cli &cli, CLI::App &link);
void addStatistics(Cli &cli, CLI::App &stats);
void addCtcAlarms(Cli &cli, CLI::App &ctc);
void addCtcStats(Cli &cli, CLI::App &ctc);
void addQueues(Cli &cli, CLI::App &queue);
void addBursts(Cli &cli, CLI::App &burst);
void addShapers(Cli &cli, CLI::App &shaper);
void addTransmitter(Cli &cli, CLI::App &tx);
void addKeys(Cli &cli, CLI::App &key);

// A bash completion script for the whole tree `cli` holds (built whole).
std::string bashCompletion(const Cli &cli);

// At log level 1 and above each call is told on standard error.
void narrate(const Call &call);

template <class F>
Call invoke(std::string_view operation, F &&f)
{
    errno = 0;
    Call c{std::string(operation), f(), 0};
    c.error = errno;
    // The library's own refusal of an argument leaves errno alone.
    if (c.rc == -EINVAL && c.error == 0)
        c.error = EINVAL;
    narrate(c);
    return c;
}

// A call of an exported operation, named as the library names it.
#define TARVISHCTL_CALL(fn, ...) ::tarvishctl::invoke(#fn, [&] { return fn(__VA_ARGS__); })

// The answer of a get, with the call that brought it.
template <class T>
struct Answer {
    Call call;
    T value{};
};

// The facts, or the call that stopped the command.
inline Report reportOf(const Call &call, Facts facts)
{
    if (!call.done())
        return Report(call);
    return Report(std::move(facts));
}

// An item of a screen: the value, or the refusal or failure in its place.
inline Value cellOf(const Call &call, Value value)
{
    return call.done() ? std::move(value) : Value::outcome(call);
}

} // namespace tarvishctl

#endif
