// Scalar settings: `config get NAME` and `config set NAME VALUE...`.
#include <cstring>

#include "families.hpp"

namespace tarvishctl {
namespace {

// The setting's name (the row's last word) first, in the document only.
const char *setting(Command &c)
{
    const char *name = c.op.words[2];
    c.facts.jsonOnly("setting", name);
    return name;
}

std::uint8_t u8(const Command &c, std::size_t i)
{
    return static_cast<std::uint8_t>(c[i].u);
}

// Two one-byte settings alike but for their operation.
struct Byte {
    const char *name;
    int (*fn)(std::uint8_t, std::uint8_t *);
    const char *operation;
};
constexpr Byte bytes[] = {
    {"report", eponStack_CtlCfgReport, "eponStack_CtlCfgReport"},
    {"link-num", eponStack_CfgLinkNum, "eponStack_CfgLinkNum"},
};

const Byte &byteOf(const Command &c)
{
    return std::strcmp(c.op.words[2], bytes[0].name) == 0 ? bytes[0] : bytes[1];
}

void byteCall(Command &c, std::uint8_t op, std::uint8_t value)
{
    const Byte &b = byteOf(c);
    std::uint8_t v = value;
    if (!c.answered(c.call(b.operation, [&] { return b.fn(op, &v); })))
        return;
    const char *name = setting(c);
    c.facts.number("value", op == EPON_OP_SET ? value : v, name);
}

void fecCall(Command &c, std::uint8_t op, std::uint8_t link, std::uint8_t up, std::uint8_t down)
{
    std::uint8_t v[3] = {link, up, down};
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgFec, op, v)))
        return;
    setting(c);
    c.facts.number("link", v[0]);
    c.facts.number("upstream", op == EPON_OP_SET ? up : v[1]);
    c.facts.number("downstream", op == EPON_OP_SET ? down : v[2]);
}

void protectCall(Command &c, std::uint8_t op, std::uint16_t value)
{
    std::uint16_t v = value;
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgProtectSwitch, op, &v)))
        return;
    const char *name = setting(c);
    c.facts.number("value", op == EPON_OP_SET ? value : v, name);
}

void holdoverCall(Command &c, std::uint8_t op, Holdover h)
{
    Holdover sent = h;
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgHoldover, op, &sent.value16, &sent.value8)))
        return;
    setting(c);
    holdoverFacts(c.facts, op == EPON_OP_SET ? h : sent);
}

// The two 16-bit LOS check times lie in the caller's four bytes as in the record.
void losCall(Command &c, std::uint8_t op, const std::uint16_t (&times)[2])
{
    std::uint8_t v[4];
    std::memcpy(v, times, sizeof v);
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgLosCheckTime, op, v)))
        return;
    std::uint16_t t[2];
    std::memcpy(t, op == EPON_OP_SET ? static_cast<const void *>(times) : v, sizeof t);
    setting(c);
    c.facts.number("first", t[0]);
    c.facts.number("second", t[1]);
}

// Two one-byte values in the caller's array, alike but for their operation and names.
struct TwoBytes {
    const char *operation;
    int (*fn)(std::uint8_t, std::uint8_t *);
    const char *first, *second;
};
constexpr TwoBytes debug{"eponStack_CtlCfgDebug", eponStack_CtlCfgDebug, "module", "level"};
constexpr TwoBytes l2State{"eponStack_CfgL2PonState", eponStack_CfgL2PonState, "byte0", "byte1"};

void twoBytes(Command &c, const TwoBytes &t, std::uint8_t op, std::uint8_t first, std::uint8_t second)
{
    std::uint8_t v[2] = {first, second};
    if (!c.answered(c.call(t.operation, [&] { return t.fn(op, v); })))
        return;
    setting(c);
    c.facts.number(t.first, op == EPON_OP_SET ? first : v[0]);
    c.facts.number(t.second, op == EPON_OP_SET ? second : v[1]);
}

} // namespace

Call getHoldover(Command &c, Holdover &h)
{
    return TARVISHCTL_CALL(c, eponStack_CtlCfgHoldover, EPON_OP_GET, &h.value16, &h.value8);
}

void holdoverFacts(Facts &f, const Holdover &h)
{
    f.number("value8", h.value8);
    f.number("value16", h.value16);
}

void debugGet(Command &c) { twoBytes(c, debug, EPON_OP_GET, u8(c, 0), 0); }
void debugSet(Command &c) { twoBytes(c, debug, EPON_OP_SET, u8(c, 0), u8(c, 1)); }
void byteGet(Command &c) { byteCall(c, EPON_OP_GET, 0); }
void byteSet(Command &c) { byteCall(c, EPON_OP_SET, u8(c, 0)); }
void fecGet(Command &c) { fecCall(c, EPON_OP_GET, u8(c, 0), 0, 0); }
void fecSet(Command &c) { fecCall(c, EPON_OP_SET, u8(c, 0), u8(c, 1), u8(c, 2)); }
void protectGet(Command &c) { protectCall(c, EPON_OP_GET, 0); }
void protectSet(Command &c) { protectCall(c, EPON_OP_SET, static_cast<std::uint16_t>(c[0].u)); }
void holdoverGet(Command &c) { holdoverCall(c, EPON_OP_GET, {}); }
void holdoverSet(Command &c) { holdoverCall(c, EPON_OP_SET, {static_cast<std::uint16_t>(c[1].u), u8(c, 0)}); }
void losGet(Command &c) { losCall(c, EPON_OP_GET, {0, 0}); }
void losSet(Command &c)
{
    losCall(c, EPON_OP_SET, {static_cast<std::uint16_t>(c[0].u), static_cast<std::uint16_t>(c[1].u)});
}
void l2StateGet(Command &c) { twoBytes(c, l2State, EPON_OP_GET, 0, 0); }
void l2StateSet(Command &c) { twoBytes(c, l2State, EPON_OP_SET, u8(c, 0), u8(c, 1)); }

} // namespace tarvishctl
