// Scalar settings: `config get NAME` and `config set NAME VALUE...`.
#include <cstring>

#include "families.hpp"

namespace tarvishctl {
namespace {

using parse::unsignedOf;

// The name is for JSON only, and as the first fact added it becomes the first member of the
// document.
Facts setting(const char *name)
{
    return Facts().jsonOnly("setting", Value::text(name));
}

Value num(std::uint64_t v)
{
    return Value::number(v);
}

// The two 16-bit LOS check times lie in the caller's four bytes as in the record.
std::array<std::uint16_t, 2> losTimes(const std::uint8_t *v)
{
    // v must point to at least four bytes. Copying avoids a misaligned 16-bit read and keeps the
    // host's byte order: on a little-endian machine the bytes 0x2c 0x01 give 300.
    std::array<std::uint16_t, 2> t;
    std::memcpy(t.data(), v, 4);
    return t;
}

Facts losFacts(const std::uint8_t *v)
{
    const auto t = losTimes(v);
    return setting("los-check-time").add("first", num(t[0])).add("second", num(t[1]));
}

// A setting's name first, then its facts as `status` shows them too.
Facts named(const char *name, const Facts &facts)
{
    // Only the items are taken over; a headline in the given facts is not.
    Facts f = setting(name);
    f.items.insert(f.items.end(), facts.items.begin(), facts.items.end());
    return f;
}

// One leaf under `config get` or `config set`, with its plan made from its
// arguments.
template <class Prepare>
void leaf(Cli &cli, Node &parent, const char *name, const char *help,
          std::initializer_list<std::pair<const char *, const char *>> params, Prepare prepare)
{
    Node &app = cli.leaf(parent, name, help);
    // Pointers are kept rather than text, because the arguments are not filled in yet when the
    // leaf is set up. The strings must therefore stay at their addresses until the plan is made.
    std::vector<const std::string *> texts;
    for (const auto &[param, about] : params)
        texts.push_back(&cli.arg(app, param, about));
    cli.plan(app, [texts, prepare] {
        // The texts are in the order of params, so a[0] in a prepare function is the first
        // parameter listed. This vector ends with the call, so a Plan must capture parsed values
        // and never refer to a.
        std::vector<std::string> v;
        for (const std::string *t : texts)
            v.push_back(*t);
        return prepare(v);
    });
}

} // namespace

// The link goes in as the first byte, and all three bytes are read back from the same buffer. The
// value is filled in even when the call did not succeed, so callers have to consult the call
// first, as get does by handing it to reportOf.
Answer<Fec> getFec(std::uint8_t link)
{
    Answer<Fec> a;
    std::uint8_t v[3] = {link, 0, 0};
    a.call = TARVISHCTL_CALL(eponStack_CtlCfgFec, EPON_OP_GET, v);
    a.value = {v[0], v[1], v[2]};
    return a;
}

Answer<Holdover> getHoldover()
{
    Answer<Holdover> a;
    // The 16-bit value comes first in this call, although the facts and the command line put the
    // 8-bit one first. The set command has to cross them over in the same way.
    a.call = TARVISHCTL_CALL(eponStack_CtlCfgHoldover, EPON_OP_GET, &a.value.value16, &a.value.value8);
    return a;
}

Facts fecFacts(const Fec &fec)
{
    return Facts()
        .add("link", num(fec.link))
        .add("upstream", num(fec.upstream))
        .add("downstream", num(fec.downstream));
}

Facts holdoverFacts(const Holdover &h)
{
    return Facts().add("value8", num(h.value8)).add("value16", num(h.value16));
}

void addSettings(Cli &cli, Node &config)
{
    Node &get = cli.group(config, "get", "Read a setting", "setting");
    Node &set = cli.group(config, "set", "Write a setting", "setting");
    using V = const std::vector<std::string> &;

    leaf(cli, get, "debug", "The debug level of MODULE", {{"MODULE", "module number, 8 bits"}}, [](V a) {
        const auto module = unsignedOf<std::uint8_t>(a[0], "MODULE");
        return Plan{[module] {
            // One buffer serves both ways: the module selects what to read, and the level is
            // expected in the second byte.
            std::uint8_t v[2] = {module, 0};
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgDebug, EPON_OP_GET, v);
            return reportOf(c, setting("debug").add("module", num(v[0])).add("level", num(v[1])));
        }};
    });
    leaf(cli, set, "debug", "Set the debug level of MODULE",
         {{"MODULE", "module number, 8 bits"}, {"LEVEL", "level, 8 bits"}}, [](V a) {
             const auto module = unsignedOf<std::uint8_t>(a[0], "MODULE");
             const auto level = unsignedOf<std::uint8_t>(a[1], "LEVEL");
             return Plan{[module, level] {
                 std::uint8_t v[2] = {module, level};
                 const Call c = TARVISHCTL_CALL(eponStack_CtlCfgDebug, EPON_OP_SET, v);
                 // Reports the arguments and not the buffer, so the output shows the requested
                 // level whatever the call leaves in v.
                 return reportOf(c, setting("debug").add("module", num(module)).add("level", num(level)));
             }};
         });

