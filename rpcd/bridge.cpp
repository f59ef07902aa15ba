// The table's side of the plugin: its methods, their arguments' bus types,
// and a call with the tool's checks and the tool's JSON answer.
#include "bridge.h"

#include <cstdio>

#include "answer.hpp"
#include "tree.hpp"

using namespace tarvishctl;

namespace {

Facts facts;
Names names;
char methodNames[64][48];

// The operations the bus serves, in the table's order.
const Operation *method(std::size_t i)
{
    std::size_t count;
    const Operation *ops = operations(count);
    for (std::size_t k = 0; k < count; ++k)
        if (onBus(ops[k]) && i-- == 0)
            return &ops[k];
    return nullptr;
}

enum tarvish_bus_type typeOf(const Arg &a)
{
    if (a.flags & list)
        return TARVISH_BUS_LIST;
    switch (a.kind) {
    case ArgKind::Number:
    case ArgKind::Signed:
    case ArgKind::NumberOrOff: return TARVISH_BUS_NUMBER;
    case ArgKind::Word: return TARVISH_BUS_SWITCH;
    default: return TARVISH_BUS_TEXT;
    }
}

} // namespace

extern "C" {

void tarvish_bus_init(void)
{
    Line<512> error;
    if (!names.load(nullptr, error))
        std::fprintf(stderr, "tarvish: %s; the driver's values are not named\n", error.text());
}

size_t tarvish_bus_methods(void)
{
    std::size_t n = 0;
    while (method(n))
        ++n;
    return n;
}

const char *tarvish_bus_method(size_t i)
{
    const Operation *op = method(i);
    if (!op || i >= sizeof methodNames / sizeof methodNames[0])
        return nullptr;
    Sink name(methodNames[i], sizeof methodNames[i]);
    joined(*op, '_', name);
    return methodNames[i];
}

// The bus's arguments are the table's but the command line's own.
size_t tarvish_bus_args(size_t i, struct tarvish_bus_arg *to)
{
    const Operation *op = method(i);
    std::size_t n = 0;
    for (std::size_t k = 0; op && k < op->argCount; ++k) {
        const Arg &a = op->args[k];
        if (!(a.flags & local))
            to[n++] = {a.name, typeOf(a), a.kind == ArgKind::Word ? a.words : nullptr};
    }
    return n;
}

int tarvish_bus_call(const char *name, const struct tarvish_bus_given *given, char *out, size_t size,
                     size_t *wanted)
{
    const Operation *op = find(name);
    Sink doc(out, size);
    if (!op || !onBus(*op)) {
        badInputJson(doc, "no such method");
        *wanted = doc.wanted();
        return 2;
    }
    Given args[argsMax];
    for (std::size_t k = 0, n = 0; k < op->argCount && k < argsMax; ++k)
        if (!(op->args[k].flags & local)) {
            args[k] = {given[n].given != 0, given[n].text, given[n].items, given[n].count};
            ++n;
        }
    facts.reset();
    Command c(*op, facts, names);
    c.json = true;
    c.run(args);
    answerJson(c, doc);
    *wanted = doc.wanted();
    return c.badInput() ? 2 : c.openFailed() ? 3 : c.stop() ? (c.stop()->refused() ? 1 : 3) : 0;
}

} // extern "C"
