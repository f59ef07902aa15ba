// CTC alarms: states and thresholds in batches of up to 99 alarm ids.
#include "tool.hpp"

namespace tarvishctl {
namespace {

using AlarmId = Param<eponStack_CtlCfgCtcAlarmState, 1>;
using State = Param<eponStack_CtlCfgCtcAlarmState, 3>;
using Threshold = Param<eponStack_CtlCfgCtcAlarmThreshold, 3>;

// The element type is taken from the library function's own parameter, so the vector's data can be
// passed to the call as it is.
std::vector<AlarmId> ids(const std::vector<std::string> &texts)
{
    // The number of ids is checked before any is converted; countOf() relies on this bound.
    parse::batch(texts.size(), 1, TARVISH_BATCH_MAX, "ID");
    std::vector<AlarmId> v;
    for (const std::string &t : texts)
        v.push_back(parse::unsignedOf<AlarmId>(t, "ID"));
    return v;
}

// Pairs the two lists by index, so states must hold at least as many entries as ids.
Facts stateFacts(const std::vector<AlarmId> &ids, const std::vector<State> &states)
{
    std::vector<Facts> rows;
    for (std::size_t i = 0; i < ids.size(); ++i)
        rows.push_back(Facts().add("id", Value::number(ids[i])).add("state", Value::number(states[i])));
    return Facts().add("alarms", Value::table(std::move(rows)), std::string(untitled));
}

// As stateFacts(), with both threshold lists running parallel to ids: row i takes ids[i], first[i]
// and second[i].
Facts thresholdFacts(const std::vector<AlarmId> &ids, const std::vector<Threshold> &first,
                     const std::vector<Threshold> &second)
{
    std::vector<Facts> rows;
    for (std::size_t i = 0; i < ids.size(); ++i)
        rows.push_back(Facts()
                           .add("id", Value::number(ids[i]))
                           .add("first", Value::number(first[i]))
                           .add("second", Value::number(second[i])));
    return Facts().add("alarms", Value::table(std::move(rows)), std::string(untitled));
}

// The library takes the count in 8 bits. The cast loses nothing as long as the list has passed
// parse::batch, which every command here calls before it builds its plan.
std::uint8_t countOf(const std::vector<AlarmId> &ids)
{
    return static_cast<std::uint8_t>(ids.size());
}

} // namespace

// Each command works in two stages. The outer function parses the arguments and returns a Plan;
// the function inside the Plan makes the library call. The outer one captures references to
// argument texts that Cli owns, so Cli must keep them alive until it runs. The inner one holds
// copies of the parsed values and needs nothing from the outer one's locals.
void addCtcAlarms(Cli &cli, Node &ctc)
{
    Node &state = cli.group(ctc, "alarm-state", "Alarm states, one byte per alarm id");
    Node &stateGet = cli.leaf(state, "get", "Read the states of the alarms ID...");
    const std::vector<std::string> &stateGetIds = cli.args(stateGet, "ID", "1..99 alarm ids, 16 bits each");
    cli.plan(stateGet, [&] {
        const auto alarms = ids(stateGetIds);
        return Plan{[alarms] {
            // The call writes through a bare pointer, one state per id, so the vector must have
            // its full size beforehand.
            std::vector<State> states(alarms.size());
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgCtcAlarmState, EPON_OP_GET, alarms.data(),
                                           countOf(alarms), states.data());
            return reportOf(c, stateFacts(alarms, states));
        }};
    });
    Node &stateSet = cli.leaf(state, "set", "Set alarm states, each given as ID=STATE");
    const std::vector<std::string> &stateSetPairs =
        cli.args(stateSet, "ID=STATE", "1..99 pairs: 16-bit id, 8-bit state");
    cli.plan(stateSet, [&] {
        // Checked here because this command fills its lists itself and does not go through ids().
        parse::batch(stateSetPairs.size(), 1, TARVISH_BATCH_MAX, "ID=STATE");
        std::vector<AlarmId> alarms;
        std::vector<State> states;
        for (const std::string &p : stateSetPairs) {
            // A pair such as 5=1 adds id 5 to one list and state 1 to the other, at the same
            // index. Both lists must grow together, since the call and the report match them by
            // position.
            const auto [id, value] = parse::split(p, '=', "ID=STATE");
            alarms.push_back(parse::unsignedOf<AlarmId>(id, "ID"));
            states.push_back(parse::unsignedOf<State>(value, "STATE"));
        }
        return Plan{[alarms, states] {
            // The captured lists are const inside this function, while the call takes a writable
            // pointer because a get uses the same parameter for its answer. The report is made
            // from the untouched list, so it shows what was asked for.
            auto sent = states;
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgCtcAlarmState, EPON_OP_SET, alarms.data(),
                                           countOf(alarms), sent.data());
            return reportOf(c, stateFacts(alarms, states));
        }};
    });

    Node &threshold =
        cli.group(ctc, "alarm-threshold", "Alarm thresholds, two 32-bit values per alarm id");
    Node &thresholdGet = cli.leaf(threshold, "get", "Read the thresholds of the alarms ID...");
    const std::vector<std::string> &thresholdGetIds =
        cli.args(thresholdGet, "ID", "1..99 alarm ids, 16 bits each");
    cli.plan(thresholdGet, [&] {
        const auto alarms = ids(thresholdGetIds);
        return Plan{[alarms] {
            // Two separate arrays, not interleaved pairs: the thresholds of id i come back in
            // first[i] and second[i].
            std::vector<Threshold> first(alarms.size()), second(alarms.size());
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgCtcAlarmThreshold, EPON_OP_GET, alarms.data(),
                                           countOf(alarms), first.data(), second.data());
            return reportOf(c, thresholdFacts(alarms, first, second));
        }};
    });
    Node &thresholdSet =
        cli.leaf(threshold, "set", "Set alarm thresholds, each given as ID=FIRST,SECOND");
    const std::vector<std::string> &thresholdSetPairs =
        cli.args(thresholdSet, "ENTRY", "1..99 entries ID=FIRST,SECOND: a 16-bit id, two 32-bit thresholds");
    cli.plan(thresholdSet, [&] {
        parse::batch(thresholdSetPairs.size(), 1, TARVISH_BATCH_MAX, "ID=FIRST,SECOND");
        std::vector<AlarmId> alarms;
        std::vector<Threshold> first, second;
        for (const std::string &p : thresholdSetPairs) {
            const auto [id, values] = parse::split(p, '=', "ID=FIRST,SECOND");
            // Splits what the first split left: 7=100,20 gives id 7 and the rest 100,20, which
            // gives 100 as first and 20 as second. All three are added at the same index.
            const auto [a, b] = parse::split(values, ',', "ID=FIRST,SECOND", p);
            alarms.push_back(parse::unsignedOf<AlarmId>(id, "ID"));
            first.push_back(parse::unsignedOf<Threshold>(a, "FIRST"));
            second.push_back(parse::unsignedOf<Threshold>(b, "SECOND"));
        }
        return Plan{[alarms, first, second] {
            // Writable copies for the call, as with the alarm states; the report uses the captured
            // originals.
            auto f = first, s = second;
            const Call c = TARVISHCTL_CALL(eponStack_CtlCfgCtcAlarmThreshold, EPON_OP_SET, alarms.data(),
                                           countOf(alarms), f.data(), s.data());
            return reportOf(c, thresholdFacts(alarms, first, second));
        }};
    });
}

} // namespace tarvishctl
