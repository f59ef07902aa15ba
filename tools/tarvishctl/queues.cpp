// Queues and burst capacity: a link's queue setting and table (its size the
// driver's), and up to 8 burst capacities per selector.
#include "commands.hpp"
#include "families.hpp"

namespace tarvishctl {
namespace {

// The driver reaches the table through its address alone: a buffer as large
// as any size the tool takes, so that a wrong size cannot send it past the end.
constexpr std::size_t tableRoom = 0xffff;

// The table's bytes, as the driver decides: --size, else the profile's; 0 told as bad input.
std::size_t tableSize(Command &c, std::size_t option)
{
    if (c[option].given)
        return static_cast<std::size_t>(c[option].u);
    if (const std::size_t size = c.names.queueTable())
        return size;
    c.bad().put("the queue table's size is the driver's: give --size=BYTES, or a profile that has it (--profile)");
    return 0;
}

void queueFacts(Facts &f, std::uint8_t link, std::uint8_t value, const std::uint8_t *weights, std::size_t n)
{
    f.number("link", link);
    f.number("value", value);
    f.numbers("weights", weights, n, 1);
}

void burstFacts(Facts &f, std::uint8_t selector, const std::uint16_t *caps, std::size_t n)
{
    f.number("selector", selector);
    f.numbers("capacities", caps, n, 2);
}

} // namespace

void queueGet(Command &c)
{
    const auto link = static_cast<std::uint8_t>(c[0].u);
    const std::size_t size = tableSize(c, 1);
    if (!size)
        return;
    auto *table = static_cast<std::uint8_t *>(c.facts.allocate(tableRoom));
    std::uint8_t value = 0;
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgLinkQueue, EPON_OP_GET, link, table, &value)))
        queueFacts(c.facts, link, value, table, size);
}

// A set hands the driver the whole table, so every weight is asked for.
void queueSet(Command &c)
{
    const auto link = static_cast<std::uint8_t>(c[0].u);
    auto value = static_cast<std::uint8_t>(c[1].u);
    const std::size_t size = tableSize(c, 3);
    if (!size)
        return;
    if (c[2].count != size) {
        Sink &m = c.bad(2);
        m.number(c[2].count);
        m.put(" given, ");
        m.number(size);
        m.put(" expected: one per byte of the table");
        return;
    }
    auto *table = static_cast<std::uint8_t *>(c.facts.allocate(tableRoom));
    __builtin_memcpy(table, c[2].items[0], size);
    const std::uint8_t sent = value;
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgLinkQueue, EPON_OP_SET, link, table, &value)))
        queueFacts(c.facts, link, sent, static_cast<const std::uint8_t *>(c[2].items[0]), size);
}

void burstGet(Command &c)
{
    const auto selector = static_cast<std::uint8_t>(c[0].u);
    auto *caps = static_cast<std::uint16_t *>(c.facts.allocate(protocol::burstCapMax * sizeof(std::uint16_t)));
    std::uint8_t count = 0;
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtCfgBurstCap, EPON_OP_GET, selector, caps, &count)))
        return;
    burstFacts(c.facts, selector, caps, count < protocol::burstCapMax ? count : protocol::burstCapMax);
}

void burstSet(Command &c)
{
    const auto selector = static_cast<std::uint8_t>(c[0].u);
    auto *caps = static_cast<std::uint16_t *>(c.facts.allocate(protocol::burstCapMax * sizeof(std::uint16_t)));
    auto count = static_cast<std::uint8_t>(c[1].count);
    if (count)
        __builtin_memcpy(caps, c[1].items[0], count * sizeof *caps);
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtCfgBurstCap, EPON_OP_SET, selector, caps, &count)))
        burstFacts(c.facts, selector, static_cast<const std::uint16_t *>(c[1].items[0]), c[1].count);
}

} // namespace tarvishctl
