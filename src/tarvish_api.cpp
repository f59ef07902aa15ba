// libtarvish: the exported operations, in the order of the public header.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "exchange.hpp"
#include "record.hpp"
#include "tarvish.h"

using namespace tarvish;

// Constant-initialised by the constexpr constructor: no static constructor.
namespace tarvish {
namespace {
// Zero stands for a channel that is not open yet, as the channel tests show: a descriptor that
// happens to be 0 serves one call, and the next call opens the device again.
Shared<int> channel{0};
} // namespace
} // namespace tarvish

namespace {

// The public constant is one past the end; this is the last level that may be stored, so range
// tests and the error text can use it inclusively.
constexpr std::uint32_t highestLevel = TARVISH_LOG_LEVEL_MAX - 1;
Shared<std::uint32_t> logLevel{0}; // constant-initialised, as `channel`

// The assertion line names this file without its directory, whatever path
// the build passed; computed at compile time.
constexpr const char *baseName(const char *path)
{
    // Starting at the whole path covers a name without a slash. For "src/tarvish_api.cpp" the
    // slash at index 3 moves the result to index 4, and later slashes would move it on again.
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}
constexpr const char *thisFile = baseName(__FILE__);

// Requests whose whole payload is one selector byte.
int sendSelector(EponStackCmd cmd, std::uint8_t op, std::uint8_t selector,
                 const char *who = __builtin_FUNCTION(), int line = __builtin_LINE())
{
    // The defaults of `who` and `line` are evaluated where the helper is called, so the error line
    // names the exported operation and not this helper. A new helper must take both and hand them
    // on in the same way.
    Record rec(op);
    rec.put8(2, selector);
    return exchange(cmd, rec, who, line);
}

// Gets that name a link or selector in byte 2 and find the answer, of the
// caller's variable's width and in host order, from byte 3.
int query(EponStackCmd cmd, std::uint8_t selector, void *answer, std::size_t width,
          const char *who = __builtin_FUNCTION(), int line = __builtin_LINE())
{
    // Tested before the exchange, so a null pointer costs no request to the driver.
    if (!answer)
        return -EINVAL;
    Record rec(EPON_OP_GET);
    rec.put8(2, selector);
    // Nonzero is either a failed call, negative, or the driver's own result byte, 1 to 255. The
    // caller's variable is left as it was in both cases.
    if (int rc = exchange(cmd, rec, who, line))
        return rc;
    // A width of 2 takes record bytes 3 and 4, a width of 1 byte 3 alone. The width must be that
    // of the variable behind `answer`, which has lost its type here.
    rec.getBytes(3, answer, width);
    return 0;
}

} // namespace

/* Log level and diagnostics */

TARVISH_EXPORT std::uint32_t tarvish_getLogLevel(void)
{
    return logLevel.load();
}

// A refused level leaves the stored one in force.
TARVISH_EXPORT int tarvish_setLogLevel(std::uint32_t level)
{
    // The level is unsigned, so the upper bound is the only one to test. This keeps the stored
    // value at or below `highestLevel`.
    if (level <= highestLevel) {
        logLevel.store(level);
        return 0;
    }
    // The casts match the %d conversions, so a level of 0xFFFFFFFF is printed as -1.
    if (tarvish_logLevelIsEnabled(0))
        std::printf(TARVISH_LINE("[ERROR %s] %-10s, %d: Invalid Log Level: %d (allowed values are 0 to %d)"),
                    moduleTag, __func__, __LINE__, static_cast<int>(level), static_cast<int>(highestLevel));
    return -EINVAL;
}

// Levels up to and including the stored one are enabled: with 1 stored, 0 and 1 answer 1 and 2
// answers 0. An out-of-range level answers 0, because nothing that high can be stored.
TARVISH_EXPORT int tarvish_logLevelIsEnabled(std::uint32_t level)
{
    // Reported, not fatal: the comparison below still answers.
    if (level >= TARVISH_LOG_LEVEL_MAX)
        std::printf(TARVISH_LINE("[ASSERT %s] %-10s,%d: logLevel >= 0 && logLevel < TARVISH_LOG_LEVEL_MAX"),
                    thisFile, __func__, __LINE__);
    return logLevel.load() >= level;
}

