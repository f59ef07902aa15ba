// Queues and burst capacity: a link's queue setting and table, and up to 8
// burst capacities per selector.
#include "commands.hpp"
#include "tool.hpp"

namespace tarvishctl {
namespace {

using Link = Param<eponStack_CtlCfgLinkQueue, 1>;
using QueueValue = Param<eponStack_CtlCfgLinkQueue, 3>;
using Weights = std::array<std::uint8_t, protocol::queueTableSize>;
using Capacity = Param<eponStack_CtCfgBurstCap, 2>;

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

} // namespace

void addQueues(Cli &cli, CLI::App &queue)
{
    CLI::App &get = cli.leaf(queue, "get", "The queue setting and the weights of LINK");
    const std::string &getLink = cli.arg(get, "LINK", "link number, 8 bits");
    cli.plan(get, [&] {
        const auto link = parse::unsignedOf<Link>(getLink, "LINK");
        return Plan{[link](Session &) {
            Weights table{};
            QueueValue value = 0;
            const Call c =
                TARVISHCTL_CALL(eponStack_CtlCfgLinkQueue, EPON_OP_GET, link, table.data(), &value);
            return reportOf(c, queueFacts(link, value, table));
        }};
    });

    // A set hands the driver the whole table, so every weight is asked for.
    CLI::App &set = cli.leaf(queue, "set", "Set the queue setting of LINK and all 8 weights");
    const std::string &setLink = cli.arg(set, "LINK", "link number, 8 bits");
    const std::string &setValue = cli.arg(set, "VALUE", "the setting, 8 bits");
    const std::vector<std::string> &setWeights =
        cli.args(set, "W0..W7", "the weights of queues 0 to 7, 8 bits each");
    cli.plan(set, [&] {
        const auto link = parse::unsignedOf<Link>(setLink, "LINK");
        const auto value = parse::unsignedOf<QueueValue>(setValue, "VALUE");
        parse::batch(setWeights.size(), protocol::queueTableSize, protocol::queueTableSize, "W0..W7");
        Weights table{};
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = parse::unsignedOf<std::uint8_t>(setWeights[i], "W" + std::to_string(i));
        return Plan{[link, value, table](Session &) {
            Weights sent = table;
            QueueValue v = value;
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgLinkQueue, EPON_OP_SET, link, sent.data(), &v);
            return reportOf(c, queueFacts(link, value, table));
        }};
    });
}

void addBursts(Cli &cli, CLI::App &burst)
{
    CLI::App &burstGet = cli.leaf(burst, "get", "The burst capacities of SELECTOR");
    const std::string &getSelector = cli.arg(burstGet, "SELECTOR", "8 bits");
    cli.plan(burstGet, [&] {
        const auto s = parse::unsignedOf<Param<eponStack_CtCfgBurstCap, 1>>(getSelector, "SELECTOR");
        return Plan{[s](Session &) {
            std::array<Capacity, protocol::burstCapMax> caps{};
            std::uint8_t count = 0;
            const Call c = TARVISHCTL_CALL(eponStack_CtCfgBurstCap, EPON_OP_GET, s, caps.data(), &count);
            const std::size_t n = std::min<std::size_t>(count, caps.size());
            return reportOf(c, burstFacts(s, std::vector<Capacity>(caps.begin(), caps.begin() + n)));
        }};
    });
    CLI::App &burstSet = cli.leaf(burst, "set", "Set the burst capacities of SELECTOR; none clears them");
    const std::string &setSelector = cli.arg(burstSet, "SELECTOR", "8 bits");
    const std::vector<std::string> &setCaps = cli.args(burstSet, "CAP", "0..8 capacities, 16 bits each");
    cli.plan(burstSet, [&] {
        const auto s = parse::unsignedOf<Param<eponStack_CtCfgBurstCap, 1>>(setSelector, "SELECTOR");
        parse::batch(setCaps.size(), 0, protocol::burstCapMax, "CAP");
        std::vector<Capacity> caps;
        for (const std::string &t : setCaps)
            caps.push_back(parse::unsignedOf<Capacity>(t, "CAP"));
        return Plan{[s, caps](Session &) {
            std::array<Capacity, protocol::burstCapMax> sent{};
            std::copy(caps.begin(), caps.end(), sent.begin());
            auto count = static_cast<std::uint8_t>(caps.size());
            const Call c = TARVISHCTL_CALL(eponStack_CtCfgBurstCap, EPON_OP_SET, s, sent.data(), &count);
            return reportOf(c, burstFacts(s, caps));
        }};
    });
}

} // namespace tarvishctl
