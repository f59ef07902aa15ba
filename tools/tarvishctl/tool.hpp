// What every family file uses: the command tree, the plan a command makes
// from its arguments, and the one way to call the library.
#ifndef TARVISHCTL_TOOL_HPP
#define TARVISHCTL_TOOL_HPP

#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// An option of a node: a flag, or one that takes a value.
struct Option {
    std::string name;      // "--links"
    std::string shortName; // "-j", or empty
    std::string value;     // what its value is called in help; empty: a flag
    std::string help;
    bool hidden = false;
    bool *flag = nullptr;       // set by a flag
    std::string *text = nullptr; // the value of an option that takes one
    int count = 0;              // times given in the command line
    std::string flagValue;      // a flag's "=VALUE", if given
};

// A positional argument of a leaf: one word, or all words from here on.
struct Positional {
    std::string name, help;
    bool required = false;
    std::string *text = nullptr;             // one word, or
    std::vector<std::string> *list = nullptr; // the rest
    std::vector<std::string> words;          // the names it takes, for completion
    bool given = false;
};

// A node of the command tree: the root, a group of verbs, or a leaf.
struct Node {
    std::string name, help;
    std::string footer; // printed under the node's help
    std::string noun;   // a group's: names its subcommands in messages ("unknown setting 'x'")
    bool group = false;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<Option> options;
    std::vector<Positional> positionals;
    std::function<Plan()> prepare; // a leaf's
};

// The command tree: groups of verbs, and leaves that turn their arguments
// into a plan only after the whole command line has parsed.
class Cli {
public:
    // `version`: what --version prints.
    explicit Cli(const std::string &version = "");
    Node &root() { return root_; }
    const Node &root() const { return root_; }
    const std::string &version() const { return version_; }
    // Set by the parse: read them in a plan's preparation, not before.
    const Globals &globals() const { return globals_; }
    Globals &globals() { return globals_; }
    // Loaded after the parse, before any plan is prepared.
    const Driver &driver() const { return driver_; }
    Driver &driver() { return driver_; }
    // A group of subcommands.
    // `noun` names its subcommands in messages ("unknown setting 'x'").
    Node &group(Node &parent, const std::string &name, const std::string &help, const std::string &noun = "verb");
    // A group of the top level, its verbs added by `build`.
    void family(const std::string &name, const std::string &help, void (*build)(Cli &, Node &));
    Node &leaf(Node &parent, const std::string &name, const std::string &help);
    // What the leaf makes of its arguments once they have all been read.
    void plan(Node &leaf, std::function<Plan()> prepare);
    // Positional arguments, kept as text for the parse functions; `words`,
    // where the argument is one of a table's names, are offered to completion.
    std::string &arg(Node &leaf, const std::string &name, const std::string &help,
                     std::vector<std::string> words = {});
    std::string &optionalArg(Node &leaf, const std::string &name, const std::string &help);
    std::vector<std::string> &args(Node &leaf, const std::string &name, const std::string &help);
    std::string &option(Node &leaf, const std::string &flag, const std::string &value, const std::string &help);

private:
    Node root_;
    Globals globals_;
    Driver driver_;
    std::string version_;
    std::deque<std::string> strings_;
    std::deque<std::vector<std::string>> lists_;
};

// The command line read against the tree: the nodes it names, root first,
// and what it got wrong. Nothing thrown; values are set where the tree points.
struct Parse {
    std::vector<Node *> chain;
    bool help = false;    // -h or --help at any level: the last node's help
    bool version = false; // --version, at the top level
    // The first word no node took, and the level it stood at.
    std::string extra;
    std::size_t extraLevel = 0;
    bool hasExtra = false;
    // A fault of the line itself (an option without its value, given twice,
    // a required argument missing), a message as the tool has always worded it.
    std::string error;
};
Parse parseLine(Cli &cli, int argc, char **argv);
// The help of the last node of `chain`, as --help prints it.
std::string helpOf(const std::vector<Node *> &chain);

// The exported operations of each family, wired into the tree: commands of
// the top level, and the verbs of a family's group.
void addStatus(Cli &cli);
void addDiagnostics(Cli &cli);
void addChannel(Cli &cli);
void addPers(Cli &cli, Node &pers);
void addSettings(Cli &cli, Node &config);
void addRegisters(Cli &cli, Node &reg);
void addLinks(Cli &cli, Node &link);
void addStatistics(Cli &cli, Node &stats);
void addCtcAlarms(Cli &cli, Node &ctc);
void addCtcStats(Cli &cli, Node &ctc);
void addQueues(Cli &cli, Node &queue);
void addBursts(Cli &cli, Node &burst);
void addShapers(Cli &cli, Node &shaper);
void addTransmitter(Cli &cli, Node &tx);
void addKeys(Cli &cli, Node &key);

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