// Prints the size, then sixteen bytes to a row in hex. The row break comes before bytes 0, 16, 32
// and so on, so a blank line follows the size; 18 bytes give a row of sixteen and a row of two.
// With size 0 `data` is not read.
TARVISH_EXPORT void UDumpData(const void *data, std::uint16_t size)
{
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::printf("size:%d\n", size);
    for (std::uint16_t i = 0; i < size; ++i) {
        if (i % 16 == 0)
            std::putchar('\n');
        std::printf("%02x ", bytes[i]);
    }
    std::putchar('\n');
}

/* Channel */

TARVISH_EXPORT int EponStatckCtlInit(void)
{
    // Calling this first is optional, since an operation opens the channel when it finds none. It
    // lets a program learn of an absent device before its first request.
    return openChannel();
}

// The cast keeps the bit pattern, so -1 travels as four 0xff bytes. The channel test spells out
// the target's record for 0x01020304: result byte 0, op byte 1, then 1, 2, 3, 4 in bytes 2 to 5.
TARVISH_EXPORT int eponStack_CtlSetPid(std::int32_t pid)
{
    Record rec(EPON_OP_SET);
    rec.put32(2, static_cast<std::uint32_t>(pid));
    return exchange(EPON_CMD_PID, rec);
}

/* Pers block */

namespace {

constexpr std::size_t persAddressAt = 2;

#if UINTPTR_MAX == 0xFFFFFFFFu
// Pins the layout of the exported table for programs that read it as data. With 4-byte pointers an
// entry takes 11 bytes without padding, and 13 entries make 143.
static_assert(sizeof(PersMoParaEntry) == 11 && sizeof(PersMoPara) == 143);
#endif

} // namespace

// The rows come from the field list through the macro, so their order there is the index that
// eponStack_CtlSetPersField takes. More rows than the declared count would not compile.
TARVISH_EXPORT const PersMoParaEntry PersMoPara[TARVISH_PERS_FIELD_COUNT] = {
#define TARVISH_PERS_FIELD(id, name, offset, length) {id, name, offset, length},
#include "pers_fields.def"
#undef TARVISH_PERS_FIELD
};

// The record carries the address and not the bytes: the driver works on the caller's block during
// the exchange. The block must therefore span TARVISH_PERS_BLOCK_SIZE bytes for a get as well as a
// set.
TARVISH_EXPORT int eponStack_CtlCfgPers(std::uint8_t op, std::uint8_t *block)
{
    if (!block)
        return -EINVAL;
    Record rec(op);
    rec.putAddress(persAddressAt, block);
    return exchange(EPON_CMD_PERS, rec);
}

// The driver takes whole blocks, so one field is changed by reading the block into a local copy,
// patching it and sending it back. The other fields keep the values just read.
TARVISH_EXPORT int eponStack_CtlSetPersField(std::uint32_t index, const std::uint8_t *value)
{
    // The index is tested before it reaches the table. The length of `value` cannot be tested
    // here; it must hold as many bytes as the field's entry says, 6 for the MAC at index 11.
    if (!value || index >= TARVISH_PERS_FIELD_COUNT)
        return -EINVAL;
    Bytes<TARVISH_PERS_BLOCK_SIZE> block;
    Record rec(EPON_OP_GET);
    rec.putAddress(persAddressAt, block.data());
    // Leaving here on failure keeps a block that was not filled from being written back.
    if (int rc = exchange(EPON_CMD_PERS, rec))
        return rc;
    block.putBytes(PersMoPara[index].offset, value, PersMoPara[index].length);
    // The record goes back as the read left it, on the descriptor the read used.
    rec.put8(opAt, EPON_OP_SET);
    if (int rc = transfer(EPON_CMD_PERS, rec))
        return rc;
    // The read succeeded, so the result byte was 0 when the record went out again. A driver that
    // leaves it alone on the write therefore still reports success.
    return rec.result();
}

