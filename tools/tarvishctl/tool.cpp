/*
 * Builds the command tree, reads a command line against it and writes the help. Leaves and their
 * arguments are declared first; each argument's text lives in the Cli, and the tree keeps pointers
 * to it, so the parse stores values right where the plans later read them. The parse walks from
 * the root downwards, recording the nodes it passed and the first faults it met without throwing,
 * and the help is written from such a path. Counts and marks stay in the nodes afterwards and are
 * not reset here, so a tree serves one line.
 */
#include "tool.hpp"

namespace tarvishctl {

namespace {

// Every level answers -h and --help, listed first in its help.
Option helpOption()
{
    Option o;
    o.name = "--help";
    o.shortName = "-h";
    o.help = "Print this help message and exit";
    return o;
}

// The parent holds its children by pointer, so the returned reference stays good when more
// siblings are added and the vector grows.
Node &child(Node &parent, const std::string &name, const std::string &help)
{
    auto &n = *parent.children.emplace_back(std::make_unique<Node>());
    n.name = name;
    n.help = help;
    n.options.push_back(helpOption());
    return n;
}

} // namespace

// The options made here point into this object's own globals_, so a Cli has to stay where it was
// built: after a move they would still write to the old one.
Cli::Cli(const std::string &version) : version_(version)
{
    root_.name = "tarvishctl";
    root_.help = "Look at and change the EPON stack driver's settings through libtarvish.";
    root_.group = true;
    root_.noun = "command";
    root_.footer = "Numbers are decimal or 0x hexadecimal. Exit status: 0 done, 1 refused by the driver, "
                   "2 bad input (nothing sent), 3 the device or a system call failed.\n"
                   "Every level has --help; docs/tarvishctl.md has the whole reference.";
    root_.options.push_back(helpOption());
    for (const GlobalOption &g : globalOptions) {
        Option o;
        o.name = g.name;
        // The short name may be null, and a std::string must not be made from a null pointer.
        o.shortName = g.shortName ? g.shortName : "";
        o.help = g.help;
        // The table holds member pointers, which become addresses in this Cli here. A flag leaves
        // the option's value name empty, and that is how take tells the two sorts apart.
        if (g.flag) {
            o.flag = &(globals_.*g.flag);
        } else {
            o.value = g.value;
            o.text = &(globals_.*g.text);
        }
        root_.options.push_back(std::move(o));
    }
    // This option has neither flag nor text to write to; take knows it by name before it would use
    // either pointer.
    Option versionFlag;
    versionFlag.name = "--version";
    versionFlag.help = "Print the tool's version and the library's it was built with";
    root_.options.push_back(std::move(versionFlag));
    Option completion;
    completion.name = "--completion";
    completion.hidden = true;
    completion.flag = &globals_.completion;
    root_.options.push_back(std::move(completion));
}

const GlobalOption *globalOption(std::string_view arg)
{
    // Without a '=' the find gives npos and substr keeps the whole word. So "--profile=x" finds
    // --profile, while a short name must match the entire word: "-j" is found and "-jh" is not.
    const std::string_view name = arg.substr(0, arg.find('='));
    for (const GlobalOption &o : globalOptions)
        if (name == o.name || (o.shortName && arg == o.shortName))
            return &o;
    return nullptr;
}

Node &Cli::group(Node &parent, const std::string &name, const std::string &help, const std::string &noun)
{
    Node &g = child(parent, name, help);
    g.group = true;
    g.noun = noun;
    return g;
}

void Cli::family(const std::string &name, const std::string &help, void (*build)(Cli &, Node &))
{
    build(*this, group(root_, name, help));
}

Node &Cli::leaf(Node &parent, const std::string &name, const std::string &help)
{
    return child(parent, name, help);
}

void Cli::plan(Node &leaf, std::function<Plan()> prepare)
{
    leaf.prepare = std::move(prepare);
}

std::string &Cli::arg(Node &leaf, const std::string &name, const std::string &help, std::vector<std::string> words)
{
    // A deque keeps references to its elements valid when it grows at the end, which both the tree
    // and the callers rely on; in a vector they would dangle after a later argument is added.
    std::string &s = strings_.emplace_back();
    leaf.positionals.push_back({name, help, true, &s, nullptr, std::move(words)});
    return s;
}

std::string &Cli::optionalArg(Node &leaf, const std::string &name, const std::string &help)
{
    std::string &s = strings_.emplace_back();
    leaf.positionals.push_back({name, help, false, &s, nullptr, {}});
    return s;
}

std::vector<std::string> &Cli::args(Node &leaf, const std::string &name, const std::string &help)
{
    std::vector<std::string> &v = lists_.emplace_back();
    // A list takes each word that reaches it, so it has to be declared last: a positional after it
    // would never be filled.
    leaf.positionals.push_back({name, help, false, nullptr, &v, {}});
    return v;
}

std::string &Cli::option(Node &leaf, const std::string &flag, const std::string &value, const std::string &help)
{
    std::string &s = strings_.emplace_back();
    Option o;
    o.name = flag;
    o.value = value;
    o.help = help;
    o.text = &s;
    leaf.options.push_back(std::move(o));
    return s;
}

namespace {

// As ever: "--x" and "-x" are options only where x may begin a name, and
// "-5" is a (negative) number wherever no option "-5" exists.
bool mayBeginName(char c)
{
    return c != '-' && c != '!' && c != ' ' && c != '\n';
}

Option *findOption(Node &node, std::string_view name, bool isShort)
{
    for (Option &o : node.options)
        if (isShort ? o.shortName == name : o.name == name)
            return &o;
    return nullptr;
}

// A flag's "=VALUE": the words and numbers a flag has always taken.
bool flagValue(const std::string &text, bool &on)
{
    // Only ASCII letters are lowered, whatever the locale, so "TRUE" and "On" match the words
    // below.
    std::string v;
    for (const char c : text)
        v += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char *w : {"true", "on", "yes", "enable", "t", "y", "+"})
        if (v == w)
            return on = true, true;
    for (const char *w : {"false", "off", "no", "disable", "f", "n", "-"})
        if (v == w)
            return on = false, true;
    // One sign is skipped if something follows it. The digits are only looked at, never converted,
    // so a number of any length cannot overflow.
    std::size_t i = v.size() > 1 && (v[0] == '-' || v[0] == '+') ? 1 : 0;
    if (i == v.size())
        return false;
    bool nonzero = false;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        nonzero = nonzero || v[i] != '0';
    }
    // A number switches the flag on when it is above zero: "2" and "+1" are on, "00" and "-5" are
    // off.
    on = nonzero && v[0] != '-';
    return true;
}

