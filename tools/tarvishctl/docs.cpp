// tarvishctl's manual page and bash completion, written from the table on
// the build host. Their outputs are kept in the source tree and installed
// from there; a test writes them again and compares.
//
// The rpcd plugin's ACL file is written the same way.
//
//   tarvishctl-docs man|completion|acl > FILE
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tree.hpp"

using namespace tarvishctl;

namespace {

std::string text(void (*write)(Sink &, const Path &), const Path &p)
{
    char buffer[8192];
    Sink s(buffer, sizeof buffer);
    write(s, p);
    return buffer;
}

// Text as roff takes it: backslashes, hyphens and leading control characters escaped.
std::string roff(const std::string &in)
{
    std::string out = in.size() && (in[0] == '.' || in[0] == '\'') ? "\\&" : "";
    for (const char c : in) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// Every leaf and group, depth first in the table's order.
void walk(const Path &p, std::vector<Path> &to)
{
    to.push_back(p);
    const char *words[32];
    const std::size_t n = nextWords(p, words, 32);
    for (std::size_t i = 0; i < n; ++i) {
        Path sub = p;
        sub.words[sub.depth++] = words[i];
        walk(sub, to);
    }
}

std::string argText(const Arg &a)
{
    char buffer[512];
    Sink s(buffer, sizeof buffer);
    s.put(a.help);
    s.put(": ");
    if (a.flags & list) {
        s.number(a.min);
        if (a.min != a.max) {
            s.put("..");
            s.number(a.max);
        }
        s.put(a.kind == ArgKind::Entry ? " entries, " : " of ");
    }
    accepted(a, s);
    return buffer;
}

std::string usageOf(const Arg &a)
{
    char buffer[64];
    Sink s(buffer, sizeof buffer);
    argUsage(s, a);
    return buffer;
}

void man()
{
    std::size_t n;
    const GlobalOption *g = globalOptions(n);
    std::printf(".TH TARVISHCTL 1 \"@TARVISH_MAN_DATE@\" \"tarvish @PROJECT_VERSION@\" \"User Commands\"\n"
                ".SH NAME\ntarvishctl \\- look at and change the EPON stack driver's settings through libtarvish\n"
                ".SH SYNOPSIS\n.B tarvishctl\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR ...\n"
                ".SH DESCRIPTION\n"
                "tarvishctl is a thin, strict front end over the exported functions of libtarvish: every command\n"
                "is one or a few library calls, and what the driver answers stands. Its options may stand\n"
                "anywhere on the line; \\fB\\-\\-\\fR ends them. Numbers are decimal or hexadecimal with 0x;\n"
                "each is checked against the width of the library parameter it goes to. Key material is read\n"
                "from a file or standard input, never from the command line or a terminal, and never shown.\n"
                ".SH OPTIONS\n");
    for (std::size_t i = 0; i < n; ++i) {
        std::printf(".TP\n");
        if (g[i].shortName)
            std::printf("\\fB\\-%c\\fR, ", g[i].shortName);
        std::printf("\\fB%s\\fR%s%s%s\n%s\n", roff(std::string("--") + g[i].name).c_str(),
                    g[i].value ? "=\\fI" : "", g[i].value ? g[i].value : "", g[i].value ? "\\fR" : "",
                    roff(g[i].help).c_str());
    }
    std::printf(".SH COMMANDS\n");
    std::vector<Path> paths;
    walk(Path(), paths);
    for (const Path &p : paths) {
        const Operation *op = leafAt(p);
        if (!op)
            continue;
        std::string head = text(usage, p);
        std::printf(".SS \"%s\"\n%s\n", roff(head).c_str(), roff(op->help).c_str());
        for (std::size_t i = 0; i < op->argCount; ++i) {
            const Arg &a = op->args[i];
            std::printf(".TP\n\\fI%s\\fR\n%s\n", roff(usageOf(a)).c_str(), roff(argText(a)).c_str());
        }
        std::string more = text(footer, p);
        if (!more.empty()) {
            while (!more.empty() && more.back() == '\n')
                more.pop_back();
            for (std::size_t at; (at = more.find('\n')) != std::string::npos;)
                more[at] = ' ';
            std::printf(".PP\n%s\n", roff(more).c_str());
        }
    }
    std::printf(".SH \"EXIT STATUS\"\n"
                ".TP\n0\ndone\n"
                ".TP\n1\nthe driver refused: one line on standard error names the operation and the code\n"
                ".TP\n2\nbad input, or a profile that does not load: one line names the problem; nothing was "
                "opened or sent\n"
                ".TP\n3\nthe device did not open, or a system call failed\n"
                ".SH ENVIRONMENT\n.TP\n.B TARVISH_PROFILE\n"
                "the driver profile that names the driver's values, when no \\fB\\-\\-profile\\fR is given\n"
                ".SH FILES\n.TP\n.I @TARVISH_PROFILE_DEFAULT@\n"
                "the installed driver profile, used when neither \\fB\\-\\-profile\\fR nor TARVISH_PROFILE "
                "names one\n"
                ".SH \"SEE ALSO\"\n.BR tarvish\\-sim (1),\n.BR tarvish\\-trace (1),\n.BR libtarvish (3)\n");
}

// One word for the script: single-quoted unless it is plainly safe.
std::string shellWord(const std::string &word)
{
    bool plain = !word.empty();
    for (const char c : word)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == ',');
    if (plain)
        return word;
    std::string out = "'";
    for (const char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return shellWord(text);
}

// The positional argument that stands for a file.
constexpr const char *fileMark = "@file";

void completion()
{
    std::printf("# bash completion for tarvishctl, written from its table of operations.\n"
                "_tarvishctl_node() {\n"
                "    subs= flags= valued= files= positionals=()\n"
                "    case $1 in\n");
    std::size_t n;
    const GlobalOption *g = globalOptions(n);
    std::vector<Path> paths;
    walk(Path(), paths);
    for (const Path &p : paths) {
        std::vector<std::string> subs, flags, valued, files, positionals;
        const char *words[32];
        const std::size_t k = nextWords(p, words, 32);
        subs.assign(words, words + k);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = std::string("--") + g[i].name;
            if (g[i].shortName && !g[i].value)
                flags.push_back(std::string("-") + g[i].shortName);
            (g[i].value ? valued : flags).push_back(name);
            if (g[i].value && std::strcmp(g[i].value, "FILE") == 0)
                files.push_back(name);
        }
        const Operation *op = leafAt(p);
        for (std::size_t i = 0; op && i < op->argCount; ++i) {
            const Arg &a = op->args[i];
            if (a.flags & option) {
                char name[40];
                Sink s(name, sizeof name);
                s.put("--");
                optionName(s, a);
                valued.push_back(name);
                continue;
            }
            std::vector<std::string> names;
            if (a.kind == ArgKind::Word)
                for (const char *const *w = a.words; *w; ++w)
                    names.push_back(*w);
            if (a.kind == ArgKind::Field)
                for (std::uint32_t f = 0; persFieldName(f); ++f)
                    names.push_back(persFieldName(f));
            positionals.push_back(a.kind == ArgKind::File ? fileMark : names.empty() ? "''" : joined(names));
        }
        std::string path;
        for (int i = 0; i < p.depth; ++i)
            path += (i ? " " : "") + std::string(p.words[i]);
        std::printf("    %s)\n        subs=%s flags=%s valued=%s files=%s\n        positionals=(", shellWord(path).c_str(),
                    joined(subs).c_str(), joined(flags).c_str(), joined(valued).c_str(), joined(files).c_str());
        for (std::size_t i = 0; i < positionals.size(); ++i)
            std::printf("%s%s", i ? " " : "", positionals[i].c_str());
        std::printf(") ;;\n");
    }
    std::printf("    esac\n}\n");
    // Walks the words before the cursor down the tree, then offers what the
    // node the cursor stands in takes: options, subcommands, a positional
    // argument's names, or files.
    std::printf("%s", R"(
_tarvishctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} option= path= n=0 i w ended=
    local subs flags valued files positionals
    _tarvishctl_node ''
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -z $ended && $w == -- ]]; then
            ended=1
            continue
        fi
        if [[ -z $ended && $w == -* && $w != -[0-9]* && $w != - ]]; then
            # Its value follows, after a '=' that is a word of its own to bash.
            if [[ " $valued " == *" $w "* ]]; then
                option=$w
                ((i++))
                [[ ${COMP_WORDS[i]} == = ]] && ((i++))
            fi
            continue
        fi
        if [[ " $subs " == *" $w "* ]]; then
            path=${path:+$path }$w
            n=0
            _tarvishctl_node "$path"
        else
            ((n++))
        fi
    done
    # The cursor stands in the value of the last option read.
    if ((i > COMP_CWORD)); then
        [[ $cur == = ]] && cur=
        COMPREPLY=()
        [[ " $files " == *" $option "* ]] && COMPREPLY=($(compgen -f -- "$cur"))
        return 0
    fi
    if [[ -z $ended && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$flags $valued" -- "$cur"))
    elif [[ -n $subs ]]; then
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    elif [[ ${positionals[n]} == @file ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -W "${positionals[n]}" -- "$cur"))
    fi
    return 0
}
complete -F _tarvishctl tarvishctl
)");
}

