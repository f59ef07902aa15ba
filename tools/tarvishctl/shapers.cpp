// Shapers: add one and learn its id, show one, delete one.
#include "families.hpp"

namespace tarvishctl {
namespace {

struct Shaper {
    std::uint32_t first = 0, second = 0;
    std::uint16_t third = 0;
    std::uint8_t id = 0;
};

void shaperCall(Command &c, std::uint8_t op, Shaper s)
{
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgShaper, op, &s.first, &s.second, &s.third, &s.id)))
        return;
    c.facts.number("shaper_id", s.id);
    c.facts.number("first", s.first);
    c.facts.number("second", s.second);
    c.facts.number("third", s.third);
}

} // namespace

void shaperAdd(Command &c)
{
    shaperCall(c, EPON_OP_SET,
               {static_cast<std::uint32_t>(c[0].u), static_cast<std::uint32_t>(c[1].u),
                static_cast<std::uint16_t>(c[2].u), 0});
}

void shaperShow(Command &c)
{
    Shaper s;
    s.id = static_cast<std::uint8_t>(c[0].u);
    shaperCall(c, EPON_OP_GET, s);
}

void shaperDel(Command &c)
{
    const auto id = static_cast<std::uint8_t>(c[0].u);
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlDelShaper, id)))
        return;
    char *line = static_cast<char *>(c.facts.allocate(32));
    Sink headline(line, 32);
    headline.put("shaper ");
    headline.number(id);
    headline.put(" deleted");
    c.facts.headline = line;
    c.facts.number("shaper_id", id, "");
}

} // namespace tarvishctl