// A word for the last node's positional arguments, in their order; a list takes the rest.
bool fill(Node &node, std::string word)
{
    // The first positional without a word gets this one, so the order of declaration is the order
    // on the line. False means that all are taken.
    for (Positional &p : node.positionals) {
        if (p.list) {
            p.list->push_back(std::move(word));
            return true;
        }
        if (!p.given) {
            *p.text = std::move(word);
            p.given = true;
            return true;
        }
    }
    return false;
}

// One option of the current node, with its value (taken from `args` when not
// given after '=', or given empty); false with `p.error` set when it is missing.
bool take(Parse &p, Option &o, std::vector<std::string> &args, std::string value)
{
    // Counted here and judged in check, which objects to a repeat only for options with a value; a
    // flag may be repeated.
    ++o.count;
    // The two names are tested first because these options have no flag to set, and the flag
    // branch would write through a null pointer.
    if (o.name == "--help") {
        p.help = true;
    } else if (o.name == "--version") {
        p.version = true;
    } else if (o.value.empty()) {
        o.flagValue = value; // "--json=" is "--json"
        bool on = true;
        // A value that is no flag word leaves the flag as it was; check reads the stored text
        // again and reports it.
        if (value.empty() || flagValue(value, on))
            *o.flag = on;
    } else {
        if (value.empty()) {
            if (args.empty()) {
                p.error = o.name + ": 1 required " + o.value + " missing";
                return false;
            }
            // The next word is taken whatever it looks like: in "--profile --json" the file is
            // called "--json". The same happens after "--profile=" with nothing behind the sign.
            value = std::move(args.back());
            args.pop_back();
        }
        *o.text = std::move(value);
    }
    return true;
}

// What the line got wrong once it is read: options given twice or with a
// value no flag takes, then (unless help is asked for) a required argument missing.
void check(Parse &p)
{
    // Nodes are searched from the root down and the first fault ends the search, so only one
    // message is given.
    for (const Node *node : p.chain)
        for (const Option &o : node->options) {
            bool on = true;
            if (!o.value.empty() && o.count > 1)
                p.error = o.name + ": At Most 1 required but received " + std::to_string(o.count);
            else if (o.flag && !o.flagValue.empty() && !flagValue(o.flagValue, on))
                p.error = "Could not convert: " + o.name + " = " + o.flagValue;
            if (!p.error.empty())
                return;
        }
    if (p.help)
        return;
    // Only the last node's arguments count, and a request for help has already returned, so help
    // works on a leaf whose arguments are missing.
    for (const Positional &a : p.chain.back()->positionals)
        if (a.required && !a.given) {
            p.error = a.name + " is required";
            return;
        }
}

} // namespace