// The methods, as JSON strings: those that only read, or all.
std::string methodList(bool readsOnly)
{
    std::size_t n;
    const Operation *ops = operations(n);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (!onBus(ops[i]) || (readsOnly && !ops[i].reads))
            continue;
        char name[48];
        Sink s(name, sizeof name);
        joined(ops[i], '_', s);
        out += std::string(out.empty() ? "" : ",\n") + "\t\t\t\t\t\"" + name + "\"";
    }
    return out;
}

// rpcd's ACL groups: tarvish-read the methods that only read, tarvish-admin every method.
void acl()
{
    std::printf("{\n"
                "\t\"tarvish-read\": {\n"
                "\t\t\"description\": \"The EPON stack: every tarvish method that only reads\",\n"
                "\t\t\"read\": {\n\t\t\t\"ubus\": {\n\t\t\t\t\"tarvish\": [\n%s\n\t\t\t\t]\n\t\t\t}\n\t\t}\n"
                "\t},\n"
                "\t\"tarvish-admin\": {\n"
                "\t\t\"description\": \"The EPON stack: every tarvish method\",\n"
                "\t\t\"read\": {\n\t\t\t\"ubus\": {\n\t\t\t\t\"tarvish\": [\n%s\n\t\t\t\t]\n\t\t\t}\n\t\t},\n"
                "\t\t\"write\": {\n\t\t\t\"ubus\": {\n\t\t\t\t\"tarvish\": [\n%s\n\t\t\t\t]\n\t\t\t}\n\t\t}\n"
                "\t}\n"
                "}\n",
                methodList(true).c_str(), methodList(true).c_str(), methodList(false).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "man") == 0)
        man();
    else if (argc == 2 && std::strcmp(argv[1], "completion") == 0)
        completion();
    else if (argc == 2 && std::strcmp(argv[1], "acl") == 0)
        acl();
    else
        return std::fprintf(stderr, "usage: tarvishctl-docs man|completion|acl\n"), 2;
    return 0;
}