TARVISH_EXPORT int eponStack_CtlLoadPers(std::uint8_t selector)
{
    return sendSelector(EPON_CMD_LOAD_PERS, EPON_OP_SET, selector);
}

/* Scalar settings */

namespace {

constexpr std::size_t settingAt = 2;

// A setting of `width` bytes at record byte 2, moved as the caller's bytes lie.
// A get sends the first `sentOnGet` of them too; the driver expects them there.
struct Setting {
    EponStackCmd cmd;
    std::uint8_t width;
    std::uint8_t sentOnGet;
};

constexpr Setting debug{EPON_CMD_DEBUG, 2, 2};
constexpr Setting report{EPON_CMD_REPORT, 1, 0};
constexpr Setting linkNum{EPON_CMD_LINK_NUM, 1, 0};
// A set sends three bytes; a get sends the first and then overwrites all three with record bytes 2
// to 4.
constexpr Setting fec{EPON_CMD_FEC, 3, 1};
constexpr Setting protectSwitch{EPON_CMD_PROTECT_SWITCH, 2, 0};
constexpr Setting losCheckTime{EPON_CMD_LOS_CHECK_TIME, 4, 0};
constexpr Setting l2PonState{EPON_CMD_L2_PON_STATE, 2, 0};

// One path for the settings whose record is a plain run of bytes. `value` is untyped so that byte
// arrays and 16-bit variables can share it, and it must span `width` bytes even on a get.
int cfgSetting(const Setting &setting, std::uint8_t op, void *value,
               const char *who = __builtin_FUNCTION(), int line = __builtin_LINE())
{
    if (!value)
        return -EINVAL;
    Record rec(op);
    // On a get of `report` this copies 0 bytes, and for `debug` both. An op that is neither get
    // nor set is sent like a get, but nothing is copied back.
    rec.putBytes(settingAt, value, op == EPON_OP_SET ? setting.width : setting.sentOnGet);
    if (int rc = exchange(setting.cmd, rec, who, line))
        return rc;
    if (op == EPON_OP_GET)
        rec.getBytes(settingAt, value, setting.width);
    return 0;
}

} // namespace

// `value` points at two bytes, and both are read on a get too, so they must be initialised.
TARVISH_EXPORT int eponStack_CtlCfgDebug(std::uint8_t op, std::uint8_t *value)
{
    return cfgSetting(debug, op, value);
}

TARVISH_EXPORT int eponStack_CtlCfgReport(std::uint8_t op, std::uint8_t *value)
{
    return cfgSetting(report, op, value);
}

TARVISH_EXPORT int eponStack_CfgLinkNum(std::uint8_t op, std::uint8_t *value)
{
    return cfgSetting(linkNum, op, value);
}

// `value` points at three bytes, of which the first must be set before a get.
TARVISH_EXPORT int eponStack_CtlCfgFec(std::uint8_t op, std::uint8_t *value)
{
    return cfgSetting(fec, op, value);
}

TARVISH_EXPORT int eponStack_CtlCfgProtectSwitch(std::uint8_t op, std::uint16_t *value)
{
    return cfgSetting(protectSwitch, op, value);
}

// Stands apart from the table of settings because two variables share the record. With 5 in
// `value8` and 0x0102 in `value16`, byte 2 holds 5 and bytes 3 and 4 hold 0x0102.
TARVISH_EXPORT int eponStack_CtlCfgHoldover(std::uint8_t op, std::uint16_t *value16, std::uint8_t *value8)
{
    if (!value16 || !value8)
        return -EINVAL;
    // The 8-bit value leads in the record, the reverse of the arguments.
    Record rec(op);
    if (op == EPON_OP_SET) {
        rec.put8(2, *value8);
        rec.put16(3, *value16);
    }
    // Leaving here keeps the two outputs in step: a failed get changes neither.
    if (int rc = exchange(EPON_CMD_HOLDOVER, rec))
        return rc;
    if (op == EPON_OP_GET) {
        *value8 = rec.get8(2);
        *value16 = rec.get16(3);
    }
    return 0;
}