    // Two one-byte settings alike but for their operation.
    struct Byte {
        const char *name, *help;
        // Both functions have this signature, which is what lets one loop serve them. A setting of
        // another width or with more arguments needs leaves of its own.
        int (*fn)(std::uint8_t, std::uint8_t *);
        const char *operation;
    };
    // Static storage is required: the lambdas below keep references to these elements and run
    // after this function has returned.
    static constexpr Byte bytes[] = {
        {"report", "The report setting", eponStack_CtlCfgReport, "eponStack_CtlCfgReport"},
        {"link-num", "The link number setting", eponStack_CfgLinkNum, "eponStack_CfgLinkNum"},
    };
    for (const Byte &b : bytes) {
        leaf(cli, get, b.name, b.help, {}, [&b](V) {
            return Plan{[&b] {
                std::uint8_t v = 0;
                // The function is reached through a pointer, so the name to report comes from the
                // table. The name and the pointer in a row must therefore belong together.
                const Call c = invoke(b.operation, [&] { return b.fn(EPON_OP_GET, &v); });
                // The label differs from the key on purpose: JSON has "value" for both settings,
                // while people see a line such as "link-num  3".
                return reportOf(c, setting(b.name).add("value", num(v), b.name));
            }};
        });
        leaf(cli, set, b.name, b.help, {{"VALUE", "8 bits"}}, [&b](V a) {
            const auto value = unsignedOf<std::uint8_t>(a[0], "VALUE");
            return Plan{[&b, value] {
                std::uint8_t v = value;
                const Call c = invoke(b.operation, [&] { return b.fn(EPON_OP_SET, &v); });
                return reportOf(c, setting(b.name).add("value", num(value), b.name));
            }};
        });
    }

    leaf(cli, get, "fec", "FEC of LINK, upstream and downstream", {{"LINK", "link number, 8 bits"}}, [](V a) {
        const auto link = unsignedOf<std::uint8_t>(a[0], "LINK");
        return Plan{[link] {
            const auto f = getFec(link);
            return reportOf(f.call, named("fec", fecFacts(f.value)));
        }};
    });
    leaf(cli, set, "fec", "Set FEC of LINK",
         {{"LINK", "link number, 8 bits"}, {"UP", "upstream, 8 bits"}, {"DOWN", "downstream, 8 bits"}},
         [](V a) {
             // The braces are evaluated from left to right, so the arguments are checked in the
             // order in which they were typed. The same order is used for the three bytes sent to
             // the driver.
             const Fec fec{unsignedOf<std::uint8_t>(a[0], "LINK"), unsignedOf<std::uint8_t>(a[1], "UP"),
                           unsignedOf<std::uint8_t>(a[2], "DOWN")};
             return Plan{[fec] {
                 std::uint8_t v[3] = {fec.link, fec.upstream, fec.downstream};
                 const Call c = TARVISHCTL_CALL(eponStack_CtlCfgFec, EPON_OP_SET, v);
                 return reportOf(c, named("fec", fecFacts(fec)));
             }};
         });

