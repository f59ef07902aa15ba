// The command line's tree as the table of operations gives it: levels of
// words, the global options, and the help of every level.
#ifndef TARVISHCTL_TREE_HPP
#define TARVISHCTL_TREE_HPP

#include <cstddef>

#include "operations.hpp"

namespace tarvishctl {

// Options of every level, given anywhere on the line.
struct GlobalOption {
    const char *name;
    char shortName; // or 0
    const char *value; // what its value is called; null for a flag
    const char *help;
};
const GlobalOption *globalOptions(std::size_t &count);

// A place in the tree: the words so far.
struct Path {
    const char *words[3] = {};
    int depth = 0;
};

// The operation whose words are exactly `p`'s, or null (a group).
const Operation *leafAt(const Path &p);
// The words that may follow `p`, in the table's order; how many.
std::size_t nextWords(const Path &p, const char **to, std::size_t max);
// The group at `p` (its help and noun); null at the top.
const Group *groupAt(const Path &p);
// What `p`'s words are called in messages: "command", "verb", "setting".
const char *nounAt(const Path &p);

// "tarvishctl link llid [OPTIONS] LINK".
void usage(Sink &to, const Path &p);
// One argument as a usage line shows it: "LINK", "[COUNT]", "VALUE...", "--size=BYTES".
void argUsage(Sink &to, const Arg &a);
// The option's name on the command line: "entry-size" for entry_size.
void optionName(Sink &to, const Arg &a);
// A leaf's footer: the row's, the Pers fields, the settings of its group.
void footer(Sink &to, const Path &p);
// What --help prints at `p`.
void help(Sink &to, const Path &p);

// Whether the bus serves the operation: one that reads a file the caller
// names (hexdump, key material) stays on the command line, since the bus's
// caller would choose what a daemon running as root reads.
bool onBus(const Operation &op);

} // namespace tarvishctl

#endif
