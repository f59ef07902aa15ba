#include "tree.hpp"

#include <cstring>

namespace tarvishctl {
namespace {

constexpr GlobalOption globals[] = {
    {"help", 'h', nullptr, "Print the help of the command named so far, and exit"},
    {"json", 'j', nullptr, "Print one JSON document on standard output; the library's own lines go to standard error"},
    {"log-level", 0, "N", "Set the library's log level (0..3) first; at 1 and above every call is told on standard error"},
    {"profile", 0, "FILE",
     "Name things by the driver profile FILE (default: TARVISH_PROFILE, else the installed one); without a profile "
     "the driver's numbers show bare"},
    {"version", 0, nullptr, "Print the tool's version and that of the library's header it was built with"},
};

bool under(const Operation &op, const Path &p)
{
    for (int i = 0; i < p.depth; ++i)
        if (!op.words[i] || std::strcmp(op.words[i], p.words[i]) != 0)
            return false;
    return true;
}

// Words from column `at`, wrapped at 80 and continued at column `margin`.
void wrap(Sink &to, const char *text, std::size_t margin, std::size_t at)
{
    bool first = true; // on its line
    for (const char *w = text; *w;) {
        const char *end = std::strchr(w, ' ');
        const std::size_t n = end ? static_cast<std::size_t>(end - w) : std::strlen(w);
        if (!first && at + 1 + n > 80) {
            to.put('\n');
            to.repeat(' ', margin);
            at = margin;
        } else if (!first) {
            to.put(' ');
            ++at;
        }
        to.put(w, n);
        at += n;
        first = false;
        w += n;
        while (*w == ' ')
            ++w;
    }
    to.put('\n');
}

void wrapped(Sink &to, const char *text)
{
    wrap(to, text, 0, 0);
}

// A name in the help's left column, its description from column 30.
void column(Sink &to, const char *left, const char *about)
{
    constexpr std::size_t width = 30;
    to.put("  ");
    to.put(left);
    std::size_t at = 2 + std::strlen(left);
    if (at >= width) {
        to.put('\n');
        at = 0;
    }
    to.repeat(' ', width - at);
    wrap(to, about, width, width);
}

void argHelp(Sink &to, const Arg &a)
{
    to.put(a.help);
    to.put(": ");
    if (a.flags & list) {
        if (a.min == a.max)
            to.number(a.min);
        else {
            to.number(a.min);
            to.put("..");
            to.number(a.max);
        }
        to.put(a.kind == ArgKind::Entry ? " entries, " : " of ");
    }
    accepted(a, to);
}

} // namespace

const GlobalOption *globalOptions(std::size_t &count)
{
    count = sizeof globals / sizeof globals[0];
    return globals;
}

const Operation *leafAt(const Path &p)
{
    std::size_t n;
    const Operation *ops = operations(n);
    for (std::size_t i = 0; i < n; ++i)
        if (under(ops[i], p) && (p.depth == 3 || !ops[i].words[p.depth]) && p.depth > 0)
            return &ops[i];
    return nullptr;
}

std::size_t nextWords(const Path &p, const char **to, std::size_t max)
{
    std::size_t n, found = 0;
    const Operation *ops = operations(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!under(ops[i], p) || p.depth == 3 || !ops[i].words[p.depth])
            continue;
        const char *w = ops[i].words[p.depth];
        bool seen = false;
        for (std::size_t k = 0; k < found; ++k)
            seen = seen || std::strcmp(to[k], w) == 0;
        if (!seen && found < max)
            to[found++] = w;
    }
    return found;
}

const Group *groupAt(const Path &p)
{
    std::size_t n;
    const Group *g = groups(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int depth = g[i].words[1] ? 2 : 1;
        if (depth == p.depth && std::strcmp(g[i].words[0], p.words[0]) == 0 &&
            (depth == 1 || std::strcmp(g[i].words[1], p.words[1]) == 0))
            return &g[i];
    }
    return nullptr;
}

const char *nounAt(const Path &p)
{
    const Group *g = groupAt(p);
    return g ? g->noun : "command";
}

bool onBus(const Operation &op)
{
    for (std::size_t i = 0; i < op.argCount; ++i)
        if (op.args[i].kind == ArgKind::File)
            return false;
    return true;
}

void optionName(Sink &to, const Arg &a)
{
    for (const char *c = a.name; *c; ++c)
        to.put(*c == '_' ? '-' : *c);
}

void argUsage(Sink &to, const Arg &a)
{
    if (a.flags & option) {
        to.put("[--");
        optionName(to, a);
        to.put('=');
        to.put(a.meta);
        to.put(']');
        return;
    }
    const bool optionalWord = (a.flags & optional) || ((a.flags & list) && a.min == 0);
    if (optionalWord)
        to.put('[');
    to.put(a.meta);
    if (a.kind == ArgKind::NumberOrOff)
        to.put("|off");
    if (a.flags & list)
        to.put("...");
    if (optionalWord)
        to.put(']');
}