Parse parseLine(Cli &cli, int argc, char **argv)
{
    Parse p;
    p.chain.push_back(&cli.root());
    // Last word first, so that the rest of a cluster of short flags can go back.
    std::vector<std::string> args;
    // The words are stored in reverse, which makes the next one the back of the vector, cheap to
    // take and to put back.
    for (int i = argc - 1; i >= 1; --i)
        args.emplace_back(argv[i]);
    auto extra = [&p](const std::string &word) {
        if (p.hasExtra)
            return;
        p.hasExtra = true;
        p.extra = word;
        // The level is an index into the chain: 0 for a word refused at the root, 2 for one
        // refused by a verb inside a group.
        p.extraLevel = p.chain.size() - 1;
    };
    while (!args.empty()) {
        std::string word = std::move(args.back());
        args.pop_back();
        Node &node = *p.chain.back();
        Node *sub = nullptr;
        // Subcommand names are tried before options and positionals. A leaf has no children, so
        // there the same word can be an argument.
        for (const auto &c : node.children)
            if (c->name == word)
                sub = c.get();
        if (sub) {
            p.chain.push_back(sub);
            continue;
        }
        if (word == "--") {
            extra(word); // no node takes it: what follows is read as before
        } else if (word.size() > 2 && word.compare(0, 2, "--") == 0 && mayBeginName(word[2])) {
            const std::size_t eq = word.find('=');
            // Only the current node's options are searched, so a global option placed after the
            // command is not found and ends up as the extra word. In "--links=4" the name is
            // "--links" and the value "4".
            Option *o = findOption(node, std::string_view(word).substr(0, eq), false);
            if (!o) {
                extra(word);
            } else if (!take(p, *o, args, eq == std::string::npos ? std::string() : word.substr(eq + 1))) {
                // The line is given up at once, without check, so the message about the missing
                // value stands.
                return p;
            }
        } else if (word.size() > 1 && word[0] == '-' && mayBeginName(word[1])) {
            // The two-character string lives until the end of this statement, long enough for the
            // search, which keeps no view of it.
            Option *o = findOption(node, word.substr(0, 2), true);
            const bool number = word[1] >= '0' && word[1] <= '9';
            if (!o && number) {
                // A word such as "-5" is an argument where no option of that name exists; it is
                // extra only when no positional is left.
                if (!fill(node, word))
                    extra(word);
            } else if (!o) {
                extra(word);
            } else if (o->value.empty()) {
                if (!take(p, *o, args, ""))
                    return p;
                // The rest of a cluster goes back as a word of its own: "-jh" sets -j, and "-h" is
                // read next.
                if (word.size() > 2)
                    args.push_back("-" + word.substr(2));
            } else if (!take(p, *o, args, word.substr(2))) {
                return p;
            }
        } else if (!fill(node, word)) {
            extra(word);
        }
        // The version is answered without reading further or checking, so later mistakes on the
        // line do not get in its way.
        if (p.version)
            return p;
    }
    check(p);
    return p;
}

namespace {

// A name in the help's left column, its description from column 30.
void column(std::string &out, const std::string &name, const std::string &about)
{
    constexpr std::size_t width = 30;
    std::string left = "  " + name;
    // With the two leading spaces, a name of 27 characters makes 29 and gets one space of padding;
    // one of 28 reaches the column, and its description starts on the next line.
    const bool wide = left.size() >= width;
    if (left.size() < width)
        left.append(width - left.size(), ' ');
    out += left;
    if (!about.empty()) {
        if (wide)
            out += "\n" + std::string(width, ' ');
        for (const char c : about) {
            out += c;
            // A line break inside a description is followed by the same indent, so the text stays
            // in its column.
            if (c == '\n')
                out += std::string(width, ' ');
        }
    }
    out += '\n';
}

} // namespace

std::string helpOf(const std::vector<Node *> &chain)
{
    std::string name;
    // Joining the names of the path gives the command as it is typed, from the tool's name down to
    // the last node.
    for (const Node *n : chain)
        name += (name.empty() ? "" : " ") + n->name;
    const Node &node = *chain.back();
    std::string out;
    if (!node.help.empty())
        out += node.help + "\n";
    out += "Usage: " + name + " [OPTIONS]";
    for (const Positional &a : node.positionals) {
        const std::string shown = a.list ? a.name + "..." : a.name;
        out += " " + (a.required ? shown : "[" + shown + "]");
    }
    if (!node.children.empty())
        out += " [COMMAND]";
    out += "\n";
    if (!node.positionals.empty()) {
        out += "\nPositionals:\n";
        for (const Positional &a : node.positionals)
            column(out, a.name + (a.list ? " ..." : "") + (a.required ? " REQUIRED" : ""), a.help);
    }
    out += "\nOptions:\n";
    bool hidden = false;
    for (const Option &o : node.options) {
        hidden = hidden || o.hidden;
        if (!o.hidden)
            column(out, (o.shortName.empty() ? "" : o.shortName + ",") + o.name + (o.value.empty() ? "" : " " + o.value),
                   o.help);
    }
    // A hidden option leaves an empty line in place of its entry, and just one however many there
    // are.
    if (hidden)
        out += "\n";
    if (!node.children.empty()) {
        out += "\nSubcommands:\n";
        for (const auto &c : node.children)
            column(out, c->name, c->help);
    }
    out += "\n";
    if (!node.footer.empty())
        out += node.footer + "\n";
    return out;
}

void narrate(const Call &call)
{
    // invoke has already saved errno in the call, so printing here cannot spoil the error that is
    // reported. The lines go to standard error and stay out of the JSON document.
    if (!tarvish_logLevelIsEnabled(1))
        return;
    if (call.failed())
        std::fprintf(stderr, "tarvishctl: %s -> %d (%s)\n", call.operation.c_str(), call.rc,
                     call.message().c_str());
    else
        std::fprintf(stderr, "tarvishctl: %s -> %d\n", call.operation.c_str(), call.rc);
}

} // namespace tarvishctl
