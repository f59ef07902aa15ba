// The table of operations: each row a command's words, its arguments, the
// library calls it makes and the facts it gathers. The command line, its
// help, the manual page, the completion and the bus's methods are readings
// of it; arguments come by name from any source and pass the same checks.
// Libc alone at run time, no heap.
#ifndef TARVISHCTL_OPERATIONS_HPP
#define TARVISHCTL_OPERATIONS_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "facts.hpp"
#include "names.hpp"
#include "sink.hpp"
#include "tarvish.h"

namespace tarvishctl {

enum class ArgKind : std::uint8_t {
    Number,      // unsigned, `bits` wide, within min..max (max 0: the width's)
    Signed,      // signed, `bits` wide
    Word,        // one of `words`, its index the value
    NumberOrOff, // a number `bits` wide, or "off" for 0
    Field,       // a Pers field: its name or number
    FieldValue,  // a value of the field before it: a number of its width, or hex bytes
    Entry,       // a list item of parts, "A=B" or "A=B,C", each `partBits` wide
    File,        // a path, "-" for standard input
};

enum ArgFlag : std::uint8_t {
    optional = 1, // may be left out
    list = 2,     // every remaining word, min..max of them
    option = 4,   // --NAME=VALUE on the command line
    local = 8,    // the command line's alone, not the bus's (a --watch loop)
};

struct Arg {
    const char *name; // the bus's key; on the command line the option --NAME (its '_' as '-')
    const char *meta; // what the command line calls it: LINK, ID=STATE
    const char *help; // what it is; the accepted values follow from the kind
    ArgKind kind;
    std::uint8_t bits;
    std::uint8_t flags;
    std::uint32_t min, max;          // a number's range; a list's count of items
    const char *const *words;        // Word: the words; Entry: the parts' names
    std::uint8_t partBits[3];        // Entry
};

// One argument as its source has it: a word, or a list's words.
struct Given {
    bool given = false;
    const char *text = nullptr;
    const char *const *items = nullptr;
    std::uint32_t count = 0;
};

// An argument checked and converted.
struct Value {
    bool given = false;
    std::uint64_t u = 0;
    std::int64_t s = 0;
    const char *text = nullptr;   // Word, File: the word given
    std::uint8_t bytes[8] = {};    // FieldValue: as the field's bytes lie
    std::uint32_t count = 0;      // a list's items, one array per part
    void *items[3] = {};
};

class Command;

inline constexpr std::size_t argsMax = 6;

struct Operation {
    const char *words[3]; // family and verb words; unused ones null
    const char *help;
    const Arg *args;
    std::uint8_t argCount;
    bool reads;         // only reads the device: what a read-only login may call
    const char *facts;  // the answer's keys in order ("*": the Pers fields by name)
    void (*run)(Command &c);
    const char *footer; // more help, or null
    // What people see in place of the aligned facts, or null.
    void (*text)(const Facts &facts, Sink &out) = nullptr;
};

// Every operation, in the order help lists them.
const Operation *operations(std::size_t &count);
// By its words joined with '_' ("link_llid", "config_get_fec"); null if none.
const Operation *find(const char *name);
// The words joined with `sep` into `to`.
void joined(const Operation &op, char sep, Sink &to);

// A group of the command line: its help, and what its words are called in messages.
struct Group {
    const char *words[2];
    const char *help;
    const char *noun; // "verb", "setting"
};
const Group *groups(std::size_t &count);

// The Pers fields, for help, completion and checks.
const char *persFieldName(std::uint32_t index);

// What values an argument takes: "0..255", "on, off", as help and messages say it.
void accepted(const Arg &a, Sink &to);
// How messages name an argument: "LINK", or "--links" for an option.
void argLabel(const Arg &a, Sink &to);

// One command being carried out: its checked arguments, its calls and its facts.
class Command {
public:
    Command(const Operation &row, Facts &answer, const Names &named) : op(row), facts(answer), names(named) {}

    // Every argument checked and converted; false with message() set at the first fault.
    bool check(const Given *given);
    // check(), then the command's function: calls and facts.
    void run(const Given *given);

    const Operation &op;
    Facts &facts;
    const Names &names;
    bool json = false; // the answer is to be JSON (hexdump keeps the dump's text then)

    const Value &operator[](std::size_t i) const { return values_[i]; }

    // A library call. The channel opens at the first, so that a command that
    // fails its checks opens nothing; after a failed open no call is made.
    template <class F>
    Call call(const char *operation, F &&f)
    {
        if (!open())
            return openCall_;
        errno = 0;
        Call c{operation, f(), 0};
        c.error = errno;
        // The library's own refusal of an argument leaves errno alone.
        if (c.rc == -EINVAL && c.error == 0)
            c.error = EINVAL;
        narrate(c);
        return c;
    }
    // True when the call was done; otherwise it stops the command.
    bool answered(const Call &c);
    // An item of a screen: false, with the refusal or failure in its place.
    bool cell(const Call &c, const char *key, const char *label = nullptr);

    // A command that answers more than once (a watch) hands each answer
    // over here and starts the next one afresh; false where nobody takes them.
    bool emit();
    void emitTo(void (*emitter)(Command &c, void *context), void *context)
    {
        emitter_ = emitter;
        context_ = context;
    }
    bool emitted() const { return emitted_; }

    // Bad input found by the command itself: the message, begun with the argument's name.
    Sink &bad(std::size_t arg);
    Sink &bad();

    // What became of it.
    bool badInput() const { return badInput_; }
    const char *message() const { return message_.text(); }
    bool openFailed() const { return opened_ && !openCall_.done(); }
    const Call &openCall() const { return openCall_; }
    const Call *stop() const { return stopped_ ? &stop_ : nullptr; }
    // 0 done, 1 refused, 2 bad input, 3 failed.
    int status() const;

private:
    bool open();
    void declared() const;
    static void narrate(const Call &c);
    bool checkOne(std::size_t i, const Given &g);
    bool number(std::size_t i, const char *text, const char *what, std::uint64_t min, std::uint64_t max,
                std::uint64_t &out);
    Value values_[argsMax];
    Line<512> message_;
    bool badInput_ = false;
    bool opened_ = false;
    Call openCall_;
    bool stopped_ = false;
    Call stop_;
    void (*emitter_)(Command &, void *) = nullptr;
    void *context_ = nullptr;
    bool emitted_ = false;
};

// A call of an exported operation, named as the library names it.
#define TARVISHCTL_CALL(c, fn, ...) (c).call(#fn, [&] { return fn(__VA_ARGS__); })

} // namespace tarvishctl

#endif