// `value` points at four bytes, copied as they lie.
TARVISH_EXPORT int eponStack_CtlCfgLosCheckTime(std::uint8_t op, std::uint8_t *value)
{
    return cfgSetting(losCheckTime, op, value);
}

// `value` points at two bytes.
TARVISH_EXPORT int eponStack_CfgL2PonState(std::uint8_t op, std::uint8_t *value)
{
    return cfgSetting(l2PonState, op, value);
}

/* Register access */

TARVISH_EXPORT int eponStack_CtlCfgRegister(std::uint8_t op, std::uint32_t regAddr, std::uint8_t count,
                                            std::uint32_t *regValues)
{
    // A single write carries the value itself; everything else the address.
    const bool writeOne = count == 1 && op == EPON_OP_SET;
    // A single write is the one case in which this function reads through the pointer itself.
    if (!regValues && (count == 0 || writeOne))
        return -EINVAL;
    constexpr std::size_t valueAt = 7;
    Record rec(op);
    rec.put32(2, regAddr);
    rec.put8(6, count);
    // Bytes 7 onwards have three uses: the value for a set of one, the address of the caller's
    // array for other counts up to the batch limit, and nothing for counts above it. A get of one
    // also goes by address, so the driver stores the value directly and nothing is copied
    // afterwards.
    if (writeOne)
        rec.put32(valueAt, *regValues);
    else if (count <= TARVISH_BATCH_MAX)
        rec.putAddress(valueAt, regValues);
    return exchange(EPON_CMD_REGISTER, rec);
}

/* Link status */

TARVISH_EXPORT int eponStack_CtlGetLLID(std::uint8_t link, std::uint16_t *llid)
{
    // sizeof does not evaluate its operand, so a null `llid` gets as far as the test in `query`.
    return query(EPON_CMD_LLID, link, llid, sizeof *llid);
}

TARVISH_EXPORT int eponStack_CtlGetLinkMpcpStatus(std::uint8_t link, std::uint8_t *status)
{
    return query(EPON_CMD_MPCP_STATUS, link, status, sizeof *status);
}

/* Statistics */

namespace {

// The three kinds differ in entry type, hence the untyped pointer: the caller must pass `count`
// entries of the type that belongs to the kind. The driver fills them through the address at byte
// 5, so there is nothing to copy here.
int fetchStats(EponStatsKind kind, void *stats, std::uint8_t count,
               const char *who = __builtin_FUNCTION(), int line = __builtin_LINE())
{
    if (!stats)
        return -EINVAL;
    Record rec(EPON_OP_GET);
    rec.put8(2, kind);
    rec.put8(4, count);
    // Out-of-range counts still go out, with no address for the driver to fill.
    if (count >= 1 && count <= TARVISH_BATCH_MAX)
        rec.putAddress(5, stats);
    return exchange(EPON_CMD_STATS, rec, who, line);
}

} // namespace

TARVISH_EXPORT int eponStack_CtlPonStatsGet(void *stats, std::uint8_t count)
{
    return fetchStats(EPON_STATS_PON, stats, count);
}

TARVISH_EXPORT int eponStack_CtlLinkStatsGet(void *stats, std::uint8_t count)
{
    return fetchStats(EPON_STATS_LINK, stats, count);
}

TARVISH_EXPORT int eponStack_CtlLifStatsGet(void *stats, std::uint8_t count)
{
    return fetchStats(EPON_STATS_LIF, stats, count);
}

TARVISH_EXPORT int eponStack_DumpStats(std::uint8_t selector)
{
    // A get, though nothing comes back: the driver tells dump requests by it.
    return sendSelector(EPON_CMD_STATS_DUMP, EPON_OP_GET, selector);
}

TARVISH_EXPORT int eponStack_StatsGather(std::uint8_t selector)
{
    return sendSelector(EPON_CMD_STATS_GATHER, EPON_OP_SET, selector);
}

/* CTC alarms */

namespace {

constexpr std::size_t alarmCountAt = 2;
constexpr std::size_t alarmBufferAt = 3;
constexpr std::size_t alarmStateAt = 2;  // in a 3-byte state entry

} // namespace

