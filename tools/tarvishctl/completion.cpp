// The bash completion script, written from the command tree itself: its
// commands, options and the names a positional argument takes.
#include "tool.hpp"

namespace tarvishctl {
namespace {

// One word for the script: single-quoted unless it is plainly safe.
std::string shellWord(const std::string &word)
{
    // An empty word does not count as plain, so it comes out as '' and keeps its place in the
    // script instead of vanishing.
    bool plain = !word.empty();
    for (const char c : word)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.' || c == ',');
    if (plain)
        return word;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Makes one shell word of a whole list, for assignment to one variable: get and set give 'get
// set', a lone get stays bare, and an empty list gives ''.
std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return shellWord(text);
}

// The positional argument that stands for a file.
constexpr const char *fileMark = "@file";

// Writes one case arm for this node, then recurses into its children. The arm's pattern is the
// path of subcommand names joined by spaces, which must match the path the completion function
// builds while it walks the words.
void node(const Node &n, const std::string &path, std::string &out)
{
    std::vector<std::string> subs, flags, valued, files, positionals;
    for (const auto &sub : n.children)
        subs.push_back(sub->name);
    for (const Option &o : n.options) {
        if (o.hidden)
            continue;
        for (const std::string &name : {o.shortName, o.name}) {
            if (name.empty())
                continue;
            (o.value.empty() ? flags : valued).push_back(name);
            // A FILE option is listed in both places: in valued so that the walk skips the word
            // after it, in files so that this word completes to file names.
            if (o.value == "FILE")
                files.push_back(name);
        }
    }
    // Each positional argument yields exactly one array element, because the script indexes the
    // array by the number of arguments already typed. One with neither names nor files still needs
    // its '' to keep later ones in position.
    for (const Positional &a : n.positionals)
        positionals.push_back(!a.words.empty() ? joined(a.words) : a.name == "FILE" ? fileMark : "''");
    out += "    " + shellWord(path) + ")\n";
    out += "        subs=" + joined(subs) + " flags=" + joined(flags) + " valued=" + joined(valued) +
           " files=" + joined(files) + "\n";
    out += "        positionals=(";
    for (std::size_t i = 0; i < positionals.size(); ++i)
        out += (i ? " " : "") + positionals[i];
    out += ") ;;\n";
    // The root's path is empty, so its children get their bare name, without a leading space: ctc,
    // then ctc alarm-state below it.
    for (const auto &sub : n.children)
        node(*sub, path.empty() ? sub->name : path + " " + sub->name, out);
}

// Walks the words before the cursor down the tree, then offers what the
// node the cursor stands in takes: options, subcommands, a positional
// argument's names, or files.
std::string completeFunction()
{
    // The lists are padded with spaces before matching so that only whole words match. An option
    // that takes a value moves i past that value; if this carries i beyond COMP_CWORD, the cursor
    // is in the value. With the option at word 1 and the cursor at 2, i ends at 3; without a
    // pending value it ends equal to COMP_CWORD. n counts positional arguments since the last
    // subcommand and restarts at each one.
    return std::string(R"(
_tarvishctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} option= path= n=0 i w
    local subs flags valued files positionals
    _tarvishctl_node ''
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == -* ]]; then
            # Its value follows, after a '=' that is a word of its own to bash.
            if [[ " $valued " == *" $w "* ]]; then
                option=$w
                ((i++))
                [[ ${COMP_WORDS[i]} == = ]] && ((i++))
            fi
            continue
        fi
        if [[ $w == -- ]]; then
            break
        elif [[ " $subs " == *" $w "* ]]; then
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
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$flags $valued" -- "$cur"))
    elif [[ -n $subs ]]; then
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    elif [[ ${positionals[n]} == )") +
           fileMark + R"( ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -W "${positionals[n]}" -- "$cur"))
    fi
    return 0
}
complete -F _tarvishctl tarvishctl
)";
}

} // namespace

std::string bashCompletion(const Cli &cli)
{
    // The generated function assigns variables its caller declared local, which bash's dynamic
    // scoping allows. It clears them before the case, so a path without an arm offers nothing left
    // over from the node before.
    std::string out = "# bash completion for tarvishctl, written by `tarvishctl --completion`.\n"
                      "_tarvishctl_node() {\n"
                      "    subs= flags= valued= files= positionals=()\n"
                      "    case $1 in\n";
    node(cli.root(), "", out);
    out += "    esac\n}\n";
    return out + completeFunction();
}

} // namespace tarvishctl
