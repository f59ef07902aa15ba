// Pers block: the named fields of the stack's configuration block.
#include <cstring>

#include "families.hpp"

namespace tarvishctl {
namespace {

// A row of PersMoPara copied out with its position in the table, which is the number the driver
// call for setting a field takes.
struct Row {
    std::uint32_t index;
    std::string name;
    std::uint16_t offset;
    std::uint8_t length;
};

// Members by value: the exported rows are packed.
Row row(std::uint32_t i)
{
    return {i, PersMoPara[i].name, PersMoPara[i].offset, PersMoPara[i].length};
}

// The table's names, in its order: for messages, help and completion.
std::vector<std::string> fieldNames()
{
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < TARVISH_PERS_FIELD_COUNT; ++i)
        names.push_back(row(i).name);
    return names;
}

std::string listed(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

// By name as the table spells it, or by number.
Row field(const std::string &text)
{
    // Names are tried first, and the match is exact, including case.
    for (std::uint32_t i = 0; i < TARVISH_PERS_FIELD_COUNT; ++i)
        if (row(i).name == text)
            return row(i);
    // A leading digit commits the word to being a number, so "12abc" is refused as malformed and
    // not as an unknown name. Hexadecimal works too, and the upper bound keeps the index inside
    // the table.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9')
        return row(
            static_cast<std::uint32_t>(parse::unsignedIn(text, "FIELD", 0, TARVISH_PERS_FIELD_COUNT - 1)));
    throw BadInput("FIELD: unknown Pers field '" + parse::shown(text) + "'; the fields are " + listed(fieldNames()));
}

// FIELD's argument, its names listed under the leaf's help.
const std::string &fieldArg(Cli &cli, Node &leaf)
{
    const auto names = fieldNames();
    leaf.footer = "Fields, numbered 0.." + std::to_string(names.size() - 1) + " in this order: " + listed(names);
    return cli.arg(leaf, "FIELD", "field name as PersMoPara spells it, or its number", names);
}

// Numbers of the field's width in host order, as the bytes lie; wider
// fields as colon-separated bytes.
template <class T>
T load(const std::uint8_t *at)
{
    T v;
    // Copied rather than read through a cast pointer, because a field's offset in the block need
    // not be aligned for T.
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Here at points to the field's own first byte, not to the start of the block. The widths treated
// as numbers must match those in fieldBytes, or a value shown by get could not be given back to
// set.
Value fieldValue(const Row &r, const std::uint8_t *at)
{
    switch (r.length) {
    case 1: return Value::number(at[0]);
    case 2: return Value::number(load<std::uint16_t>(at));
    case 4: return Value::number(load<std::uint32_t>(at));
    default: return Value::text(parse::bytesText(at, r.length));
    }
}

template <class T>
std::vector<std::uint8_t> stored(T v)
{
    std::vector<std::uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The reverse of fieldValue. The field's length picks the range, so 256 is refused for a one-byte
// field and accepted for a two-byte one, where a little-endian host stores it as 00 01.
std::vector<std::uint8_t> fieldBytes(const Row &r, const std::string &text)
{
    switch (r.length) {
    case 1: return stored(parse::unsignedOf<std::uint8_t>(text, "VALUE"));
    case 2: return stored(parse::unsignedOf<std::uint16_t>(text, "VALUE"));
    case 4: return stored(parse::unsignedOf<std::uint32_t>(text, "VALUE"));
    default: return parse::bytes(text, r.length, "VALUE");
    }
}

// The field's name is a separate fact in JSON alone; the value carries the name as its label.
Facts oneField(const Row &r, const std::uint8_t *at)
{
    return Facts().jsonOnly("field", Value::text(r.name)).add("value", fieldValue(r, at), r.name);
}

} // namespace

// Fetches the whole block, since show and get both pick their fields out of it by offset.
Answer<PersBlock> getPers()
{
    Answer<PersBlock> a;
    a.call = TARVISHCTL_CALL(eponStack_CtlCfgPers, EPON_OP_GET, a.value.data());
    return a;
}

Facts persFields(const PersBlock &block)
{
    Facts f;
    // Facts are added in table order, the order the document then keeps.
    for (std::uint32_t i = 0; i < TARVISH_PERS_FIELD_COUNT; ++i) {
        const Row r = row(i);
        f.add(r.name, fieldValue(r, block.data() + r.offset), r.name);
    }
    return f;
}

void addPers(Cli &cli, Node &pers)
{
    Node &show = cli.leaf(pers, "show", "Every named field of the Pers block");
    cli.plan(show, [] {
        return Plan{[] {
            const auto a = getPers();
            return reportOf(a.call, persFields(a.value));
        }};
    });

    Node &get = cli.leaf(pers, "get", "One field of the Pers block");
    const std::string &getName = fieldArg(cli, get);
    cli.plan(get, [&] {
        // Resolved while planning, so an unknown name is refused before the block is read. The row
        // is copied into the plan.
        const Row r = field(getName);
        return Plan{[r] {
            const auto a = getPers();
            return reportOf(a.call, oneField(r, a.value.data() + r.offset));
        }};
    });

    Node &set = cli.leaf(pers, "set", "Change one field: the block is read, patched and written back");
    const std::string &setName = fieldArg(cli, set);
    const std::string &setValue =
        cli.arg(set, "VALUE", "a number of the field's width, or for PonMac aa:bb:cc:dd:ee:ff");
    cli.plan(set, [&] {
        const Row r = field(setName);
        // Needs the row first, as the field's length decides how VALUE is read. For a six-byte
        // field that means six colon-separated pairs.
        const auto bytes = fieldBytes(r, setValue);
        return Plan{[r, bytes] {
            // The field goes by its table index, and the bytes must be exactly as long as its row
            // says, which fieldBytes ensures.
            const Call c = TARVISHCTL_CALL(eponStack_CtlSetPersField, r.index, bytes.data());
            // The report shows the bytes that were sent; the block is not read again to confirm
            // them.
            return reportOf(c, oneField(r, bytes.data()));
        }};
    });

    Node &load = cli.leaf(pers, "load", "Ask the driver to load the Pers block");
    const std::string &loadSelector = cli.arg(load, "SELECTOR", "which block to load, 8 bits");
    cli.plan(load, [&] {
        // The selector is checked against its parameter's width alone; which values name a block
        // is left to the driver.
        const auto s = parse::unsignedOf<Param<eponStack_CtlLoadPers, 0>>(loadSelector, "SELECTOR");
        return Plan{[s] {
            Facts f;
            f.headline = "Pers block loaded";
            const Call c = TARVISHCTL_CALL(eponStack_CtlLoadPers, s);
            return reportOf(c, f.add("selector", Value::number(s)));
        }};
    });
}

} // namespace tarvishctl
