// Pers block: the named fields of the stack's configuration block.
#include <cstring>

#include "families.hpp"

namespace tarvishctl {
namespace {

// Numbers of the field's width in host order, as the bytes lie; wider
// fields as colon-separated bytes. Members by value: the rows are packed.
void fieldFact(Facts &f, const char *key, std::uint32_t index, const std::uint8_t *at, const char *label)
{
    const std::uint8_t length = PersMoPara[index].length;
    if (length == 1 || length == 2 || length == 4) {
        std::uint32_t v = 0;
        if (length == 1) {
            v = at[0];
        } else if (length == 2) {
            std::uint16_t x;
            std::memcpy(&x, at, 2);
            v = x;
        } else {
            std::memcpy(&v, at, 4);
        }
        f.number(key, v, label);
    } else {
        f.bytes(key, at, length, label);
    }
}

// The block in the answer's storage, for the facts that point into it.
std::uint8_t *block(Command &c)
{
    return static_cast<std::uint8_t *>(c.facts.allocate(TARVISH_PERS_BLOCK_SIZE));
}

} // namespace

void persFields(Facts &f, const std::uint8_t *data)
{
    for (std::uint32_t i = 0; i < TARVISH_PERS_FIELD_COUNT; ++i) {
        const char *name = PersMoPara[i].name;
        fieldFact(f, name, i, data + PersMoPara[i].offset, name);
    }
}

void persShow(Command &c)
{
    std::uint8_t *data = block(c);
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgPers, EPON_OP_GET, data)))
        persFields(c.facts, data);
}

void persGet(Command &c)
{
    const auto index = static_cast<std::uint32_t>(c[0].u);
    std::uint8_t *data = block(c);
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgPers, EPON_OP_GET, data)))
        return;
    const char *name = PersMoPara[index].name;
    c.facts.jsonOnly("field", name);
    fieldFact(c.facts, "value", index, data + PersMoPara[index].offset, name);
}

void persSet(Command &c)
{
    const auto index = static_cast<std::uint32_t>(c[0].u);
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlSetPersField, index, c[1].bytes)))
        return;
    const char *name = PersMoPara[index].name;
    c.facts.jsonOnly("field", name);
    fieldFact(c.facts, "value", index, c[1].bytes, name);
}

void persLoad(Command &c)
{
    const auto selector = static_cast<std::uint8_t>(c[0].u);
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlLoadPers, selector)))
        return;
    c.facts.headline = "Pers block loaded";
    c.facts.number("selector", selector);
}

} // namespace tarvishctl
