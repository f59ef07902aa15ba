// Register access: reads and writes of up to 99 32-bit registers.
#include "families.hpp"

namespace tarvishctl {
namespace {

void registerFacts(Facts &f, std::uint32_t address, const std::uint32_t *values, std::uint8_t count)
{
    f.hex("address", address, 8);
    f.number("count", count);
    f.numbers("values", values, count, 4, true);
}

} // namespace

void regRead(Command &c)
{
    const auto address = static_cast<std::uint32_t>(c[0].u);
    const auto count = static_cast<std::uint8_t>(c[1].given ? c[1].u : 1);
    // The driver writes the values straight into this array.
    auto *values = static_cast<std::uint32_t *>(c.facts.allocate(count * sizeof(std::uint32_t)));
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgRegister, EPON_OP_GET, address, count, values)))
        registerFacts(c.facts, address, values, count);
}

void regWrite(Command &c)
{
    const auto address = static_cast<std::uint32_t>(c[0].u);
    const auto count = static_cast<std::uint8_t>(c[1].count);
    auto *values = static_cast<std::uint32_t *>(c.facts.allocate(count * sizeof(std::uint32_t)));
    __builtin_memcpy(values, c[1].items[0], count * sizeof(std::uint32_t));
    if (c.answered(TARVISHCTL_CALL(c, eponStack_CtlCfgRegister, EPON_OP_SET, address, count, values)))
        registerFacts(c.facts, address, static_cast<const std::uint32_t *>(c[1].items[0]), count);
}

} // namespace tarvishctl