    using Protect = Param<eponStack_CtlCfgProtectSwitch, 1>;
    leaf(cli, get, "protect-switch", "The protection switch", {}, [](V) {
        return Plan{[] {
            // The type is taken from the function's own parameter, so the variable and the range
            // check in set follow its width.
            Protect v = 0;
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgProtectSwitch, EPON_OP_GET, &v);
            return reportOf(c, setting("protect-switch").add("value", num(v), "protect-switch"));
        }};
    });
    leaf(cli, set, "protect-switch", "Set the protection switch", {{"VALUE", "16 bits"}}, [](V a) {
        const auto value = unsignedOf<Protect>(a[0], "VALUE");
        return Plan{[value] {
            Protect v = value;
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgProtectSwitch, EPON_OP_SET, &v);
            return reportOf(c, setting("protect-switch").add("value", num(value), "protect-switch"));
        }};
    });

    leaf(cli, get, "holdover", "The holdover values", {}, [](V) {
        return Plan{[] {
            const auto h = getHoldover();
            return reportOf(h.call, named("holdover", holdoverFacts(h.value)));
        }};
    });
    leaf(cli, set, "holdover", "Set the holdover values, the 8-bit one first as in the record",
         {{"V8", "8 bits"}, {"V16", "16 bits"}}, [](V a) {
             // The parameter numbers run against the argument order: V8 belongs to parameter 2 and
             // V16 to parameter 1. Swapping them would check each text against the other's range.
             const Holdover h{unsignedOf<Param<eponStack_CtlCfgHoldover, 2>>(a[0], "V8"),
                              unsignedOf<Param<eponStack_CtlCfgHoldover, 1>>(a[1], "V16")};
             return Plan{[h] {
                 // The captured h is const in this lambda, so the call gets pointers to copies and
                 // the report still shows the requested values.
                 auto v8 = h.value8;
                 auto v16 = h.value16;
                 const Call c = TARVISHCTL_CALL(eponStack_CtlCfgHoldover, EPON_OP_SET, &v16, &v8);
                 return reportOf(c, named("holdover", holdoverFacts(h)));
             }};
         });

    leaf(cli, get, "los-check-time", "The two LOS check times", {}, [](V) {
        return Plan{[] {
            std::uint8_t v[4] = {};
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgLosCheckTime, EPON_OP_GET, v);
            return reportOf(c, losFacts(v));
        }};
    });
    leaf(cli, set, "los-check-time", "Set the two LOS check times",
         {{"FIRST", "16 bits"}, {"SECOND", "16 bits"}}, [](V a) {
             const std::array<std::uint16_t, 2> t{unsignedOf<std::uint16_t>(a[0], "FIRST"),
                                                  unsignedOf<std::uint16_t>(a[1], "SECOND")};
             return Plan{[t] {
                 std::uint8_t v[4];
                 // The counterpart of losTimes: the two numbers fill the four bytes in host order,
                 // FIRST in the lower two. Both copies must keep the same layout, or set and get
                 // would disagree.
                 std::memcpy(v, t.data(), sizeof v);
                 const Call c = TARVISHCTL_CALL(eponStack_CtlCfgLosCheckTime, EPON_OP_SET, v);
                 // The facts are decoded from the buffer after the call, so they show the bytes as
                 // the call left them.
                 return reportOf(c, losFacts(v));
             }};
         });

    leaf(cli, get, "l2-pon-state", "The two L2 PON state bytes", {}, [](V) {
        return Plan{[] {
            // Both bytes are results, with no selector going in, and they are reported by position
            // without being interpreted.
            std::uint8_t v[2] = {};
            const Call c = TARVISHCTL_CALL(eponStack_CfgL2PonState, EPON_OP_GET, v);
            return reportOf(c, setting("l2-pon-state").add("byte0", num(v[0])).add("byte1", num(v[1])));
        }};
    });
    leaf(cli, set, "l2-pon-state", "Set the two L2 PON state bytes",
         {{"BYTE0", "8 bits"}, {"BYTE1", "8 bits"}}, [](V a) {
             const std::array<std::uint8_t, 2> b{unsignedOf<std::uint8_t>(a[0], "BYTE0"),
                                                 unsignedOf<std::uint8_t>(a[1], "BYTE1")};
             return Plan{[b] {
                 std::uint8_t v[2] = {b[0], b[1]};
                 const Call c = TARVISHCTL_CALL(eponStack_CfgL2PonState, EPON_OP_SET, v);
                 return reportOf(c, setting("l2-pon-state").add("byte0", num(b[0])).add("byte1", num(b[1])));
             }};
         });

    // The settings as the tree has them, for the family's help.
    std::string names;
    // Has to come after the last leaf, since a setting added later would be absent from the help.
    // Only the names under get are gathered but set shows them too, so each setting needs a leaf
    // in both groups.
    for (const auto &setting : get.children)
        names += (names.empty() ? "" : ", ") + setting->name;
    config.footer = get.footer = set.footer = "Settings: " + names;
}

} // namespace tarvishctl
