// Register access: reads and writes of up to 99 32-bit registers.
#include "tool.hpp"

namespace tarvishctl {
namespace {

using Address = Param<eponStack_CtlCfgRegister, 1>;
using Count = Param<eponStack_CtlCfgRegister, 2>;
using Register = Param<eponStack_CtlCfgRegister, 3>;

// The count is taken from the values themselves, so the two cannot disagree. For people an address
// of 0x10 is shown as 0x00000010, while JSON has the plain number 16.
Facts registerFacts(Address address, const std::vector<Register> &values)
{
    std::vector<Value> shown;
    for (Register v : values)
        shown.push_back(Value::hex(v, 8));
    return Facts()
        .add("address", Value::hex(address, 8))
        .add("count", Value::number(values.size()))
        .add("values", Value::list(std::move(shown)));
}

} // namespace

void addRegisters(Cli &cli, Node &reg)
{
    Node &read = cli.leaf(reg, "read", "Read COUNT registers from ADDR");
    const std::string &readAddress = cli.arg(read, "ADDR", "register address, 32 bits");
    const std::string &readCount = cli.optionalArg(read, "COUNT", "1..99, default 1");
    cli.plan(read, [&] {
        const auto address = parse::unsignedOf<Address>(readAddress, "ADDR");
        // An omitted COUNT arrives as an empty string and means one register. The upper bound is
        // checked before the cast to Count, so the cast cannot drop bits of an accepted number.
        const auto count =
            readCount.empty()
                ? Count{1}
                : static_cast<Count>(parse::unsignedIn(readCount, "COUNT", 1, TARVISH_BATCH_MAX));
        return Plan{[address, count] {
            // The driver writes the values straight into this array.
            std::vector<Register> values(count);
            // The array must have at least count elements before this call, since the driver gets
            // only its address and the count. The elements start at zero.
            const Call c =
                TARVISHCTL_CALL(eponStack_CtlCfgRegister, EPON_OP_GET, address, count, values.data());
            return reportOf(c, registerFacts(address, values));
        }};
    });

    Node &write = cli.leaf(reg, "write", "Write the VALUEs to the registers from ADDR");
    const std::string &writeAddress = cli.arg(write, "ADDR", "register address, 32 bits");
    const std::vector<std::string> &writeValues = cli.args(write, "VALUE", "1..99 values, 32 bits each");
    cli.plan(write, [&] {
        const auto address = parse::unsignedOf<Address>(writeAddress, "ADDR");
        // At least one value is required, so the plan never calls the driver with a count of zero.
        parse::batch(writeValues.size(), 1, TARVISH_BATCH_MAX, "VALUE");
        std::vector<Register> values;
        for (const std::string &v : writeValues)
            values.push_back(parse::unsignedOf<Register>(v, "VALUE"));
        return Plan{[address, values] {
            // The captured vector is const in this lambda, so the call works on a copy. The report
            // lists the requested values and does not read the registers back.
            auto copy = values;
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgRegister, EPON_OP_SET, address,
                                           static_cast<Count>(copy.size()), copy.data());
            return reportOf(c, registerFacts(address, values));
        }};
    });
}

} // namespace tarvishctl
