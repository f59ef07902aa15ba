// Queues and burst capacity: a link's queue setting and table (its size the
// driver's), and up to 8 burst capacities per selector.
#include <algorithm>

#include "commands.hpp"
#include "tool.hpp"

namespace tarvishctl {
namespace {

using Link = Param<eponStack_CtlCfgLinkQueue, 1>;
using QueueValue = Param<eponStack_CtlCfgLinkQueue, 3>;
using Weights = std::vector<std::uint8_t>;
using Capacity = Param<eponStack_CtCfgBurstCap, 2>;

// Value::number takes 64 bits, so a weight of 65 comes out as 65 and not as the character A. Get
// and set both end here, which keeps their output alike.
Facts queueFacts(Link link, QueueValue value, const Weights &weights)
{
    std::vector<Value> w;
    for (std::uint8_t x : weights)
        w.push_back(Value::number(x));
    return Facts()
        .add("link", Value::number(link))
        .add("value", Value::number(value))
        .add("weights", Value::list(std::move(w)));
}

Facts burstFacts(std::uint8_t selector, const std::vector<Capacity> &caps)
{
    std::vector<Value> c;
    for (Capacity x : caps)
        c.push_back(Value::number(x));
    return Facts().add("selector", Value::number(selector)).add("capacities", Value::list(std::move(c)));
}

// The driver reaches the table through its address alone: a buffer as large
// as any size the tool takes, so that a wrong size cannot send it past the end.
constexpr std::size_t tableRoom = 0xffff;

// The table's bytes, as the driver decides: --size, else the profile's.
std::size_t tableSize(const std::string &given, const Driver &driver)
{
    // An explicit --size wins even when the profile has a size. Its lower bound of 1 keeps the
    // result above zero, which the set command relies on when it names the last weight by size -
    // 1.
    if (!given.empty())
        return static_cast<std::size_t>(parse::unsignedIn(given, "--size", 1, tableRoom));
    // Zero here means that no size is known, so control falls through to the error instead of
    // going on with an empty table.
    if (const std::size_t size = driver.queueTable())
        return size;
    throw BadInput("the queue table's size is the driver's: give --size=BYTES, or a profile that has it "
                   "(--profile)");
}

const std::string &sizeOption(Cli &cli, Node &leaf)
{
    return cli.option(leaf, "--size", "BYTES", "the queue table's size (1..65535); default: the profile's");
}

} // namespace

void addQueues(Cli &cli, Node &queue)
{
    const Driver &driver = cli.driver();
    Node &get = cli.leaf(queue, "get", "The queue setting and the queue table of LINK");
    const std::string &getLink = cli.arg(get, "LINK", "link number, 8 bits");
    const std::string &getSize = sizeOption(cli, get);
    // This outer lambda reads and checks the arguments; the Plan it returns makes the driver call.
    // The Plan copies link and size, so it holds nothing that ends with this scope.
    cli.plan(get, [&] {
        const auto link = parse::unsignedOf<Link>(getLink, "LINK");
        const std::size_t size = tableSize(getSize, driver);
        return Plan{[link, size] {
            // max keeps the buffer large enough for a profile whose table exceeds tableRoom: a
            // size of 8 gives 65535 bytes, a size of 70000 gives 70000.
            Weights table(std::max(size, tableRoom));
            QueueValue value = 0;
            const Call c =
                TARVISHCTL_CALL(eponStack_CtlCfgLinkQueue, EPON_OP_GET, link, table.data(), &value);
            // Cut back only after the call, so that the driver has the full room while the report
            // lists just the table's own bytes.
            table.resize(size);
            return reportOf(c, queueFacts(link, value, table));
        }};
    });

    // A set hands the driver the whole table, so every weight is asked for.
    Node &set = cli.leaf(queue, "set", "Set the queue setting of LINK and the whole queue table");
    const std::string &setLink = cli.arg(set, "LINK", "link number, 8 bits");
    const std::string &setValue = cli.arg(set, "VALUE", "the setting, 8 bits");
    const std::vector<std::string> &setWeights =
        cli.args(set, "WEIGHT", "the table's bytes in order, 8 bits each: as many as the table has");
    const std::string &setSize = sizeOption(cli, set);
    cli.plan(set, [&] {
        const auto link = parse::unsignedOf<Link>(setLink, "LINK");
        const auto value = parse::unsignedOf<QueueValue>(setValue, "VALUE");
        const std::size_t size = tableSize(setSize, driver);
        // Both bounds are size, so the count must match exactly: for a size of 8 the name reads
        // W0..W7, and 7 or 9 weights do not fit. This has to come before the loop, which indexes
        // setWeights up to size - 1.
        parse::batch(setWeights.size(), size, size, "W0..W" + std::to_string(size - 1));
        Weights table(size);
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = parse::unsignedOf<std::uint8_t>(setWeights[i], "W" + std::to_string(i));
        return Plan{[link, value, table] {
            // The captured table is const here, so the call gets a copy it may write to, padded
            // with zeros up to tableRoom. The report uses the untouched table and thus shows what
            // was asked for.
            Weights sent = table;
            sent.resize(std::max(sent.size(), tableRoom));
            QueueValue v = value;
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgLinkQueue, EPON_OP_SET, link, sent.data(), &v);
            return reportOf(c, queueFacts(link, value, table));
        }};
    });
}

