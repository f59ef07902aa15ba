// tarvishctl: the EPON stack driver from a shell, through libtarvish.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "json.hpp"
#include "tool.hpp"

namespace tarvishctl {

constexpr int exitBadInput = 2;
constexpr int exitFailed = 3;

namespace {

// The command words up to `level`.
std::string pathOf(const std::vector<Node *> &chain, std::size_t level)
{
    std::string path;
    for (std::size_t i = 1; i <= level && i < chain.size(); ++i)
        path += (path.empty() ? "" : " ") + chain[i]->name;
    return path;
}

std::string verbsOf(const Node &group)
{
    std::string names;
    for (const auto &sub : group.children)
        names += (names.empty() ? "" : ", ") + sub->name;
    return names;
}

bool looksLikeFlag(const std::string &arg)
{
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// How often the option `name` of `node` was given.
int given(const Node &node, std::string_view name)
{
    for (const Option &o : node.options)
        if (o.name == name)
            return o.count;
    return 0;
}

// A word the tree does not know, with the level it stands at.
struct Problem {
    std::size_t level = 0;
    std::string message;
};

std::optional<Problem> unknownWord(const Parse &p)
{
    if (!p.hasExtra)
        return std::nullopt;
    const std::size_t i = p.extraLevel;
    const Node &node = *p.chain[i];
    const std::string &word = p.extra;
    if (looksLikeFlag(word)) {
        const std::string name = word.substr(0, word.find('='));
        if (i > 0 && globalOption(name))
            return Problem{i, "flag '" + name + "' belongs before the command: tarvishctl " + name + " ..."};
        return Problem{i, "unknown flag '" + parse::shown(word) + "'"};
    }
    if (node.group)
        return Problem{i, "unknown " + node.noun + " '" + parse::shown(word) + "'; expected one of: " + verbsOf(node)};
    return Problem{i, "unexpected argument '" + parse::shown(word) + "'"};
}

std::optional<Problem> missingVerb(const std::vector<Node *> &chain)
{
    const Node &last = *chain.back();
    if (!last.group)
        return std::nullopt;
    if (chain.size() == 1)
        return Problem{0, "no command given; try tarvishctl --help"};
    return Problem{chain.size() - 1, "a " + last.noun + " is needed: " + verbsOf(last)};
}

// One line on standard error and, with --json, a document saying the same.
int badInput(bool json, const std::string &where, const std::string &message)
{
    const std::string text = where.empty() ? message : where + ": " + message;
    std::fprintf(stderr, "tarvishctl: %s\n", text.c_str());
    if (json) {
        std::string doc = "{\"error\":\"bad input\",\"message\":";
        json::quote(doc, text);
        std::printf("%s}\n", doc.c_str());
    }
    return exitBadInput;
}

// The global option `argv[i]` names, stepping over its value when that is
// the next word; null for any other word.
const GlobalOption *globalAt(int argc, char **argv, int &i)
{
    const std::string a = argv[i];
    const GlobalOption *o = globalOption(a);
    if (o && o->flag && a != o->name && !(o->shortName && a == o->shortName))
        return nullptr; // a flag takes no value
    if (o && o->text && a == o->name && i + 1 < argc)
        ++i;
    return o;
}

// --json comes before the command, but one put after it (a bad input of its
// own) still asks for the document: how to report a bad command line.
bool jsonAsked(int argc, char **argv)
{
    int i = 1;
    for (; i < argc; ++i) {
        const GlobalOption *o = globalAt(argc, argv, i);
        if (o && o->flag == &Globals::json)
            return true;
        const std::string a = argv[i];
        if (!o && (!looksLikeFlag(a) || a == "--"))
            break;
    }
    for (; i < argc && std::string_view(argv[i]) != "--"; ++i)
        if (const GlobalOption *o = globalOption(argv[i]); o && o->flag == &Globals::json)
            return true;
    return false;
}

// With --json, standard output is the document's alone: descriptor 1 goes
// to standard error, where the library's lines then land, until the command
// is done. Given back then, as the entry may run again in the same process.
class DocumentOutput {
public:
    DocumentOutput() = default;
    DocumentOutput(const DocumentOutput &) = delete;
    DocumentOutput &operator=(const DocumentOutput &) = delete;
    ~DocumentOutput()
    {
        if (!out_) {
            if (saved_ >= 0)
                ::close(saved_);
            return;
        }
        std::fflush(stdout);
        std::fflush(out_);
        ::dup2(saved_, 1);
        std::fclose(out_); // and saved_ with it
    }

    bool open()
    {
        std::fflush(stdout);
        saved_ = ::dup(1);
        out_ = saved_ >= 0 ? ::fdopen(saved_, "w") : nullptr;
        return out_ && ::dup2(2, 1) >= 0;
    }
    std::FILE *get() const { return out_; }

private:
    int saved_ = -1;
    std::FILE *out_ = nullptr;
};

// The checked plan: the device is opened, the command run and its report rendered.
int execute(const Plan &plan, bool json, const Driver &driver)
{
    DocumentOutput document;
    std::FILE *out = stdout;
    if (json) {
        if (!document.open()) {
            std::fprintf(stderr, "tarvishctl: cannot set standard output aside: %s\n", std::strerror(errno));
            return exitFailed;
        }
        out = document.get();
    }
    if (tarvish_logLevelIsEnabled(1))
        std::fprintf(stderr, "tarvishctl: log level %u\n", tarvish_getLogLevel());

    if (plan.needsDevice) {
        const Call open = TARVISHCTL_CALL(EponStatckCtlInit);
        if (!open.done()) {
            std::fprintf(stderr, "tarvishctl: cannot open the device: %s\n", std::strerror(open.error));
            if (json)
                std::fprintf(out, "%s\n", Renderer(json, out, driver).json(Value::outcome(open)).c_str());
            std::fflush(out);
            return exitFailed;
        }
    }
    const Report report = plan.run();
    Renderer(json, out, driver).render(report);
    return exitStatus(report);
}

int run(int argc, char **argv, const std::string &version)
{
    Cli cli(version);
    const Globals &globals = cli.globals();
    addStatus(cli);
    cli.family("pers", "Pers block: the stack's configuration block, by named field", addPers);
    cli.family("config", "Scalar settings of the stack, read and written by name", addSettings);
    cli.family("link", "Link status: the LLID and the MPCP state of a link", addLinks);
    cli.family("reg", "Register access: up to 99 32-bit registers from ADDR", addRegisters);
    cli.family("stats", "Statistics: PON, link and LIF counters; dump and gathering", addStatistics);
    cli.family("ctc", "CTC extensions: alarm states and thresholds, performance statistics", [](Cli &c, Node &ctc) {
        addCtcAlarms(c, ctc);
        addCtcStats(c, ctc);
    });
    cli.family("queue", "Link queues: a setting byte and the link's queue table, one weight per byte", addQueues);
    cli.family("burst", "Burst capacities: up to 8 16-bit values per selector", addBursts);
    cli.family("shaper", "Shapers: add one (the driver gives its id), show one, delete one", addShapers);
    cli.family("tx", "Transmitter: power, laser and silence (set only)", addTransmitter);
    cli.family("key", "Link encryption keys: key in use, key mode, key material", addKeys);
    addChannel(cli);
    addDiagnostics(cli);

    const Parse line = parseLine(cli, argc, argv);
    const auto &chain = line.chain;
    if (line.version) {
        std::printf("%s\n", cli.version().c_str());
        return 0;
    }
    if (line.help && line.error.empty()) {
        std::fputs(helpOf(chain).c_str(), stdout);
        return 0;
    }
    if (!line.error.empty()) {
        const bool jsonEarly = jsonAsked(argc, argv);
        if (const auto p = unknownWord(line))
            return badInput(jsonEarly, pathOf(chain, p->level), p->message);
        // The message may quote a word of the line.
        return badInput(jsonEarly, pathOf(chain, chain.size()), parse::shown(line.error));
    }
    if (globals.completion) {
        std::fputs(bashCompletion(cli).c_str(), stdout);
        return 0;
    }
    auto problem = unknownWord(line);
    if (!problem)
        problem = missingVerb(chain);
    const bool json = globals.json;
    if (problem)
        return badInput(json || jsonAsked(argc, argv), pathOf(chain, problem->level), problem->message);

    std::uint32_t logLevel = 0;
    Plan plan;
    try {
        if (!globals.logLevel.empty())
            logLevel = static_cast<std::uint32_t>(
                parse::unsignedIn(globals.logLevel, "--log-level", 0, TARVISH_LOG_LEVEL_MAX - 1));
        if (globals.profile.empty() && given(cli.root(), "--profile"))
            throw BadInput("--profile: an empty FILE");
        if (std::string error; !cli.driver().load(globals.profile, error))
            throw BadInput(error);
    } catch (const BadInput &e) {
        return badInput(json, "", e.what());
    }
    try {
        plan = chain.back()->prepare();
    } catch (const BadInput &e) {
        return badInput(json, pathOf(chain, chain.size()), e.what());
    }
    if (!globals.logLevel.empty())
        tarvish_setLogLevel(logLevel);
    return execute(plan, json, cli.driver());
}

#define TARVISHCTL_TEXT_(x) #x
#define TARVISHCTL_TEXT(x) TARVISHCTL_TEXT_(x)
// The version of tarvish.h the tool is built with.
#define TARVISHCTL_HEADER_VERSION                                                                       \
    TARVISHCTL_TEXT(TARVISH_VERSION_MAJOR) "." TARVISHCTL_TEXT(TARVISH_VERSION_MINOR) "." TARVISHCTL_TEXT( \
        TARVISH_VERSION_PATCH)

// The whole tool as a function: its exit status, never exit().
int entry(int argc, char **argv, const char *projectVersion)
{
    const std::string version =
        std::string("tarvishctl ") + projectVersion + "\nbuilt with tarvish.h " TARVISHCTL_HEADER_VERSION;
    try {
        return run(argc, argv, version);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarvishctl: %s\n", e.what());
        return exitFailed;
    }
}

} // namespace
} // namespace tarvishctl

// The fuzzer calls the tool once per command line. Its build names no project
// version: the header's stands in, which a test holds equal to it.
int tarvishctl_main(int argc, char **argv)
{
    return tarvishctl::entry(argc, argv, TARVISHCTL_HEADER_VERSION);
}

#ifndef TARVISHCTL_NO_MAIN
namespace {
// The library's lines and the tool's share standard output; a buffer of our
// own spares the lazy allocation, whose terminal probe can clobber the errno
// a failed ioctl left for us.
char stdoutBuffer[BUFSIZ];
} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, stdoutBuffer, _IOLBF, sizeof stdoutBuffer);
    // The project's version, as the build names it.
    return tarvishctl::entry(argc, argv, TARVISHCTL_VERSION);
}
#endif