// Packs the two parallel arrays into 3-byte entries, id in bytes 0 and 1 and state in byte 2; the
// second entry thus has its id at bytes 3 and 4 and its state at 5. A count of 0 still makes the
// exchange, with no entries packed.
TARVISH_EXPORT int eponStack_CtlCfgCtcAlarmState(std::uint8_t op, const std::uint16_t *alarmIds,
                                                 std::uint8_t count, std::uint8_t *states)
{
    // The count bound also keeps the loops inside the fixed-size batch.
    if (!alarmIds || !states || count > TARVISH_BATCH_MAX)
        return -EINVAL;
    Batch<3> entries;
    for (std::size_t i = 0; i < count; ++i) {
        entries.put16(entries.field(i, 0), alarmIds[i]);
        if (op == EPON_OP_SET)
            entries.put8(entries.field(i, alarmStateAt), states[i]);
    }
    Record rec(op);
    rec.put8(alarmCountAt, count);
    // The driver works on the local batch, so the batch has to live until the exchange returns and
    // the states are unpacked from it afterwards.
    rec.putAddress(alarmBufferAt, entries.data());
    if (int rc = exchange(EPON_CMD_CTC_ALARM_STATE, rec))
        return rc;
    if (op == EPON_OP_GET)
        for (std::size_t i = 0; i < count; ++i)
            states[i] = entries.get8(entries.field(i, alarmStateAt));
    return 0;
}

// Works like the alarm states, with two 32-bit thresholds behind the id. On a get just the ids are
// filled in, and both output arrays stay untouched unless the exchange succeeds.
TARVISH_EXPORT int eponStack_CtlCfgCtcAlarmThreshold(std::uint8_t op, const std::uint16_t *alarmIds,
                                                     std::uint8_t count, std::uint32_t *firstThresholds,
                                                     std::uint32_t *secondThresholds)
{
    if (!alarmIds || !firstThresholds || !secondThresholds || count > TARVISH_BATCH_MAX)
        return -EINVAL;
    WordPairs entries;
    for (std::size_t i = 0; i < count; ++i) {
        entries.put16(entries.field(i, 0), alarmIds[i]);
        if (op == EPON_OP_SET)
            entries.putPair(i, firstThresholds[i], secondThresholds[i]);
    }
    Record rec(op);
    rec.put8(alarmCountAt, count);
    rec.putAddress(alarmBufferAt, entries.data());
    if (int rc = exchange(EPON_CMD_CTC_ALARM_THRESHOLD, rec))
        return rc;
    if (op == EPON_OP_GET)
        for (std::size_t i = 0; i < count; ++i)
            entries.getPair(i, firstThresholds[i], secondThresholds[i]);
    return 0;
}

/* CTC performance statistics */

TARVISH_EXPORT int eponStack_CtlCfgCtcStatsPeriod(std::uint8_t op, std::uint8_t *enable, std::uint32_t *period)
{
    if (!period || !enable)
        return -EINVAL;
    // One field carries both: 0 is disabled, anything else the period.
    constexpr std::size_t periodAt = 2;
    Record rec(op);
    // A disabled set leaves the field at zero. An enabled set with a period of 0 sends the same
    // record and so also means disabled.
    if (op == EPON_OP_SET && *enable)
        rec.put32(periodAt, *period);
    if (int rc = exchange(EPON_CMD_CTC_STATS_PERIOD, rec))
        return rc;
    if (op == EPON_OP_GET) {
        // A field of 900 gives enable 1 and period 900; a field of 0 gives enable 0 and keeps the
        // caller's period.
        const std::uint32_t field = rec.get32(periodAt);
        *enable = field != 0;
        if (field)
            *period = field;
    }
    return 0;
}