void addBursts(Cli &cli, Node &burst)
{
    Node &burstGet = cli.leaf(burst, "get", "The burst capacities of SELECTOR");
    const std::string &getSelector = cli.arg(burstGet, "SELECTOR", "8 bits");
    cli.plan(burstGet, [&] {
        const auto s = parse::unsignedOf<Param<eponStack_CtCfgBurstCap, 1>>(getSelector, "SELECTOR");
        return Plan{[s] {
            std::array<Capacity, protocol::burstCapMax> caps{};
            std::uint8_t count = 0;
            const Call c = TARVISHCTL_CALL(eponStack_CtCfgBurstCap, EPON_OP_GET, s, caps.data(), &count);
            // The count comes from the driver and may be as high as 255, so it is capped at the
            // array's length before it is used as an iterator offset. The list is built whether or
            // not the call succeeded.
            const std::size_t n = std::min<std::size_t>(count, caps.size());
            return reportOf(c, burstFacts(s, std::vector<Capacity>(caps.begin(), caps.begin() + n)));
        }};
    });
    Node &burstSet = cli.leaf(burst, "set", "Set the burst capacities of SELECTOR; none clears them");
    const std::string &setSelector = cli.arg(burstSet, "SELECTOR", "8 bits");
    const std::vector<std::string> &setCaps = cli.args(burstSet, "CAP", "0..8 capacities, 16 bits each");
    cli.plan(burstSet, [&] {
        const auto s = parse::unsignedOf<Param<eponStack_CtCfgBurstCap, 1>>(setSelector, "SELECTOR");
        // The upper bound protects the fixed array that the plan copies into, and it also keeps
        // the later cast of the count to 8 bits lossless.
        parse::batch(setCaps.size(), 0, protocol::burstCapMax, "CAP");
        std::vector<Capacity> caps;
        for (const std::string &t : setCaps)
            caps.push_back(parse::unsignedOf<Capacity>(t, "CAP"));
        return Plan{[s, caps] {
            // Entries beyond the given capacities stay zero; count tells the driver how many are
            // meant, and is 0 when no CAP was given.
            std::array<Capacity, protocol::burstCapMax> sent{};
            std::copy(caps.begin(), caps.end(), sent.begin());
            auto count = static_cast<std::uint8_t>(caps.size());
            const Call c = TARVISHCTL_CALL(eponStack_CtCfgBurstCap, EPON_OP_SET, s, sent.data(), &count);
            return reportOf(c, burstFacts(s, caps));
        }};
    });
}

} // namespace tarvishctl
