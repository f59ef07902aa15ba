// Link encryption keys: the key in use, the key mode, and key material,
// which comes from a file or standard input and is never shown.
#include <memory>

#include "commands.hpp"
#include "tool.hpp"

namespace tarvishctl {

// Registers three leaves, each with two nested closures. The outer one parses the words, so a bad
// one is refused before the inner one, which calls the driver, can run. The inner one captures by
// value because it outlives the outer one's locals.
void addKeys(Cli &cli, Node &key)
{
    Node &inuse = cli.leaf(key, "inuse", "The key in use for SELECTOR");
    const std::string &inuseSelector = cli.arg(inuse, "SELECTOR", "8 bits");
    cli.plan(inuse, [&] {
        // The width comes from the driver function's own parameter: for the 8 bits the help
        // promises, 255 passes and 256 is refused.
        const auto s = parse::unsignedOf<Param<eponStack_CtlGetKeyInuse, 0>>(inuseSelector, "SELECTOR");
        return Plan{[s] {
            // Index 1 is the output parameter with its pointer stripped. Starting at 0 gives the
            // report a defined value even if the call writes nothing.
            Param<eponStack_CtlGetKeyInuse, 1> k = 0;
            const Call c = TARVISHCTL_CALL(eponStack_CtlGetKeyInuse, s, &k);
            return reportOf(
                c,
                Facts().add("selector", Value::number(s)).add("key_inuse", Value::number(k), "key in use"));
        }};
    });

    Node &mode = cli.leaf(key, "mode", "Set the key mode");
    const std::string &modeFirst = cli.arg(mode, "FIRST", "8 bits");
    const std::string &modeSecond = cli.arg(mode, "SECOND", "8 bits");
    const std::string &modeThird = cli.arg(mode, "THIRD", "16 bits");
    cli.plan(mode, [&] {
        const auto a = parse::unsignedOf<Param<eponStack_CtlSetKeyMode, 0>>(modeFirst, "FIRST");
        const auto b = parse::unsignedOf<Param<eponStack_CtlSetKeyMode, 1>>(modeSecond, "SECOND");
        // Parsed by its own parameter type, as THIRD is wider than the other two: 65535 fits its
        // 16 bits.
        const auto c3 = parse::unsignedOf<Param<eponStack_CtlSetKeyMode, 2>>(modeThird, "THIRD");
        return Plan{[a, b, c3] {
            const Call c = TARVISHCTL_CALL(eponStack_CtlSetKeyMode, a, b, c3);
            return reportOf(c, Facts()
                                   .add("first", Value::number(a))
                                   .add("second", Value::number(b))
                                   .add("third", Value::number(c3)));
        }};
    });

    Node &data = cli.leaf(
        key, "data", "Hand key material to the driver: exactly 16 bytes from FILE or standard input");
    const std::string &first = cli.arg(data, "FIRST", "8 bits");
    const std::string &second = cli.arg(data, "SECOND", "8 bits");
    const std::string &third = cli.arg(data, "THIRD", "8 bits");
    const std::string &fifth = cli.arg(data, "FIFTH", "8 bits (the operation's fifth argument)");
    const std::string &file = cli.optionalArg(data, "FILE", "raw key bytes; - or nothing for standard input");
    data.footer = "The key is read as raw bytes before anything is sent, never from the command line "
                  "or a terminal, and never printed.";
    cli.plan(data, [&] {
        const auto a = parse::unsignedOf<Param<eponStack_CtlSetKeyData, 0>>(first, "FIRST");
        const auto b = parse::unsignedOf<Param<eponStack_CtlSetKeyData, 1>>(second, "SECOND");
        const auto c3 = parse::unsignedOf<Param<eponStack_CtlSetKeyData, 2>>(third, "THIRD");
        // Index 4, not 3: the fourth parameter is the key pointer, which has no number on the
        // command line.
        const auto e = parse::unsignedOf<Param<eponStack_CtlSetKeyData, 4>>(fifth, "FIFTH");
        // Shared, so that copies of the plan hold one buffer instead of duplicating the key.
        // Secret's destructor wipes it when the last owner goes, also when reading throws.
        auto secret = std::make_shared<parse::Secret<protocol::keySize>>();
        // Comes after the numbers, so a bad one is refused before standard input is consumed. An
        // omitted FILE is turned into "-", and a length other than keySize throws.
        parse::readSecret(file.empty() ? "-" : file, secret->bytes.data(), secret->bytes.size());
        return Plan{[a, b, c3, e, secret] {
            Facts f;
            f.headline = "key material handed to the driver";
            const Call c = TARVISHCTL_CALL(eponStack_CtlSetKeyData, a, b, c3, secret->bytes.data(), e);
            // The facts go from third to fifth because the fourth argument is the key itself,
            // which must stay out of the report.
            return reportOf(c, f.add("first", Value::number(a))
                                   .add("second", Value::number(b))
                                   .add("third", Value::number(c3))
                                   .add("fifth", Value::number(e)));
        }};
    });
}

} // namespace tarvishctl
