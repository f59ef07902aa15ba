// Shapers: add one and learn its id, show one, delete one.
#include "tool.hpp"

namespace tarvishctl {
namespace {

using First = Param<eponStack_CtlCfgShaper, 1>;
using Second = Param<eponStack_CtlCfgShaper, 2>;
using Third = Param<eponStack_CtlCfgShaper, 3>;
using Id = Param<eponStack_CtlCfgShaper, 4>;

// SET and GET take the addresses of these fields, so one value serves both as what is sent and as
// what comes back.
struct Shaper {
    First first = 0;
    Second second = 0;
    Third third = 0;
    Id id = 0;
};

Facts shaperFacts(const Shaper &s)
{
    return Facts()
        .add("shaper_id", Value::number(s.id))
        .add("first", Value::number(s.first))
        .add("second", Value::number(s.second))
        .add("third", Value::number(s.third));
}

} // namespace

void addShapers(Cli &cli, Node &shaper)
{
    Node &add =
        cli.leaf(shaper, "add", "Add a shaper with three values; prints the id the driver gave it");
    const std::string &first = cli.arg(add, "FIRST", "32 bits");
    const std::string &second = cli.arg(add, "SECOND", "32 bits");
    const std::string &third = cli.arg(add, "THIRD", "16 bits");
    // The lambda runs only after the whole line has parsed. The strings it refers to live in the
    // Cli, so they outlast this function, and they are still empty while the tree is being built.
    cli.plan(add, [&] {
        const Shaper wanted{parse::unsignedOf<First>(first, "FIRST"),
                            parse::unsignedOf<Second>(second, "SECOND"),
                            parse::unsignedOf<Third>(third, "THIRD")};
        return Plan{[wanted] {
            // The captured value is const inside the lambda, while the call needs writable
            // addresses, so it works on a copy. The id goes in as 0, and the facts are built after
            // the call to show what it left there.
            Shaper s = wanted;
            const Call c =
                TARVISHCTL_CALL(eponStack_CtlCfgShaper, EPON_OP_SET, &s.first, &s.second, &s.third, &s.id);
            return reportOf(c, shaperFacts(s));
        }};
    });

    Node &show = cli.leaf(shaper, "show", "The three values of shaper ID");
    const std::string &showId = cli.arg(show, "ID", "shaper id, 8 bits");
    cli.plan(show, [&] {
        const auto id = parse::unsignedOf<Id>(showId, "ID");
        return Plan{[id] {
            // Only the id means anything going in; the other three stay 0 until the call fills
            // them.
            Shaper s;
            s.id = id;
            const Call c =
                TARVISHCTL_CALL(eponStack_CtlCfgShaper, EPON_OP_GET, &s.first, &s.second, &s.third, &s.id);
            return reportOf(c, shaperFacts(s));
        }};
    });

    Node &del = cli.leaf(shaper, "del", "Delete shaper ID");
    const std::string &delId = cli.arg(del, "ID", "shaper id, 8 bits");
    cli.plan(del, [&] {
        // Deleting is another function, so the id is checked against the type of that function's
        // own first parameter.
        const auto id = parse::unsignedOf<Param<eponStack_CtlDelShaper, 0>>(delId, "ID");
        return Plan{[id] {
            Facts f;
            // The headline is written before the call, but reportOf drops these facts unless the
            // call is done, so a refused delete is not announced as deleted.
            f.headline = "shaper " + std::to_string(id) + " deleted";
            const Call c = TARVISHCTL_CALL(eponStack_CtlDelShaper, id);
            return reportOf(c, f.jsonOnly("shaper_id", Value::number(id)));
        }};
    });
}

} // namespace tarvishctl
