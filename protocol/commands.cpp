/*
 * Describes driver commands as constant data, each record being named fields at byte positions
 * plus the buffer its address points to, and answers lookups over that data. Decoding runs from
 * request number to row in command(), then to one shape in layoutOf(), which looks at the record's
 * own bytes. travelsIn() and travelsOut() then sort fields by the operation byte at offset 1, and
 * entriesOf() turns the count byte into a number of buffer entries. All tables are constexpr, so
 * callers share no changing state and may hold the returned pointers and references for the life
 * of the program.
 */
#include "commands.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace protocol {
namespace {

using enum Way;
// Short names for the two operation bytes, which the shape predicates below compare with byte 1 of
// a record.
constexpr std::uint8_t set = EPON_OP_SET;
constexpr std::uint8_t get = EPON_OP_GET;

template <std::size_t N>
constexpr std::span<const Field> fields(const Field (&f)[N])
{
    return f;
}

// One shape, always.
constexpr bool always(const std::uint8_t *) { return true; }

/* Pers block */
constexpr Field persEntry[] = {
#define TARVISH_PERS_FIELD(id, name, offset, length) {name, offset, length, Op, (length) > 4 ? Format::Bytes : Format::Unsigned},
#include "pers_fields.def"
#undef TARVISH_PERS_FIELD
};
// The address sits at bytes 2 to 5. With no count byte (-1) and a fixed count of 1, entriesOf()
// always gives one block of 100 bytes.
constexpr Buffer persBuffer{2, persBlockSize, -1, 1, persEntry};
constexpr Layout pers[] = {{"", always, {}, &persBuffer}};
constexpr Field loadPersFields[] = {{"selector", 2, 1, In}};
constexpr Layout loadPers[] = {{"", always, loadPersFields, nullptr}};

/* Scalar settings */
constexpr Field debugFields[] = {{"module", 2, 1, In}, {"level", 3, 1, Op}};
constexpr Field reportFields[] = {{"report", 2, 1, Op}};
constexpr Field linkNumFields[] = {{"link_num", 2, 1, Op}};
// `link` is In for both operations because it picks what is addressed: a get still has to send it,
// while the two Op values come back.
constexpr Field fecFields[] = {{"link", 2, 1, In}, {"upstream", 3, 1, Op}, {"downstream", 4, 1, Op}};
constexpr Field protectFields[] = {{"protect_switch", 2, 2, Op}};
// value16 starts at the odd offset 3, which is why fields are read and written with memcpy rather
// than through a cast pointer.
constexpr Field holdoverFields[] = {{"value8", 2, 1, Op}, {"value16", 3, 2, Op}};
constexpr Field losFields[] = {{"first", 2, 2, Op}, {"second", 4, 2, Op}};
constexpr Field l2Fields[] = {{"byte0", 2, 1, Op}, {"byte1", 3, 1, Op}};
constexpr Layout debug[] = {{"", always, debugFields, nullptr}};
constexpr Layout report[] = {{"", always, reportFields, nullptr}};
constexpr Layout linkNum[] = {{"", always, linkNumFields, nullptr}};
constexpr Layout fec[] = {{"", always, fecFields, nullptr}};
constexpr Layout protect[] = {{"", always, protectFields, nullptr}};
constexpr Layout holdover[] = {{"", always, holdoverFields, nullptr}};
constexpr Layout los[] = {{"", always, losFields, nullptr}};
constexpr Layout l2PonState[] = {{"", always, l2Fields, nullptr}};

/* Registers: a single write carries its value, everything else an address. */
constexpr Field registerValueFields[] = {
    {"address", 2, 4, In, Format::Hex}, {"count", 6, 1, In}, {"value", 7, 4, In, Format::Hex}};
constexpr Field registerBlockFields[] = {{"address", 2, 4, In, Format::Hex}, {"count", 6, 1, In}};
constexpr Field registerEntry[] = {{"value", 0, 4, Op, Format::Hex}};
constexpr Buffer registerBuffer{7, 4, 6, TARVISH_BATCH_MAX, registerEntry};
// Bytes 7 to 10 have two meanings, and this test separates them. A set with count 1 carries the
// value itself there; a set with count 2, or a get with count 1, carries a buffer address in the
// same place.
constexpr bool singleWrite(const std::uint8_t *r) { return r[1] == set && r[6] == 1; }
// The order matters: "block" accepts any record, so placed first it would hide the single write
// and its value would be taken for an address.
constexpr Layout registers[] = {{"single write", singleWrite, registerValueFields, nullptr},
                                {"block", always, registerBlockFields, &registerBuffer}};

/* Link status */
constexpr Field llidFields[] = {{"link", 2, 1, In}, {"llid", 3, 2, Out, Format::Hex}};
constexpr Field mpcpFields[] = {{"link", 2, 1, In}, {"status", 3, 1, Out}};
constexpr Layout llid[] = {{"", always, llidFields, nullptr}};
constexpr Layout mpcp[] = {{"", always, mpcpFields, nullptr}};

/* Statistics */
constexpr Field statsFields[] = {{"kind", 2, 1, In}, {"count", 4, 1, In}};
// The entries' size and layout are the driver's: a profile gives them.
constexpr Buffer statsBuffer{5, 0, 4, TARVISH_BATCH_MAX, {}};
// With entry size 0 and no entry fields, entriesOf() still gives the count from byte 4, but the
// byte length has to come from a profile's entry size.
constexpr Layout stats[] = {{"", always, statsFields, &statsBuffer}};
constexpr Field selectorFields[] = {{"selector", 2, 1, In}};
constexpr Layout selectorOnly[] = {{"", always, selectorFields, nullptr}};

/* Queues and burst capacity */
constexpr Field queueFields[] = {{"link", 2, 1, In}, {"value", 3, 1, Op}};
constexpr Field queueEntry[] = {{"weight", 0, 1, Op}};
// The caller's queue table: its size is the driver's (a profile's capacities).
constexpr Buffer queueBuffer{4, 1, -1, 0, queueEntry};
// The fixed count is 0, so entriesOf() gives 0 here whatever the record holds. Code that moves the
// queue table must get its size elsewhere.
constexpr Layout queue[] = {{"", always, queueFields, &queueBuffer}};
constexpr Field burstFields[] = {{"selector", 2, 1, In}, {"count", 3, 1, Op}};
constexpr Field burstEntry[] = {{"capacity", 0, 2, Op}};
// The count byte is also the Op field `count` at offset 3. On a get it is part of the answer, so
// the same byte can give a different number of entries before and after the call.
constexpr Buffer burstBuffer{4, 2, 3, burstCapMax, burstEntry};
constexpr Layout burst[] = {{"", always, burstFields, &burstBuffer}};

/* Shapers: byte 2 tells an add from a delete; any other operation byte reads. */
constexpr Field shaperAddFields[] = {{"action", 2, 1, In},  {"first", 3, 4, In}, {"second", 7, 4, In},
                                     {"third", 11, 2, In}, {"id", 13, 1, Out}};
// Byte 13 is the same `id` as in the add shape but travels the other way: an add receives it, a
// delete has to supply it.
constexpr Field shaperDeleteFields[] = {{"action", 2, 1, In}, {"id", 13, 1, In}};
constexpr Field shaperActionFields[] = {{"action", 2, 1, In}};
// The same offsets as the add shape with the directions turned round: the id goes in and the three
// values come out.
constexpr Field shaperReadFields[] = {{"id", 13, 1, In}, {"first", 3, 4, Out}, {"second", 7, 4, Out},
                                      {"third", 11, 2, Out}};
constexpr bool shaperAdd(const std::uint8_t *r) { return r[1] == set && r[2] == EPON_SHAPER_ADD; }
constexpr bool shaperDelete(const std::uint8_t *r) { return r[1] == set && r[2] == EPON_SHAPER_DEL; }
constexpr bool isSet(const std::uint8_t *r) { return r[1] == set; }
// Tried from the top. A set whose byte 2 is neither add nor delete stops at "unknown action", so
// it is never read as the catch-all "read" shape, which would treat bytes 3 to 12 as answers.
constexpr Layout shaper[] = {{"add", shaperAdd, shaperAddFields, nullptr},
                             {"delete", shaperDelete, shaperDeleteFields, nullptr},
                             {"unknown action", isSet, shaperActionFields, nullptr},
                             {"read", always, shaperReadFields, nullptr}};

/* CTC alarms and statistics */
constexpr Field batchFields[] = {{"count", 2, 1, In}};
constexpr Field alarmStateEntry[] = {{"alarm", 0, 2, In}, {"state", 2, 1, Op}};
// Offsets and widths add up to the entry size given below: 2 + 4 + 4 = 10 bytes. A change here
// needs the same change there.
constexpr Field alarmThresholdEntry[] = {{"alarm", 0, 2, In}, {"first", 2, 4, Op}, {"second", 6, 4, Op}};
// Entries of 3 bytes, counted by byte 2. `alarm` is In even on a get, so the caller fills the
// buffer with alarm numbers before asking for their states.
constexpr Buffer alarmStateBuffer{3, 3, 2, TARVISH_BATCH_MAX, alarmStateEntry};
constexpr Buffer alarmThresholdBuffer{3, 10, 2, TARVISH_BATCH_MAX, alarmThresholdEntry};
constexpr Layout alarmState[] = {{"", always, batchFields, &alarmStateBuffer}};
constexpr Layout alarmThreshold[] = {{"", always, batchFields, &alarmThresholdBuffer}};
constexpr Field periodFields[] = {{"period", 2, 4, Op}};
constexpr Layout period[] = {{"", always, periodFields, nullptr}};
constexpr Field ctcFetchFields[] = {{"selector", 2, 1, In}, {"count", 3, 1, In}};
// Byte 1 of an entry belongs to no field: `statistic` takes byte 0 and `first` starts at 2, which
// gives the 10-byte entries used below.
constexpr Field ctcStatsEntry[] = {{"statistic", 0, 1, In}, {"first", 2, 4, Out}, {"second", 6, 4, Out}};
constexpr Buffer ctcStatsBuffer{4, 10, 3, TARVISH_BATCH_MAX, ctcStatsEntry};
constexpr bool isGet(const std::uint8_t *r) { return r[1] == get; }
// Any operation byte other than get falls to "clear", which has no fields and no buffer, so
// nothing is read through an address there.
constexpr Layout ctcStats[] = {{"fetch", isGet, ctcFetchFields, &ctcStatsBuffer},
                               {"clear", always, {}, nullptr}};

/* Transmitter and keys */
constexpr Field powerFields[] = {{"selector", 2, 1, In}, {"power", 3, 2, In}};
constexpr Field silenceFields[] = {{"selector", 2, 1, In}, {"silence", 3, 1, In}};
constexpr Field laserFields[] = {{"selector", 2, 1, In}, {"enable", 3, 1, In}};
constexpr Layout power[] = {{"", always, powerFields, nullptr}};
constexpr Layout silence[] = {{"", always, silenceFields, nullptr}};
constexpr Layout laser[] = {{"", always, laserFields, nullptr}};
constexpr Field keyInuseFields[] = {{"selector", 2, 1, In}, {"key_inuse", 3, 1, Out}};
constexpr Field keyModeFields[] = {{"first", 2, 1, In}, {"second", 3, 1, In}, {"third", 4, 2, In}};
constexpr Field keyDataFields[] = {
    {"second", 2, 1, In}, {"first", 3, 1, In}, {"third", 4, 1, In}, {"fifth", 5, 1, In}};
constexpr Field keyEntry[] = {{"key", 0, keySize, In, Format::Bytes}};
// The last value marks the buffer as secret. Code that copies or compares buffers has to test that
// flag before touching the 16 bytes.
constexpr Buffer keyBuffer{6, keySize, -1, 1, keyEntry, true};
constexpr Layout keyInuse[] = {{"", always, keyInuseFields, nullptr}};
constexpr Layout keyMode[] = {{"", always, keyModeFields, nullptr}};
constexpr Layout keyData[] = {{"", always, keyDataFields, &keyBuffer}};

constexpr Field pidFields[] = {{"pid", 2, 4, In, Format::Signed}};
constexpr Layout pid[] = {{"", always, pidFields, nullptr}};

using enum Ops;
// Rows refer to the arrays above without copying them. Their order decides what commands() lists
// but not how command() finds them, since that goes through the index by code below.
constexpr Command table[] = {
    {EPON_CMD_PERS, "EPON_CMD_PERS", "eponStack_CtlCfgPers, eponStack_CtlSetPersField", SetGet, pers},
    {EPON_CMD_DEBUG, "EPON_CMD_DEBUG", "eponStack_CtlCfgDebug", SetGet, debug},
    {EPON_CMD_REGISTER, "EPON_CMD_REGISTER", "eponStack_CtlCfgRegister", SetGet, registers},
    {EPON_CMD_REPORT, "EPON_CMD_REPORT", "eponStack_CtlCfgReport", SetGet, report},
    {EPON_CMD_STATS, "EPON_CMD_STATS",
     "eponStack_CtlPonStatsGet, eponStack_CtlLinkStatsGet, eponStack_CtlLifStatsGet", Get, stats},
    {EPON_CMD_LLID, "EPON_CMD_LLID", "eponStack_CtlGetLLID", Get, llid},
    {EPON_CMD_LINK_NUM, "EPON_CMD_LINK_NUM", "eponStack_CfgLinkNum", SetGet, linkNum},
    {EPON_CMD_LINK_QUEUE, "EPON_CMD_LINK_QUEUE", "eponStack_CtlCfgLinkQueue", SetGet, queue},
    {EPON_CMD_MPCP_STATUS, "EPON_CMD_MPCP_STATUS", "eponStack_CtlGetLinkMpcpStatus", Get, mpcp},
    {EPON_CMD_FEC, "EPON_CMD_FEC", "eponStack_CtlCfgFec", SetGet, fec},
    {EPON_CMD_PROTECT_SWITCH, "EPON_CMD_PROTECT_SWITCH", "eponStack_CtlCfgProtectSwitch", SetGet, protect},
    {EPON_CMD_TX_POWER, "EPON_CMD_TX_POWER", "eponStack_CtlSetTxPower", Set, power},
    {EPON_CMD_STATS_DUMP, "EPON_CMD_STATS_DUMP", "eponStack_DumpStats", Get, selectorOnly},
    {EPON_CMD_STATS_GATHER, "EPON_CMD_STATS_GATHER", "eponStack_StatsGather", Set, selectorOnly},
    {EPON_CMD_SILENCE, "EPON_CMD_SILENCE", "eponStack_CtlSetSilence", Set, silence},
    {EPON_CMD_BURST_CAP, "EPON_CMD_BURST_CAP", "eponStack_CtCfgBurstCap", SetGet, burst},
    {EPON_CMD_KEY_INUSE, "EPON_CMD_KEY_INUSE", "eponStack_CtlGetKeyInuse", Get, keyInuse},
    {EPON_CMD_KEY_MODE, "EPON_CMD_KEY_MODE", "eponStack_CtlSetKeyMode", Set, keyMode},
    {EPON_CMD_KEY_DATA, "EPON_CMD_KEY_DATA", "eponStack_CtlSetKeyData", Set, keyData},
    {EPON_CMD_SHAPER, "EPON_CMD_SHAPER", "eponStack_CtlCfgShaper, eponStack_CtlDelShaper", Any, shaper},
    {EPON_CMD_CTC_ALARM_STATE, "EPON_CMD_CTC_ALARM_STATE", "eponStack_CtlCfgCtcAlarmState", SetGet,
     alarmState},
    {EPON_CMD_CTC_ALARM_THRESHOLD, "EPON_CMD_CTC_ALARM_THRESHOLD", "eponStack_CtlCfgCtcAlarmThreshold",
     SetGet, alarmThreshold},
    {EPON_CMD_CTC_STATS_PERIOD, "EPON_CMD_CTC_STATS_PERIOD", "eponStack_CtlCfgCtcStatsPeriod", SetGet,
     period},
    {EPON_CMD_CTC_STATS, "EPON_CMD_CTC_STATS", "eponStack_CtlGetCtcStats, eponStack_CtlClearCtcStats",
     SetGet, ctcStats},
    {EPON_CMD_HOLDOVER, "EPON_CMD_HOLDOVER", "eponStack_CtlCfgHoldover", SetGet, holdover},
    {EPON_CMD_LOS_CHECK_TIME, "EPON_CMD_LOS_CHECK_TIME", "eponStack_CtlCfgLosCheckTime", SetGet, los},
    {EPON_CMD_PID, "EPON_CMD_PID", "eponStack_CtlSetPid", Set, pid},
    {EPON_CMD_LOAD_PERS, "EPON_CMD_LOAD_PERS", "eponStack_CtlLoadPers", Set, loadPers},
    {EPON_CMD_L2_PON_STATE, "EPON_CMD_L2_PON_STATE", "eponStack_CfgL2PonState", SetGet, l2PonState},
    {EPON_CMD_LASER_ENABLE, "EPON_CMD_LASER_ENABLE", "eponStack_CtlSetLaserEnable", Set, laser},
};

// Request number to row; 24 and anything above 30 have none.
constexpr auto byCode = [] {
    // The braces set all slots to null first, so a number without a row stays null.
    std::array<const Command *, commandCodes> index{};
    for (const Command &c : table)
        index[c.code] = &c;
    // Built at compile time. A row whose code is not below commandCodes would index past the array
    // and stop the build, so raise that constant together with the table. Of two rows with the
    // same code, the later one would win.
    return index;
}();

} // namespace

