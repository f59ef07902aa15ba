// The command line, read with getopt_long at each level of the table's tree:
// the global options anywhere, a level's own options where it stands, "--"
// ending them all. The first fault is kept and the line read to its end, so
// that --help and --json given after it still count.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "answer.hpp"
#include "tree.hpp"

namespace tarvishctl {
namespace {

constexpr int exitBadInput = 2;
constexpr int exitFailed = 3;

enum : int { optLogLevel = 256, optProfile, optVersion, optFirstArg = 300 };

Facts facts;
Names names;

// The global option that takes a value, as the one-row table that checks it.
constexpr Arg logLevelArg[] = {{"log_level", "N", "the library's log level", ArgKind::Number, 32, option, 0,
                                TARVISH_LOG_LEVEL_MAX - 1, nullptr, {}}};
void noRun(Command &) {}
constexpr Operation globalsRow = {{}, "", logLevelArg, 1, true, "", noRun, nullptr};

struct Reading {
    Path path;
    const Operation *leaf = nullptr;
    bool help = false, version = false, json = false;
    const char *logLevel = nullptr, *profile = nullptr;
    int logLevels = 0, profiles = 0;
    const char *options[argsMax] = {};
    int optionCounts[argsMax] = {};
    // The words for the leaf's arguments, gathered into argv's own slots.
    char **words = nullptr;
    int wordCount = 0;
    Line<512> error;
    bool failed = false;
    bool lost = false; // past a word the tree does not know
};

// Where the faults after the first go.
Sink nowhere(nullptr, 0);

// The first fault, with the words read so far in front.
Sink &fault(Reading &r)
{
    if (r.failed)
        return nowhere;
    r.failed = true;
    for (int i = 0; i < r.path.depth; ++i) {
        r.error.put(r.path.words[i]);
        r.error.put(i + 1 < r.path.depth ? " " : ": ");
    }
    return r.error;
}

void quoted(Sink &m, const char *word)
{
    m.put('\'');
    m.shown(word);
    m.put('\'');
}

// The level's options: the global ones, then the leaf's own.
struct Options {
    ::option list[argsMax + 8] = {};
    char names[argsMax][32] = {};
};

void optionsAt(const Reading &r, Options &o)
{
    std::size_t n, k = 0;
    const GlobalOption *g = globalOptions(n);
    for (std::size_t i = 0; i < n; ++i) {
        int code = optVersion;
        if (g[i].shortName)
            code = g[i].shortName;
        else if (std::strcmp(g[i].name, "log-level") == 0)
            code = optLogLevel;
        else if (std::strcmp(g[i].name, "profile") == 0)
            code = optProfile;
        o.list[k++] = {g[i].name, g[i].value ? required_argument : no_argument, nullptr, code};
    }
    for (std::size_t i = 0; r.leaf && i < r.leaf->argCount; ++i) {
        const Arg &a = r.leaf->args[i];
        if (!(a.flags & option))
            continue;
        Sink name(o.names[i], sizeof o.names[i]);
        optionName(name, a);
        o.list[k++] = {o.names[i], required_argument, nullptr, optFirstArg + static_cast<int>(i)};
    }
    o.list[k] = {};
}

void listOptions(Sink &m, const Options &o)
{
    m.put("; expected one of: ");
    for (const ::option *x = o.list; x->name; ++x) {
        if (x != o.list)
            m.put(", ");
        m.put("--");
        m.put(x->name);
    }
}

// A word at the current level: the next level's name, or the leaf's argument.
void word(Reading &r, char **argv, char *w)
{
    if (r.leaf) {
        argv[r.wordCount++] = w;
        return;
    }
    if (r.lost)
        return;
    const char *next[32];
    const std::size_t n = nextWords(r.path, next, 32);
    for (std::size_t i = 0; i < n; ++i)
        if (std::strcmp(next[i], w) == 0) {
            r.path.words[r.path.depth++] = next[i];
            r.leaf = leafAt(r.path);
            return;
        }
    r.lost = true;
    Sink &m = fault(r);
    m.put("unknown ");
    m.put(nounAt(r.path));
    m.put(' ');
    quoted(m, w);
    m.put("; expected one of: ");
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            m.put(", ");
        m.put(next[i]);
    }
}

// A minus sign and digits is a value (a negative PID), never a flag.
bool negativeNumber(const char *w)
{
    return w[0] == '-' && w[1] >= '0' && w[1] <= '9';
}

void read(Reading &r, int argc, char **argv)
{
    r.words = argv;
    opterr = 0;
    // A fresh scan, also when the entry runs again in one process: getopt
    // starts over at optind 0, here on an empty line.
    optind = 0;
    getopt_long(1, argv, "-:hj", nullptr, nullptr);
    bool ended = false, midCluster = false;
    Options o;
    optionsAt(r, o);
    const Operation *optionsOf = r.leaf;
    while (true) {
        if (optionsOf != r.leaf) {
            optionsAt(r, o);
            optionsOf = r.leaf;
        }
        const int at = optind;
        if (ended || (!midCluster && at < argc && negativeNumber(argv[at]))) {
            if (at >= argc)
                break;
            optind = at + 1;
            word(r, argv, argv[at]);
            continue;
        }
        const int c = getopt_long(argc, argv, "-:hj", o.list, nullptr);
        // A cluster of short flags ("-jh") is read one letter at a time.
        midCluster = c != -1 && c != 1 && c < 256 && optind == at;
        if (c == -1) {
            if (optind >= argc)
                break;
            // Some getopts stop at a lone "-" (standard input): a word. Else "--" ended the options.
            if (std::strcmp(argv[optind], "-") == 0 && std::strcmp(argv[optind - 1], "--") != 0) {
                const int w = optind++;
                word(r, argv, argv[w]);
            } else {
                ended = true;
            }
            continue;
        }
        const char *arg = argv[optind - 1];
        switch (c) {
        case 1: word(r, argv, optarg); break;
        case 'h': r.help = true; break;
        case 'j': r.json = true; break;
        case optVersion: r.version = true; break;
        case optLogLevel:
            r.logLevel = optarg;
            ++r.logLevels;
            break;
        case optProfile:
            r.profile = optarg;
            ++r.profiles;
            break;
        case ':': {
            Sink &m = fault(r);
            m.shown(arg, std::strcspn(arg, "="));
            m.put(": a value is needed: ");
            if (optopt == optLogLevel)
                accepted(logLevelArg[0], m);
            else if (optopt >= optFirstArg && r.leaf)
                accepted(r.leaf->args[optopt - optFirstArg], m);
            else
                m.put("FILE");
            break;
        }
        case '?': {
            Sink &m = fault(r);
            if (optopt >= 256 || (optopt && std::strchr("hj", optopt) && arg[1] == '-')) {
                m.shown(arg, std::strcspn(arg, "="));
                m.put(": takes no value");
                break;
            }
            if (optopt) {
                m.put("unknown flag '-");
                m.put(static_cast<char>(optopt));
                m.put('\'');
                break;
            }
            // An unknown long option, or a prefix of more than one.
            const std::size_t length = std::strcspn(arg + 2, "=");
            int matches = 0;
            for (const ::option *x = o.list; x->name; ++x)
                matches += std::strncmp(x->name, arg + 2, length) == 0;
            m.put(matches > 1 ? "ambiguous flag '" : "unknown flag '");
            m.shown(arg, 2 + length);
            m.put('\'');
            listOptions(m, o);
            break;
        }
        default:
            if (c >= optFirstArg && r.leaf) {
                const int i = c - optFirstArg;
                r.options[i] = optarg;
                ++r.optionCounts[i];
            }
        }
    }
}

// The leaf's arguments from the words and options read: none given twice,
// none left over.
bool assign(Reading &r, Given *given)
{
    const Operation &op = *r.leaf;
    int w = 0;
    for (std::size_t i = 0; i < op.argCount; ++i) {
        const Arg &a = op.args[i];
        if (a.flags & option) {
            if (r.optionCounts[i] > 1) {
                Sink &m = fault(r);
                argLabel(a, m);
                m.put(": given more than once");
                return false;
            }
            given[i].given = r.optionCounts[i] > 0;
            given[i].text = r.options[i];
        } else if (a.flags & list) {
            given[i].given = true;
            given[i].items = r.words + w;
            given[i].count = static_cast<std::uint32_t>(r.wordCount - w);
            w = r.wordCount;
        } else if (w < r.wordCount) {
            given[i].given = true;
            given[i].text = r.words[w++];
        }
    }
    if (w < r.wordCount) {
        Sink &m = fault(r);
        m.put("unexpected argument ");
        quoted(m, r.words[w]);
        m.put("; usage: ");
        Line<256> shown;
        usage(shown, r.path);
        m.put(shown.text());
        return false;
    }
    return true;
}

// One line on standard error and, with --json, a document saying the same.
int badInput(bool json, const char *message)
{
    std::fprintf(stderr, "tarvishctl: %s\n", message);
    if (json) {
        Sink out(stdout);
        badInputJson(out, message);
        out.put('\n');
        std::fflush(stdout);
    }
    return exitBadInput;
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

struct Output {
    std::FILE *out;
    bool json;
};

// One answer of several (a watch's interval): a document a line, or the
// facts for people, each as soon as it is had.
void emitted(Command &c, void *context)
{
    const auto &o = *static_cast<const Output *>(context);
    Sink sink(o.out);
    if (o.json) {
        answerJson(c, sink);
        sink.put('\n');
    } else {
        Renderer(sink, names).human(c.facts);
        sink.put('\n');
    }
    std::fflush(o.out);
}

// The command carried out, its answer on `out` and its refusals and
// failures summed up on standard error.
int execute(Command &c, const Given *given, bool json)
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
    c.json = json;
    Output output{out, json};
    c.emitTo(emitted, &output);
    c.run(given);
    if (c.badInput())
        return -1; // told by the caller, with the command's words
    Sink sink(out);
    Sink err(stderr);
    Renderer r(err, names);
    if (c.emitted() && !c.stop()) {
        // Every answer is out already.
    } else if (json) {
        answerJson(c, sink);
        sink.put('\n');
    } else if (!c.stop() && !c.openFailed()) {
        if (c.op.text)
            c.op.text(c.facts, sink);
        else
            Renderer(sink, names).human(c.facts);
    }
    std::fflush(out);
    if (c.openFailed()) {
        std::fprintf(stderr, "tarvishctl: cannot open the device: %s\n", std::strerror(c.openCall().error));
    } else if (const Call *stop = c.stop()) {
        r.summary(*stop);
    } else {
        // One line per distinct refusal or failure, however many items it hit.
        Call seen[16];
        const std::size_t n = outcomes(c.facts.root(), seen, 16);
        for (std::size_t i = 0; i < n; ++i)
            r.summary(seen[i]);
    }
    return c.status();
}

int run(int argc, char **argv, const char *version)
{
    Reading r;
    read(r, argc, argv);
    if (r.help) {
        Sink out(stdout);
        help(out, r.path);
        return 0;
    }
    if (r.version) {
        std::printf("%s\n", version);
        return 0;
    }
    // The tool's own options first: a --log-level given a word (`--log-level link llid 0`) is
    // told as such, not as the command words it left.
    facts.reset();
    Command global(globalsRow, facts, names);
    Given level;
    level.given = r.logLevel != nullptr;
    level.text = r.logLevel;
    Line<512> message;
    if (r.logLevels > 1 || r.profiles > 1) {
        message.put(r.logLevels > 1 ? "--log-level" : "--profile");
        message.put(": given more than once");
        return badInput(r.json, message.text());
    }
    if (!global.check(&level))
        return badInput(r.json, global.message());
    if (!r.failed && !r.leaf) {
        Sink &m = fault(r);
        if (!r.path.depth) {
            m.put("no command given; try tarvishctl --help");
        } else {
            const char *next[32];
            const std::size_t n = nextWords(r.path, next, 32);
            m.put("a ");
            m.put(nounAt(r.path));
            m.put(" is needed: ");
            for (std::size_t i = 0; i < n; ++i) {
                if (i)
                    m.put(", ");
                m.put(next[i]);
            }
        }
    }
    Given given[argsMax];
    if (!r.failed)
        assign(r, given);
    if (r.failed)
        return badInput(r.json, r.error.text());

    // Then the profile, before the command's arguments.
    if (r.profile && !r.profile[0])
        return badInput(r.json, "--profile: an empty FILE");
    if (!names.load(r.profile, message))
        return badInput(r.json, message.text());

    facts.reset();
    Command c(*r.leaf, facts, names);
    if (r.logLevel)
        tarvish_setLogLevel(static_cast<std::uint32_t>(global[0].u));
    const int status = execute(c, given, r.json);
    if (status >= 0)
        return status;
    for (int i = 0; i < r.path.depth; ++i) {
        message.put(r.path.words[i]);
        message.put(i + 1 < r.path.depth ? " " : ": ");
    }
    message.put(c.message());
    return badInput(r.json, message.text());
}

#define TARVISHCTL_TEXT_(x) #x
#define TARVISHCTL_TEXT(x) TARVISHCTL_TEXT_(x)
// The version of tarvish.h the tool is built with.
#define TARVISHCTL_HEADER_VERSION                                                                       \
    TARVISHCTL_TEXT(TARVISH_VERSION_MAJOR) "." TARVISHCTL_TEXT(TARVISH_VERSION_MINOR) "." TARVISHCTL_TEXT( \
        TARVISH_VERSION_PATCH)

int entry(int argc, char **argv, const char *projectVersion)
{
    char version[128];
    std::snprintf(version, sizeof version, "tarvishctl %s\nbuilt with tarvish.h " TARVISHCTL_HEADER_VERSION,
                  projectVersion);
    return run(argc, argv, version);
}

} // namespace
} // namespace tarvishctl

// The whole tool as a function, its exit status: the fuzzer calls it once per
// command line. Its build names no project version: the header's stands in,
// which a test holds equal to it.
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
    return tarvishctl::entry(argc, argv, TARVISHCTL_VERSION);
}
#endif