void usage(Sink &to, const Path &p)
{
    to.put("tarvishctl");
    for (int i = 0; i < p.depth; ++i) {
        to.put(' ');
        to.put(p.words[i]);
    }
    to.put(" [OPTIONS]");
    if (const Operation *op = leafAt(p)) {
        for (std::size_t i = 0; i < op->argCount; ++i)
            if (!(op->args[i].flags & option)) {
                to.put(' ');
                argUsage(to, op->args[i]);
            }
        for (std::size_t i = 0; i < op->argCount; ++i)
            if (op->args[i].flags & option) {
                to.put(' ');
                argUsage(to, op->args[i]);
            }
    } else {
        to.put(p.depth ? " " : " COMMAND");
        if (p.depth) {
            for (const char *c = nounAt(p); *c; ++c)
                to.put(static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c));
        }
        to.put(" ...");
    }
}

void footer(Sink &to, const Path &p)
{
    const Operation *op = leafAt(p);
    if (op && op->footer) {
        wrapped(to, op->footer);
        return;
    }
    bool field = false;
    for (std::size_t i = 0; op && i < op->argCount; ++i)
        field = field || op->args[i].kind == ArgKind::Field;
    if (field) {
        Line<1024> text;
        text.put("Fields, numbered 0..");
        text.number(TARVISH_PERS_FIELD_COUNT - 1);
        text.put(" in this order: ");
        for (std::uint32_t f = 0; f < TARVISH_PERS_FIELD_COUNT; ++f) {
            if (f)
                text.put(", ");
            text.put(persFieldName(f));
        }
        to.put(text.text());
        to.put('\n');
        return;
    }
    // The settings, under config and its verbs.
    if (p.depth >= 1 && p.depth <= 2 && std::strcmp(p.words[0], "config") == 0) {
        Path get;
        get.words[0] = "config";
        get.words[1] = "get";
        get.depth = 2;
        const char *names[32];
        const std::size_t n = nextWords(get, names, 32);
        to.put("Settings: ");
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                to.put(", ");
            to.put(names[i]);
        }
        to.put('\n');
    }
}

void help(Sink &to, const Path &p)
{
    const Operation *op = leafAt(p);
    const Group *g = groupAt(p);
    to.put("Usage: ");
    usage(to, p);
    to.put('\n');
    to.put(op ? op->help : g ? g->help : "Look at and change the EPON stack driver's settings through libtarvish.");
    to.put('\n');
    if (op && op->argCount) {
        bool positional = false;
        for (std::size_t i = 0; i < op->argCount; ++i)
            positional = positional || !(op->args[i].flags & option);
        if (positional)
            to.put("\nArguments:\n");
        for (std::size_t i = 0; i < op->argCount; ++i) {
            const Arg &a = op->args[i];
            if (a.flags & option)
                continue;
            Line<64> left;
            argUsage(left, a);
            Line<512> about;
            argHelp(about, a);
            column(to, left.text(), about.text());
        }
    }
    to.put(p.depth ? "\nOptions:\n" : "\nOptions, anywhere on the line (-- ends them):\n");
    for (std::size_t i = 0; op && i < op->argCount; ++i) {
        const Arg &a = op->args[i];
        if (!(a.flags & option))
            continue;
        Line<64> left;
        left.put("--");
        optionName(left, a);
        left.put('=');
        left.put(a.meta);
        Line<512> about;
        argHelp(about, a);
        column(to, left.text(), about.text());
    }
    std::size_t n;
    const GlobalOption *o = globalOptions(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (p.depth && o[i].shortName != 'h')
            continue;
        Line<64> left;
        if (o[i].shortName) {
            left.put('-');
            left.put(o[i].shortName);
            left.put(", ");
        }
        left.put("--");
        left.put(o[i].name);
        if (o[i].value) {
            left.put('=');
            left.put(o[i].value);
        }
        column(to, left.text(), o[i].help);
    }
    if (p.depth) {
        to.put('\n');
        wrapped(to, "The options of tarvishctl --help (-j, --json, --log-level, --profile, --version) work here too, "
                    "anywhere on the line; -- ends them.");
    }
    if (!op) {
        to.put(p.depth ? "\n" : "\nCommands:\n");
        if (p.depth) {
            const char *noun = nounAt(p);
            to.put(static_cast<char>(noun[0] - 'a' + 'A'));
            to.put(noun + 1);
            to.put("s:\n");
        }
        const char *words[32];
        const std::size_t k = nextWords(p, words, 32);
        for (std::size_t i = 0; i < k; ++i) {
            Path sub = p;
            sub.words[sub.depth++] = words[i];
            const Operation *leaf = leafAt(sub);
            const Group *group = groupAt(sub);
            column(to, words[i], leaf ? leaf->help : group ? group->help : "");
        }
    }
    Line<2048> more;
    footer(more, p);
    if (more.wanted()) {
        to.put('\n');
        to.put(more.text());
    }
    if (!p.depth) {
        to.put('\n');
        wrapped(to, "Numbers are decimal or 0x hexadecimal. Exit status: 0 done, 1 refused by the driver, 2 bad input "
                    "(nothing sent), 3 the device or a system call failed. Every level has --help; "
                    "docs/tarvishctl.md has the whole reference.");
    }
}

} // namespace tarvishctl