std::span<const Command> commands()
{
    return table;
}

// The full unsigned long is compared before it is used as an index, so a large request number
// gives null and cannot wrap onto a valid row.
const Command *command(unsigned long code)
{
    return code < byCode.size() ? byCode[code] : nullptr;
}

const Layout &layoutOf(const Command &cmd, const std::uint8_t *record)
{
    // The first predicate that holds wins. The predicates read as far as byte 6, so `record` must
    // be at least that long even for an unusual operation byte.
    for (const Layout &l : cmd.layouts)
        if (l.when(record))
            return l;
    // Needs at least one layout in the command. Each table above ends in an `always` shape, so the
    // loop normally returns first.
    return cmd.layouts.back();
}

// An In value travels whatever the operation is. With an operation byte that is neither set nor
// get, an Op value travels in neither direction, here or in travelsOut().
bool travelsIn(Way way, std::uint8_t op)
{
    return way == In || (way == Op && op == set);
}

bool travelsOut(Way way, std::uint8_t op)
{
    return way == Out || (way == Op && op == get);
}

std::size_t entriesOf(const Buffer &buffer, const std::uint8_t *record)
{
    // A negative position means that the record has no count byte, so the fixed number is returned
    // without reading the record.
    if (buffer.countAt < 0)
        return buffer.count;
    const std::size_t n = record[buffer.countAt];
    // A count over the limit becomes 0 and is not cut down to the limit: for burst capacity 8
    // gives 8 entries, 9 gives none. Callers multiply this by the entry size, so the limit also
    // bounds their buffers.
    return n > buffer.count ? 0 : n;
}

// Looks in the record fields of the named layout first and then in its buffer entry, so a name
// present in both gives the record field. A command with one shape is asked for with an empty
// layout name.
const Field &field(unsigned code, std::string_view layout, std::string_view name)
{
    if (const Command *c = command(code))
        for (const Layout &l : c->layouts)
            if (l.name == layout) {
                for (const Field &f : l.fields)
                    if (f.name == name)
                        return f;
                if (l.buffer)
                    for (const Field &f : l.buffer->entry)
                        if (f.name == name)
                            return f;
            }
    // Names are the code's own constants: a miss is a fault of this program.
    std::fprintf(stderr, "no field %.*s in command %u\n", static_cast<int>(name.size()), name.data(), code);
    // A reference cannot express "not found", so a miss ends the process and callers need no
    // check.
    std::abort();
}

} // namespace protocol