// Each id yields two counters, so `values` must hold twice `count` words.
TARVISH_EXPORT int eponStack_CtlGetCtcStats(std::uint8_t selector, const std::uint8_t *statIds,
                                            std::uint8_t count, std::uint32_t *values)
{
    if (!statIds || !values || count > TARVISH_BATCH_MAX)
        return -EINVAL;
    WordPairs entries;
    for (std::size_t i = 0; i < count; ++i)
        entries.put8(entries.field(i, 0), statIds[i]);
    Record rec(EPON_OP_GET);
    rec.put8(2, selector);
    rec.put8(3, count);
    rec.putAddress(4, entries.data());
    // `send` leaves the driver's result byte for this function to judge, where `exchange` would
    // have returned it silently.
    if (int rc = send(EPON_CMD_CTC_STATS, rec))
        return rc;
    // Log parsers on the device expect this line, stray newline and all.
    if (int refusal = rec.result())
        return reportError(refusal, __func__, __LINE__, "Ctc Stats disable\n");
    // With two ids, the first fills values[0] and values[1], the second values[2] and values[3].
    for (std::size_t i = 0; i < count; ++i)
        entries.getPair(i, values[2 * i], values[2 * i + 1]);
    return 0;
}

// Shares its command with the read above; the set op is what makes it a clear.
TARVISH_EXPORT int eponStack_CtlClearCtcStats(void)
{
    Record rec(EPON_OP_SET);
    return exchange(EPON_CMD_CTC_STATS, rec);
}

/* Queues and burst capacity */

TARVISH_EXPORT int eponStack_CtlCfgLinkQueue(std::uint8_t op, std::uint8_t link, void *queueTable,
                                             std::uint8_t *value)
{
    if (!queueTable || !value)
        return -EINVAL;
    constexpr std::size_t valueAt = 3;
    Record rec(op);
    rec.put8(2, link);
    if (op == EPON_OP_SET)
        rec.put8(valueAt, *value);
    rec.putAddress(4, queueTable);
    // `send` and not `exchange`, because the result must not end the call before the value is
    // stored.
    if (int rc = send(EPON_CMD_LINK_QUEUE, rec))
        return rc;
    // Stored even when refused: the driver may leave a meaningful byte there.
    if (op == EPON_OP_GET)
        *value = rec.get8(valueAt);
    return rec.result();
}

TARVISH_EXPORT int eponStack_CtCfgBurstCap(std::uint8_t op, std::uint8_t selector, std::uint16_t *burstCaps,
                                           std::uint8_t *count)
{
    if (!burstCaps || !count)
        return -EINVAL;
    constexpr std::size_t countAt = 3;
    constexpr std::uint8_t capacity = TARVISH_BURST_CAP_MAX;
    Bytes<capacity * sizeof(std::uint16_t)> values;
    Record rec(op);
    rec.put8(2, selector);
    rec.putAddress(4, values.data());
    // More than fit goes out as a set of none.
    if (op == EPON_OP_SET && *count <= capacity) {
        rec.put8(countAt, *count);
        values.putBytes(0, burstCaps, *count * sizeof(std::uint16_t));
    }
    if (int rc = exchange(EPON_CMD_BURST_CAP, rec))
        return rc;
    if (op == EPON_OP_GET) {
        // Never claim more values than the caller received.
        const std::uint8_t answered = rec.get8(countAt);
        const std::uint8_t n = answered < capacity ? answered : capacity;
        *count = n;
        values.getBytes(0, burstCaps, n * sizeof(std::uint16_t));
    }
    return 0;
}

/* Shapers */

namespace {

constexpr std::size_t shaperActionAt = 2;
constexpr std::size_t shaperFirstAt = 3;
constexpr std::size_t shaperSecondAt = 7;
constexpr std::size_t shaperThirdAt = 11;
// The last byte of the 14-byte record, behind two 4-byte values from 3 and 7 and a 2-byte one from
// 11.
constexpr std::size_t shaperIdAt = 13;

} // namespace

