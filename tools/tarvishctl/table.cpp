// The table of operations: every command of the tool and method of the bus.
#include <cstring>

#include "families.hpp"

namespace tarvishctl {
namespace {

constexpr std::uint8_t batch = TARVISH_BATCH_MAX;
constexpr const char *onOff[] = {"off", "on", nullptr};
constexpr const char *idState[] = {"ID", "STATE", nullptr};
constexpr const char *idThresholds[] = {"ID", "FIRST", "SECOND"};

constexpr Arg num(const char *name, const char *meta, const char *help, std::uint8_t bits,
                  std::uint8_t flags = 0, std::uint32_t min = 0, std::uint32_t max = 0)
{
    return {name, meta, help, ArgKind::Number, bits, flags, min, max, nullptr, {}};
}

constexpr Arg items(const char *name, const char *meta, const char *help, std::uint8_t bits, std::uint32_t min,
                    std::uint32_t max)
{
    return {name, meta, help, ArgKind::Number, bits, list, min, max, nullptr, {}};
}

constexpr Arg link = num("link", "LINK", "link number", 8);
constexpr Arg selector = num("selector", "SELECTOR", "selector", 8);
constexpr Arg howMany = num("count", "COUNT", "how many (default 1)", 8, optional, 1, batch);

constexpr Arg statusArgs[] = {
    num("links", "N", "show links 0..N-1 (default as many as the profile gives, else link 0 alone)", 16, option, 1,
        256)};
constexpr Arg fieldArgs[] = {
    {"field", "FIELD", "the field", ArgKind::Field, 32, 0, 0, 0,
     nullptr, {}},
    {"value", "VALUE", "a number of the field's width, or for PonMac aa:bb:cc:dd:ee:ff", ArgKind::FieldValue, 0,
     0, 0, 0, nullptr, {}},
};
constexpr Arg selectorArgs[] = {selector};
constexpr Arg linkArgs[] = {link};
constexpr Arg debugArgs[] = {num("module", "MODULE", "module number", 8), num("level", "LEVEL", "level", 8)};
constexpr Arg byteArgs[] = {num("value", "VALUE", "the setting", 8)};
constexpr Arg fecArgs[] = {link, num("upstream", "UP", "upstream FEC", 8),
                           num("downstream", "DOWN", "downstream FEC", 8)};
constexpr Arg protectArgs[] = {num("value", "VALUE", "the setting", 16)};
constexpr Arg holdoverArgs[] = {num("value8", "V8", "the 8-bit value", 8),
                                num("value16", "V16", "the 16-bit value", 16)};
constexpr Arg losArgs[] = {num("first", "FIRST", "the first time", 16), num("second", "SECOND", "the second time", 16)};
constexpr Arg l2Args[] = {num("byte0", "BYTE0", "the first byte", 8), num("byte1", "BYTE1", "the second byte", 8)};
constexpr Arg address = num("address", "ADDR", "register address", 32);
constexpr Arg readArgs[] = {address, howMany};
constexpr Arg writeArgs[] = {address, items("values", "VALUE", "the values, one per register", 32, 1, batch)};
constexpr Arg fetchArgs[] = {
    howMany,
    num("entry_size", "BYTES",
        "show COUNT entries of BYTES (a multiple of 4) as hex words, undecoded; needed without a profile", 16, option, 4,
        256),
    num("watch", "SECONDS", "fetch again every SECONDS and show each interval's deltas and rates", 32,
        option | local, 1, 86400),
    num("count", "N", "with --watch: stop after N intervals (default: never)", 32, option | local, 1, 0xffffffff)};
constexpr Arg metricsArgs[] = {
    num("entry_size", "BYTES",
        "without a profile: each kind's entries as BYTES (a multiple of 4) of raw words, as stats --entry-size shows them",
        16, option, 4, 256),
    num("entries", "N", "with --entry-size: how many entries of each kind (default 1)", 8, option, 1, batch)};
constexpr Arg alarmIds[] = {items("ids", "ID", "alarm ids", 16, 1, batch)};
constexpr Arg alarmStates[] = {
    {"alarms", "ID=STATE", "an alarm id and its state", ArgKind::Entry, 0, list, 1, batch, idState, {16, 8}}};
constexpr Arg alarmThresholds[] = {{"alarms", "ID=FIRST,SECOND", "an alarm id and its two thresholds",
                                    ArgKind::Entry, 0, list, 1, batch, idThresholds, {16, 32, 32}}};
constexpr Arg periodArgs[] = {
    {"period", "PERIOD", "the period; 0 or off disables the statistics", ArgKind::NumberOrOff, 32, 0, 0, 0, nullptr,
     {}}};
constexpr Arg ctcStatsArgs[] = {selector, items("ids", "ID", "statistics ids", 8, 1, batch)};
constexpr Arg tableSize = num("size", "BYTES", "the queue table's size (default the profile's)", 16, option, 1, 65535);
constexpr Arg queueGetArgs[] = {link, tableSize};
constexpr Arg queueSetArgs[] = {
    link, num("value", "VALUE", "the queue setting", 8),
    items("weights", "WEIGHT", "the table's bytes in order: as many as the table has", 8, 0, 65535), tableSize};
constexpr Arg burstSetArgs[] = {selector, items("capacities", "CAP", "capacities; none clears them", 16, 0, 8)};
constexpr Arg shaperArgs[] = {num("first", "FIRST", "the first value", 32), num("second", "SECOND", "the second value", 32),
                              num("third", "THIRD", "the third value", 16)};
constexpr Arg shaperId[] = {num("shaper_id", "ID", "shaper id", 8)};
constexpr Arg powerArgs[] = {selector, num("power", "VALUE", "the transmit power", 16)};
constexpr Arg laserArgs[] = {selector, {"laser", "on|off", "on sends 1, off 0", ArgKind::Word, 8, 0, 0, 0, onOff, {}}};
constexpr Arg silenceArgs[] = {selector,
                               {"silence", "on|off", "on sends 1, off 0", ArgKind::Word, 8, 0, 0, 0, onOff, {}}};
constexpr Arg modeArgs[] = {num("first", "FIRST", "the first value", 8), num("second", "SECOND", "the second value", 8),
                            num("third", "THIRD", "the third value", 16)};
constexpr Arg keyDataArgs[] = {
    num("first", "FIRST", "the first value", 8), num("second", "SECOND", "the second value", 8),
    num("third", "THIRD", "the third value", 8), num("fifth", "FIFTH", "the operation's fifth argument", 8),
    {"file", "FILE", "the 16 raw key bytes (default standard input)", ArgKind::File, 0, optional, 0, 0,
     nullptr, {}}};
constexpr Arg pidArgs[] = {
    {"pid", "PID", "a process id (default the tool's own)", ArgKind::Signed, 32, optional, 0, 0, nullptr, {}}};
constexpr Arg hexdumpArgs[] = {
    {"file", "FILE", "at most 65535 bytes", ArgKind::File, 0, 0, 0, 0, nullptr, {}}};

template <std::size_t N>
constexpr std::uint8_t n(const Arg (&)[N])
{
    return N;
}

#define ARGS(a) a, n(a)
#define NONE nullptr, 0

constexpr bool reads = true, changes = false;

const Operation table[] = {
    {{"status"}, "Links, Pers block, FEC, holdover and the CTC statistics period on one screen", ARGS(statusArgs),
     reads, "links pers holdover ctc_stats_period", status, nullptr},

    {{"pers", "show"}, "Every named field of the Pers block", NONE, reads, "*", persShow, nullptr},
    {{"pers", "get"}, "One field of the Pers block", fieldArgs, 1, reads, "field value", persGet, nullptr},
    {{"pers", "set"}, "Change one field: the block is read, patched and written back", ARGS(fieldArgs), changes,
     "field value", persSet, nullptr},
    {{"pers", "load"}, "Ask the driver to load the Pers block", ARGS(selectorArgs), changes, "selector", persLoad,
     nullptr},

    {{"config", "get", "debug"}, "The debug level of MODULE", debugArgs, 1, reads, "setting module level", debugGet,
     nullptr},
    {{"config", "set", "debug"}, "Set the debug level of MODULE", ARGS(debugArgs), changes, "setting module level",
     debugSet, nullptr},
    {{"config", "get", "report"}, "The report setting", NONE, reads, "setting value", byteGet, nullptr},
    {{"config", "set", "report"}, "Set the report setting", ARGS(byteArgs), changes, "setting value", byteSet,
     nullptr},
    {{"config", "get", "link-num"}, "The link number setting", NONE, reads, "setting value", byteGet, nullptr},
    {{"config", "set", "link-num"}, "Set the link number setting", ARGS(byteArgs), changes, "setting value", byteSet,
     nullptr},
    {{"config", "get", "fec"}, "FEC of LINK, upstream and downstream", ARGS(linkArgs), reads,
     "setting link upstream downstream", fecGet, nullptr},
    {{"config", "set", "fec"}, "Set FEC of LINK", ARGS(fecArgs), changes, "setting link upstream downstream", fecSet,
     nullptr},
    {{"config", "get", "protect-switch"}, "The protection switch", NONE, reads, "setting value", protectGet, nullptr},
    {{"config", "set", "protect-switch"}, "Set the protection switch", ARGS(protectArgs), changes, "setting value",
     protectSet, nullptr},
    {{"config", "get", "holdover"}, "The holdover values", NONE, reads, "setting value8 value16", holdoverGet,
     nullptr},
    {{"config", "set", "holdover"}, "Set the holdover values, the 8-bit one first as in the record",
     ARGS(holdoverArgs), changes, "setting value8 value16", holdoverSet, nullptr},
    {{"config", "get", "los-check-time"}, "The two LOS check times", NONE, reads, "setting first second", losGet,
     nullptr},
    {{"config", "set", "los-check-time"}, "Set the two LOS check times", ARGS(losArgs), changes,
     "setting first second", losSet, nullptr},
    {{"config", "get", "l2-pon-state"}, "The two L2 PON state bytes", NONE, reads, "setting byte0 byte1",
     l2StateGet, nullptr},
    {{"config", "set", "l2-pon-state"}, "Set the two L2 PON state bytes", ARGS(l2Args), changes,
     "setting byte0 byte1", l2StateSet, nullptr},

    {{"link", "llid"}, "The LLID of LINK", ARGS(linkArgs), reads, "link llid", linkLlid, nullptr},
    {{"link", "mpcp"}, "The MPCP status of LINK, named as the profile names it", ARGS(linkArgs), reads,
     "link mpcp", linkMpcp, nullptr},

    {{"reg", "read"}, "Read COUNT registers from ADDR", ARGS(readArgs), reads, "address count values", regRead,
     nullptr},
    {{"reg", "write"}, "Write the VALUEs to the registers from ADDR", ARGS(writeArgs), changes,
     "address count values", regWrite, nullptr},

    {{"stats", "pon"}, "PON statistics: the first COUNT counters", ARGS(fetchArgs), reads, "kind entry_size seconds entries",
     statsFetch, nullptr},
    {{"stats", "link"}, "Link statistics: the first COUNT counters", ARGS(fetchArgs), reads,
     "kind entry_size seconds entries", statsFetch, nullptr},
    {{"stats", "lif"}, "LIF statistics: the first COUNT counters", ARGS(fetchArgs), reads, "kind entry_size seconds entries",
     statsFetch, nullptr},
    {{"stats", "dump"}, "Ask the driver to dump its statistics (where to is the driver's)", ARGS(selectorArgs),
     changes, "selector", statsDump, nullptr},
    {{"stats", "gather"}, "Pass SELECTOR to the driver's statistics gathering", ARGS(selectorArgs), changes,
     "selector", statsGather, nullptr},

    {{"ctc", "alarm-state", "get"}, "Read the states of the alarms ID...", ARGS(alarmIds), reads, "alarms",
     alarmStateGet, nullptr},
    {{"ctc", "alarm-state", "set"}, "Set alarm states, each given as ID=STATE", ARGS(alarmStates), changes, "alarms",
     alarmStateSet, nullptr},
    {{"ctc", "alarm-threshold", "get"}, "Read the thresholds of the alarms ID...", ARGS(alarmIds), reads, "alarms",
     thresholdGet, nullptr},
    {{"ctc", "alarm-threshold", "set"}, "Set alarm thresholds, each given as ID=FIRST,SECOND", ARGS(alarmThresholds),
     changes, "alarms", thresholdSet, nullptr},
    {{"ctc", "period", "get"}, "Whether the statistics are enabled, and their period", NONE, reads,
     "enabled period", periodGet, nullptr},
    {{"ctc", "period", "set"}, "Enable the statistics with PERIOD, or disable them with off", ARGS(periodArgs),
     changes, "enabled period", periodSet, nullptr},
    {{"ctc", "stats"}, "Fetch the counters ID... of SELECTOR, two 32-bit words each", ARGS(ctcStatsArgs), reads,
     "selector counters", ctcStats, nullptr},
    {{"ctc", "clear"}, "Clear the CTC statistics", NONE, changes, "", ctcClear, nullptr},

    {{"queue", "get"}, "The queue setting and the queue table of LINK", ARGS(queueGetArgs), reads,
     "link value weights", queueGet, nullptr},
    {{"queue", "set"}, "Set the queue setting of LINK and the whole queue table", ARGS(queueSetArgs), changes,
     "link value weights", queueSet, nullptr},
    {{"burst", "get"}, "The burst capacities of SELECTOR", ARGS(selectorArgs), reads, "selector capacities",
     burstGet, nullptr},
    {{"burst", "set"}, "Set the burst capacities of SELECTOR; none clears them", ARGS(burstSetArgs), changes,
     "selector capacities", burstSet, nullptr},

    {{"shaper", "add"}, "Add a shaper with three values; prints the id the driver gave it", ARGS(shaperArgs),
     changes, "shaper_id first second third", shaperAdd, nullptr},
    {{"shaper", "show"}, "The three values of shaper ID", ARGS(shaperId), reads, "shaper_id first second third",
     shaperShow, nullptr},
    {{"shaper", "del"}, "Delete shaper ID", ARGS(shaperId), changes, "shaper_id", shaperDel, nullptr},

    {{"tx", "power"}, "Set the transmit power", ARGS(powerArgs), changes, "selector power", txPower, nullptr},
    {{"tx", "laser"}, "Turn the laser on or off", ARGS(laserArgs), changes, "selector laser", txSwitch, nullptr},
    {{"tx", "silence"}, "Silence the transmitter, or let it speak again", ARGS(silenceArgs), changes,
     "selector silence", txSwitch, nullptr},

    {{"key", "inuse"}, "The key in use for SELECTOR", ARGS(selectorArgs), reads, "selector key_inuse", keyInuse,
     nullptr},
    {{"key", "mode"}, "Set the key mode", ARGS(modeArgs), changes, "first second third", keyMode, nullptr},
    {{"key", "data"}, "Hand key material to the driver: exactly 16 bytes from FILE or standard input",
     ARGS(keyDataArgs), changes, "first second third fifth", keyData,
     "The key is read as raw bytes before anything is sent, never from the command line or a terminal, and never "
     "printed."},

    {{"metrics"}, "Every statistic the stack has (PON, link and LIF counters; CTC statistics where enabled), in "
     "Prometheus's text format", ARGS(metricsArgs), reads, "raw counters ctc refused", metrics, nullptr, metricsText},

    {{"pid"}, "Register a process id with the driver", ARGS(pidArgs), changes, "pid", pid, nullptr},
    {{"hexdump"}, "Print FILE in hexadecimal with the library's UDumpData", ARGS(hexdumpArgs), reads,
     "file size dump", hexdump, nullptr},
};

const Group groupTable[] = {
    {{"pers"}, "Pers block: the stack's configuration block, by named field", "verb"},
    {{"config"}, "Scalar settings of the stack, read and written by name", "verb"},
    {{"config", "get"}, "Read a setting", "setting"},
    {{"config", "set"}, "Write a setting", "setting"},
    {{"link"}, "Link status: the LLID and the MPCP state of a link", "verb"},
    {{"reg"}, "Register access: up to 99 32-bit registers from ADDR", "verb"},
    {{"stats"}, "Statistics: PON, link and LIF counters; dump and gathering", "verb"},
    {{"ctc"}, "CTC extensions: alarm states and thresholds, performance statistics", "verb"},
    {{"ctc", "alarm-state"}, "Alarm states, one byte per alarm id", "verb"},
    {{"ctc", "alarm-threshold"}, "Alarm thresholds, two 32-bit values per alarm id", "verb"},
    {{"ctc", "period"}, "The statistics period; 0 or off disables the statistics", "verb"},
    {{"queue"}, "Link queues: a setting byte and the link's queue table, one weight per byte", "verb"},
    {{"burst"}, "Burst capacities: up to 8 16-bit values per selector", "verb"},
    {{"shaper"}, "Shapers: add one (the driver gives its id), show one, delete one", "verb"},
    {{"tx"}, "Transmitter: power, laser and silence (set only)", "verb"},
    {{"key"}, "Link encryption keys: key in use, key mode, key material", "verb"},
};

} // namespace

const Operation *operations(std::size_t &count)
{
    count = sizeof table / sizeof table[0];
    return table;
}

const Group *groups(std::size_t &count)
{
    count = sizeof groupTable / sizeof groupTable[0];
    return groupTable;
}

void joined(const Operation &op, char sep, Sink &to)
{
    for (int i = 0; i < 3 && op.words[i]; ++i) {
        if (i)
            to.put(sep);
        to.put(op.words[i]);
    }
}

const Operation *find(const char *name)
{
    for (const Operation &op : table) {
        Line<64> method;
        joined(op, '_', method);
        if (std::strcmp(method.text(), name) == 0)
            return &op;
    }
    return nullptr;
}

} // namespace tarvishctl