TARVISH_EXPORT int eponStack_CtlCfgShaper(std::uint8_t op, std::uint32_t *firstValue, std::uint32_t *secondValue,
                                          std::uint16_t *thirdValue, std::uint8_t *shaperId)
{
    if (!firstValue || !secondValue || !thirdValue || !shaperId)
        return -EINVAL;
    // A set adds and learns the new id; anything else reads by id.
    const bool add = op == EPON_OP_SET;
    Record rec(op);
    if (add) {
        rec.put8(shaperActionAt, EPON_SHAPER_ADD);
        rec.put32(shaperFirstAt, *firstValue);
        rec.put32(shaperSecondAt, *secondValue);
        rec.put16(shaperThirdAt, *thirdValue);
    } else {
        // A read sends the id by itself; the three values are outputs and their old contents stay
        // here.
        rec.put8(shaperIdAt, *shaperId);
    }
    if (int rc = exchange(EPON_CMD_SHAPER, rec))
        return rc;
    if (add) {
        *shaperId = rec.get8(shaperIdAt);
    } else {
        *firstValue = rec.get32(shaperFirstAt);
        *secondValue = rec.get32(shaperSecondAt);
        *thirdValue = rec.get16(shaperThirdAt);
    }
    return 0;
}

// Deletion is a set as well, and the action byte tells it from an addition.
TARVISH_EXPORT int eponStack_CtlDelShaper(std::uint8_t shaperId)
{
    Record rec(EPON_OP_SET);
    rec.put8(shaperActionAt, EPON_SHAPER_DEL);
    rec.put8(shaperIdAt, shaperId);
    return exchange(EPON_CMD_SHAPER, rec);
}

/* Transmitter */

namespace {

int setTransmitter(EponStackCmd cmd, std::uint8_t selector, std::uint8_t value,
                   const char *who = __builtin_FUNCTION(), int line = __builtin_LINE())
{
    Record rec(EPON_OP_SET);
    rec.put8(2, selector);
    rec.put8(3, value);
    return exchange(cmd, rec, who, line);
}

} // namespace

// Does not go through `setTransmitter`, whose value is one byte; this one fills bytes 3 and 4.
TARVISH_EXPORT int eponStack_CtlSetTxPower(std::uint8_t selector, std::uint16_t value)
{
    Record rec(EPON_OP_SET);
    rec.put8(2, selector);
    rec.put16(3, value);
    return exchange(EPON_CMD_TX_POWER, rec);
}

TARVISH_EXPORT int eponStack_CtlSetLaserEnable(std::uint8_t selector, std::uint8_t value)
{
    return setTransmitter(EPON_CMD_LASER_ENABLE, selector, value);
}

TARVISH_EXPORT int eponStack_CtlSetSilence(std::uint8_t selector, std::uint8_t value)
{
    return setTransmitter(EPON_CMD_SILENCE, selector, value);
}

/* Link encryption keys */

TARVISH_EXPORT int eponStack_CtlGetKeyInuse(std::uint8_t selector, std::uint8_t *keyInuse)
{
    return query(EPON_CMD_KEY_INUSE, selector, keyInuse, sizeof *keyInuse);
}

TARVISH_EXPORT int eponStack_CtlSetKeyMode(std::uint8_t firstValue, std::uint8_t secondValue,
                                           std::uint16_t thirdValue)
{
    Record rec(EPON_OP_SET);
    rec.put8(2, firstValue);
    rec.put8(3, secondValue);
    rec.put16(4, thirdValue);
    return exchange(EPON_CMD_KEY_MODE, rec);
}

// The call (1, 2, 3, key, 5) gives bytes 2 to 5 the values 2, 1, 3, 5, with the key's address
// behind them. The key itself is not copied, so it must stay valid until the call returns.
TARVISH_EXPORT int eponStack_CtlSetKeyData(std::uint8_t firstValue, std::uint8_t secondValue,
                                           std::uint8_t thirdValue, const void *keyData,
                                           std::uint8_t fifthValue)
{
    if (!keyData)
        return -EINVAL;
    // Crosswise: the driver reads the first argument at byte 3, the second at 2.
    Record rec(EPON_OP_SET);
    rec.put8(2, secondValue);
    rec.put8(3, firstValue);
    rec.put8(4, thirdValue);
    rec.put8(5, fifthValue);
    rec.putAddress(6, keyData);
    return exchange(EPON_CMD_KEY_DATA, rec);
}
