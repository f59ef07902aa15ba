/**
 * @file tarvish.h
 * @brief Control interface of the EPON protocol stack driver.
 *
 * Every `eponStack_` operation fills one 14-byte command record
 * (@ref EponStackParam), issues one ioctl on "/dev/epon_stack_shell" with a
 * command code (@ref EponStackCmd) as the request number, and hands the
 * driver's answer back. The channel is opened by the first operation that
 * passes its argument tests and is never closed.
 *
 * @section results Result convention
 *
 * Every `eponStack_` operation returns an int:
 *
 * | Result        | Meaning                                                      |
 * |---------------|--------------------------------------------------------------|
 * | -22 (-EINVAL) | refused by the library before anything was sent; nothing printed, channel not touched, caller's memory unchanged |
 * | other < 0     | the ioctl failed (normally -1); the error line was printed on standard output |
 * | 0             | done; for a get, the answer has been copied to the caller   |
 * | 1..255        | refused by the driver: its result byte, unchanged; nothing printed but by eponStack_CtlGetCtcStats() |
 *
 * The driver answers an ioctl with 0 or -1. Should one return another
 * non-zero value, it is handed back as it stands, after the error line.
 * Each function below lists only what departs from or adds to this.
 *
 * @section order Byte order
 *
 * Multi-byte record fields lie at exact, unaligned byte positions in host
 * byte order (most significant byte first on the big-endian target).
 *
 * @section threads Threads
 *
 * The library keeps only the log level and the device descriptor. Calls may
 * come from several threads; exchanges are not serialised, and two threads
 * making their first call at once may both open the device (the last
 * descriptor stored is used, the other stays open).
 */
#ifndef TARVISH_H
#define TARVISH_H

#include <stdint.h>

/** @defgroup version Version */
/** @{ */
/** Major version: a new one may break binaries built against the previous one. */
#define TARVISH_VERSION_MAJOR 1
/** Minor version: additions only. */
#define TARVISH_VERSION_MINOR 0
/** Patch version: no change to the interface. */
#define TARVISH_VERSION_PATCH 0
/** @} */

/** @cond */
/* Layout checks that declare nothing: a static assertion wherever the
 * language or the compiler has one. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TARVISH_LAYOUT_CHECK_(cond, tag) static_assert(cond, #tag)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TARVISH_LAYOUT_CHECK_(cond, tag) _Static_assert(cond, #tag)
#elif defined(__GNUC__) && !defined(__cplusplus)
#define TARVISH_LAYOUT_CHECK_(cond, tag) __extension__ _Static_assert(cond, #tag)
#else
/* Elsewhere a typedef, whose name is the one thing left behind. */
#define TARVISH_LAYOUT_CHECK_(cond, tag) typedef char tarvish_layout_check_##tag##_[(cond) ? 1 : -1]
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup record Command record and codes */
/** @{ */

/** The command record exchanged with the driver; exactly 14 bytes. */
typedef struct EponStackParam {
    uint8_t result;      /**< byte 0: written by the driver, 0 for success */
    uint8_t op;          /**< byte 1: @ref EPON_OP_SET, @ref EPON_OP_GET or the caller's byte */
    uint8_t payload[12]; /**< bytes 2..13: laid out per command, unused bytes 0 */
} EponStackParam;

/** @cond */
TARVISH_LAYOUT_CHECK_(sizeof(EponStackParam) == 14, record_size);
/** @endcond */

#if UINTPTR_MAX > 0xFFFFFFFFu
/**
 * The ioctl argument on a host whose addresses are wider than 32 bits.
 *
 * The record's 32-bit address fields cannot hold such an address, so the
 * request carries it whole beside the record: `param` is byte-exact as on a
 * 32-bit host (an address field holds the low 32 bits of the address),
 * `address` is the full address in host byte order, and 0 when the command
 * carries no address. Declared only for such hosts.
 */
typedef struct EponStackWideRequest {
    EponStackParam param;  /**< bytes 0..13 */
    uint8_t reserved[2];   /**< bytes 14..15, always 0 */
    uint64_t address;      /**< bytes 16..23 */
} EponStackWideRequest;

/** @cond */
TARVISH_LAYOUT_CHECK_(sizeof(EponStackWideRequest) == 24, wide_request_size);
/** @endcond */
#endif

/** Values of the operation byte. */
typedef enum EponStackOp {
    EPON_OP_SET = 1, /**< the driver takes the values from the record or its buffer */
    EPON_OP_GET = 2  /**< the driver writes its answer into the record or its buffer */
} EponStackOp;

/** Command codes, used as the bare ioctl request number. 24 is unused. */
typedef enum EponStackCmd {
    EPON_CMD_PERS = 0,                /**< Pers block, whole or by field */
    EPON_CMD_DEBUG = 1,               /**< eponStack_CtlCfgDebug() */
    EPON_CMD_REGISTER = 2,            /**< eponStack_CtlCfgRegister() */
    EPON_CMD_REPORT = 3,              /**< eponStack_CtlCfgReport() */
    EPON_CMD_STATS = 4,               /**< PON, link and LIF statistics fetches */
    EPON_CMD_LLID = 5,                /**< eponStack_CtlGetLLID() */
    EPON_CMD_LINK_NUM = 6,            /**< eponStack_CfgLinkNum() */
    EPON_CMD_LINK_QUEUE = 7,          /**< eponStack_CtlCfgLinkQueue() */
    EPON_CMD_MPCP_STATUS = 8,         /**< eponStack_CtlGetLinkMpcpStatus() */
    EPON_CMD_FEC = 9,                 /**< eponStack_CtlCfgFec() */
    EPON_CMD_PROTECT_SWITCH = 10,     /**< eponStack_CtlCfgProtectSwitch() */
    EPON_CMD_TX_POWER = 11,           /**< eponStack_CtlSetTxPower() */
    EPON_CMD_STATS_DUMP = 12,         /**< eponStack_DumpStats() */
    EPON_CMD_STATS_GATHER = 13,       /**< eponStack_StatsGather() */
    EPON_CMD_SILENCE = 14,            /**< eponStack_CtlSetSilence() */
    EPON_CMD_BURST_CAP = 15,          /**< eponStack_CtCfgBurstCap() */
    EPON_CMD_KEY_INUSE = 16,          /**< eponStack_CtlGetKeyInuse() */
    EPON_CMD_KEY_MODE = 17,           /**< eponStack_CtlSetKeyMode() */
    EPON_CMD_KEY_DATA = 18,           /**< eponStack_CtlSetKeyData() */
    EPON_CMD_SHAPER = 19,             /**< shaper add, read and delete */
    EPON_CMD_CTC_ALARM_STATE = 20,    /**< eponStack_CtlCfgCtcAlarmState() */
    EPON_CMD_CTC_ALARM_THRESHOLD = 21, /**< eponStack_CtlCfgCtcAlarmThreshold() */
    EPON_CMD_CTC_STATS_PERIOD = 22,   /**< eponStack_CtlCfgCtcStatsPeriod() */
    EPON_CMD_CTC_STATS = 23,          /**< CTC counter fetch (get) and clear (set) */
    EPON_CMD_HOLDOVER = 25,           /**< eponStack_CtlCfgHoldover() */
    EPON_CMD_LOS_CHECK_TIME = 26,     /**< eponStack_CtlCfgLosCheckTime() */
    EPON_CMD_PID = 27,                /**< eponStack_CtlSetPid() */
    EPON_CMD_LOAD_PERS = 28,          /**< eponStack_CtlLoadPers() */
    EPON_CMD_L2_PON_STATE = 29,       /**< eponStack_CfgL2PonState() */
    EPON_CMD_LASER_ENABLE = 30        /**< eponStack_CtlSetLaserEnable() */
} EponStackCmd;

/** @} */

/** @defgroup diagnostics Log level and diagnostics */
/** @{ */

/** One more than the highest valid log level (valid levels are 0..3). */
#define TARVISH_LOG_LEVEL_MAX 4

/** @return the current log level; 0 until it is set. */
uint32_t tarvish_getLogLevel(void);

/**
 * Set the process-wide log level.
 * @return 0 when stored; -22 for a level of 4 or more, which is refused with
 *         a line on standard output and leaves the level unchanged.
 */
int tarvish_setLogLevel(uint32_t logLevel);

/**
 * Whether messages of @p logLevel are printed, that is the current level is
 * @p logLevel or higher. A level of 4 or more prints an assertion line, which
 * does not end the call.
 * @return 1 when enabled, otherwise 0. Level 0 is always enabled.
 */
int tarvish_logLevelIsEnabled(uint32_t logLevel);

/**
 * Print @p size bytes at @p data in hexadecimal on standard output: a
 * "size:N" line, then rows of up to 16 groups "xx " (lowercase), each row
 * preceded by a newline, and a final newline.
 */
void UDumpData(const void *data, uint16_t size);

/** @} */

/** @defgroup channel Channel */
/** @{ */

/**
 * Open "/dev/epon_stack_shell" unless it is open already. Every operation
 * calls it itself; callers need not.
 * @return 0 when the channel is open; -22 when the open failed, after a line
 *         naming the device and the system's error text was printed. The next
 *         operation tries again.
 */
int EponStatckCtlInit(void);

/**
 * Register a process id with the driver: bytes 2..5 = @p pid.
 * @return by the result convention.
 */
int eponStack_CtlSetPid(int32_t pid);

/** @} */

/** @defgroup pers Pers block */
/** @{ */

/** Size of the Pers block, the stack's configuration block. */
#define TARVISH_PERS_BLOCK_SIZE 100

/** Number of rows in @ref PersMoPara. */
#define TARVISH_PERS_FIELD_COUNT 13

/**
 * One named field of the Pers block. Rows are packed: 11 bytes on a 32-bit
 * target; `offset` is unaligned, in host byte order.
 *
 * Read the members by value (`PersMoPara[i].offset`) and never take a
 * member's address: a pointer to an unaligned member faults on targets that
 * need aligned loads, and C++ compilers refuse to bind a reference to one.
 */
typedef struct __attribute__((__packed__)) PersMoParaEntry {
    uint32_t id;        /**< field number, equal to the row's index */
    const char *name;   /**< NUL-terminated field name */
    uint16_t offset;    /**< first byte of the field in the block */
    uint8_t length;     /**< width of the field in bytes */
} PersMoParaEntry;

/** The named fields of the Pers block, by field number; constant. */
extern const PersMoParaEntry PersMoPara[TARVISH_PERS_FIELD_COUNT];

/**
 * Read or write the whole Pers block. Sends @p op unchanged and the address
 * of @p block in bytes 2..5; the driver reads or writes the caller's 100
 * bytes directly during the call, so the library copies nothing.
 * @return -22 when @p block is null; otherwise by the result convention.
 */
int eponStack_CtlCfgPers(uint8_t op, uint8_t *block);

/**
 * Change one named field: read the whole block into a private copy, patch
 * the `length` bytes of row @p index at its `offset` with the bytes at
 * @p value (copied as they lie, no byte-order conversion), write the block
 * back. The other bytes go back exactly as read.
 *
 * The two exchanges hold no lock: a change someone else makes to the block
 * between the read and the write is overwritten.
 * @return -22 when @p value is null or @p index is 13 or more, with nothing
 *         sent; a failed ioctl's value (no write follows a failed read); the
 *         driver's refusal of the read (no write is sent) or of the write;
 *         0 when both were accepted.
 */
int eponStack_CtlSetPersField(uint32_t index, const uint8_t *value);

/**
 * Ask the driver to load the Pers block; byte 2 = @p selector.
 * @return by the result convention.
 */
int eponStack_CtlLoadPers(uint8_t selector);

/** @} */

/**
 * @defgroup settings Scalar settings
 * Each takes the operation byte @p op first (@ref EPON_OP_SET or
 * @ref EPON_OP_GET; other values go out unchanged) and the caller's
 * variables, all required. The setting travels in record bytes 2..5. A set
 * sends the caller's bytes; a get sends zeros (except where noted) and,
 * after a result of 0, copies the driver's bytes back. Nothing is written
 * back for a set, another @p op, a refusal or a failed ioctl.
 * @return -22 for a null address; otherwise by the result convention.
 */
/** @{ */

/** Two debug bytes, `value[0..1]` in bytes 2..3. Every @p op sends the caller's two bytes. */
int eponStack_CtlCfgDebug(uint8_t op, uint8_t *value);
/** The report byte, `value[0]` in byte 2. */
int eponStack_CtlCfgReport(uint8_t op, uint8_t *value);
/** The link number setting, `value[0]` in byte 2. */
int eponStack_CfgLinkNum(uint8_t op, uint8_t *value);
/** Three FEC bytes, `value[0..2]` in bytes 2..4. Every @p op sends `value[0]`; a get copies all three back. */
int eponStack_CtlCfgFec(uint8_t op, uint8_t *value);
/** The protection switch, a 16-bit value in bytes 2..3. */
int eponStack_CtlCfgProtectSwitch(uint8_t op, uint16_t *value);
/** Holdover: `*value8` in byte 2, `*value16` in bytes 3..4 (both addresses required for every @p op). */
int eponStack_CtlCfgHoldover(uint8_t op, uint16_t *value16, uint8_t *value8);
/** LOS check times: `value[0..3]` (two 16-bit values, as they lie) in bytes 2..5; any alignment. */
int eponStack_CtlCfgLosCheckTime(uint8_t op, uint8_t *value);
/** Two L2 PON state bytes, `value[0..1]` in bytes 2..3. */
int eponStack_CfgL2PonState(uint8_t op, uint8_t *value);

/** @} */

/** @defgroup registers Register access */
/** @{ */

/**
 * Write or read @p count registers from @p regAddr. Bytes 2..5 = @p regAddr,
 * byte 6 = @p count, bytes 7..10 = the value `*regValues` for a single
 * write; otherwise the address @p regValues for a count below 100, and 0 for
 * 100 or more. The driver reads or fills the caller's values directly; the
 * library never copies values back.
 * @return -22 when @p regValues is null and @p count is 0, or @p count is 1
 *         with @ref EPON_OP_SET; otherwise by the result convention.
 */
int eponStack_CtlCfgRegister(uint8_t op, uint32_t regAddr, uint8_t count, uint32_t *regValues);

/** @} */

/** @defgroup link_status Link status */
/** @{ */

/**
 * The LLID of @p link (byte 2); the answer is bytes 3..4.
 * @return -22 when @p llid is null; otherwise by the result convention,
 *         with `*llid` written only on 0.
 */
int eponStack_CtlGetLLID(uint8_t link, uint16_t *llid);

/**
 * The MPCP status of @p link (byte 2); the answer is byte 3.
 * @return -22 when @p status is null; otherwise by the result convention,
 *         with `*status` written only on 0.
 */
int eponStack_CtlGetLinkMpcpStatus(uint8_t link, uint8_t *status);

/** @} */

/** @defgroup statistics Statistics */
/** @{ */

/** Statistics kind, byte 2 of @ref EPON_CMD_STATS. */
typedef enum EponStatsKind {
    EPON_STATS_PON = 1,
    EPON_STATS_LINK = 2,
    EPON_STATS_LIF = 3
} EponStatsKind;

/**
 * Have the driver fill the caller's array with @p count PON statistics
 * entries (layout: the driver's). Byte 4 = @p count, bytes 5..8 = the
 * address of @p stats for a count of 1 to 99, otherwise 0 (still sent).
 * The library never reads or writes the array itself.
 * @return -22 when @p stats is null; otherwise by the result convention.
 */
int eponStack_CtlPonStatsGet(void *stats, uint8_t count);
/** As @ref eponStack_CtlPonStatsGet, for link statistics. */
int eponStack_CtlLinkStatsGet(void *stats, uint8_t count);
/** As @ref eponStack_CtlPonStatsGet, for LIF statistics. */
int eponStack_CtlLifStatsGet(void *stats, uint8_t count);

/**
 * Ask the driver to dump its statistics; byte 2 = @p selector.
 * @return by the result convention.
 */
int eponStack_DumpStats(uint8_t selector);

/**
 * Pass @p selector (byte 2) to the driver's statistics gathering.
 * @return by the result convention.
 */
int eponStack_StatsGather(uint8_t selector);

/** @} */

/**
 * @defgroup ctc_alarms CTC alarms
 *
 * Entries travel in a zeroed packing buffer local to the call, whose address
 * is record bytes 3..6 (byte 2 = the count). Layouts, for driver writers:
 *
 * - `CtcAlarmStateEntry`, 3 bytes at 3 x i of 300: bytes 0..1 the alarm id,
 *   byte 2 the state.
 * - `CtcAlarmThresholdEntry`, 10 bytes at 10 x i of 1000: bytes 0..1 the
 *   alarm id, 2..5 the first threshold, 6..9 the second.
 *
 * Multi-byte fields in host byte order, unaligned. A set packs ids and
 * values; any other @p op packs ids only. Values are copied back only
 * after a get answered with 0.
 */
/** @{ */

/** Batches hold at most this many entries. */
#define TARVISH_BATCH_MAX 99

/**
 * Set or read the state of @p count alarms.
 * @return -22 when @p alarmIds or @p states is null, or @p count is 100 or
 *         more; otherwise by the result convention.
 */
int eponStack_CtlCfgCtcAlarmState(uint8_t op, const uint16_t *alarmIds, uint8_t count,
                                  uint8_t *states);

/**
 * Set or read the two thresholds of @p count alarms.
 * @return -22 when an array is null or @p count is 100 or more; otherwise
 *         by the result convention.
 */
int eponStack_CtlCfgCtcAlarmThreshold(uint8_t op, const uint16_t *alarmIds, uint8_t count,
                                      uint32_t *firstThresholds, uint32_t *secondThresholds);

/** @} */

/** @defgroup ctc_stats CTC performance statistics */
/** @{ */

/**
 * Set or read the statistics period: record bytes 2..5, 0 meaning disabled.
 * A set sends `*period` when `*enable` is non-zero, else 0. A get answered
 * with a non-zero field writes 1 and the field; with 0, it writes 0 to
 * `*enable` and leaves `*period`.
 * @return -22 when @p period or @p enable is null; otherwise by the result
 *         convention.
 */
int eponStack_CtlCfgCtcStatsPeriod(uint8_t op, uint8_t *enable, uint32_t *period);

/**
 * Fetch @p count counters. Byte 2 = @p selector, byte 3 = @p count, bytes
 * 4..7 = the address of a zeroed 1000-byte packing buffer of
 * `CtcStatsEntry`, 10 bytes at 10 x i: byte 0 the id, byte 1 zero, bytes
 * 2..5 and 6..9 the two words the driver answers (host byte order). Pair i
 * lands in `values[2i]` and `values[2i+1]` after a result of 0.
 *
 * A refusal prints "Ctc Stats disable" in an error line (the only refusal
 * the library prints).
 * @return -22 when an array is null or @p count is 100 or more; otherwise
 *         by the result convention.
 */
int eponStack_CtlGetCtcStats(uint8_t selector, const uint8_t *statIds, uint8_t count,
                             uint32_t *values);

/**
 * Clear the CTC statistics (@ref EPON_CMD_CTC_STATS with @ref EPON_OP_SET).
 * @return by the result convention.
 */
int eponStack_CtlClearCtcStats(void);

/** @} */

/** @defgroup queues Queues and burst capacity */
/** @{ */

/**
 * Set or read the queue setting of @p link: byte 2 = @p link, byte 3 =
 * `*value` for a set (else 0), bytes 4..7 = the address of the caller's
 * queue table, which the library never touches. A get stores byte 3 into
 * `*value` whenever the ioctl succeeded, even when the driver refused.
 * @return -22 when @p queueTable or @p value is null; otherwise by the
 *         result convention.
 */
int eponStack_CtlCfgLinkQueue(uint8_t op, uint8_t link, void *queueTable, uint8_t *value);

/** Burst capacities one call moves: the packing buffer holds this many 16-bit values. */
#define TARVISH_BURST_CAP_MAX 8

/**
 * Set or read up to @ref TARVISH_BURST_CAP_MAX (8) burst capacities through
 * a 16-byte packing buffer (value i at bytes 2i..2i+1, host byte order),
 * whose address is bytes 4..7; byte 2 = @p selector, byte 3 = the count. A
 * set of more than 8 values sends none (count 0). A get answered with 0
 * stores the driver's count and that many values; a count above 8 is cut
 * to 8, so `burstCaps` needs room for 8.
 * @return -22 when @p burstCaps or @p count is null; otherwise by the
 *         result convention.
 */
int eponStack_CtCfgBurstCap(uint8_t op, uint8_t selector, uint16_t *burstCaps, uint8_t *count);

/** @} */

/** @defgroup shapers Shapers */
/** @{ */

/** Shaper action, byte 2 of @ref EPON_CMD_SHAPER with @ref EPON_OP_SET. */
typedef enum EponShaperAction {
    EPON_SHAPER_DEL = 0,
    EPON_SHAPER_ADD = 1
} EponShaperAction;

/**
 * Add a shaper (@p op = @ref EPON_OP_SET) or read one (any other @p op).
 * Record: bytes 3..6, 7..10, 11..12 the three values; byte 13 the id. An
 * add sends the values and, after 0, stores the new id in `*shaperId`; a
 * read sends `*shaperId` and, after 0, stores the three values.
 * @return -22 when any address is null; otherwise by the result convention.
 */
int eponStack_CtlCfgShaper(uint8_t op, uint32_t *firstValue, uint32_t *secondValue,
                           uint16_t *thirdValue, uint8_t *shaperId);

/**
 * Delete shaper @p shaperId (byte 13).
 * @return by the result convention.
 */
int eponStack_CtlDelShaper(uint8_t shaperId);

/** @} */

/** @defgroup transmitter Transmitter */
/** @{ */

/** Transmit power: byte 2 = @p selector, bytes 3..4 = @p value. @return by the result convention. */
int eponStack_CtlSetTxPower(uint8_t selector, uint16_t value);
/** Laser enable: byte 2 = @p selector, byte 3 = @p value. @return by the result convention. */
int eponStack_CtlSetLaserEnable(uint8_t selector, uint8_t value);
/** Silence: byte 2 = @p selector, byte 3 = @p value. @return by the result convention. */
int eponStack_CtlSetSilence(uint8_t selector, uint8_t value);

/** @} */

/** @defgroup keys Link encryption keys */
/** @{ */

/**
 * The key-in-use value for @p selector (byte 2); the answer is byte 3.
 * @return -22 when @p keyInuse is null; otherwise by the result convention,
 *         with `*keyInuse` written only on 0.
 */
int eponStack_CtlGetKeyInuse(uint8_t selector, uint8_t *keyInuse);

/**
 * Set the key mode: bytes 2, 3 = @p firstValue, @p secondValue; bytes 4..5 =
 * @p thirdValue.
 * @return by the result convention.
 */
int eponStack_CtlSetKeyMode(uint8_t firstValue, uint8_t secondValue, uint16_t thirdValue);

/** Bytes of key material the driver reads through the address of eponStack_CtlSetKeyData(). */
#define TARVISH_KEY_SIZE 16

/**
 * Hand @ref TARVISH_KEY_SIZE bytes of key material to the driver by address
 * (bytes 6..9); the library never reads, copies or prints it. Note the crosswise order: byte 2 =
 * @p secondValue, byte 3 = @p firstValue, byte 4 = @p thirdValue, byte 5 =
 * @p fifthValue. The material must stay unchanged until the call returns.
 * @return -22 when @p keyData is null; otherwise by the result convention.
 */
int eponStack_CtlSetKeyData(uint8_t firstValue, uint8_t secondValue, uint8_t thirdValue,
                            const void *keyData, uint8_t fifthValue);

/** @} */

#ifdef __cplusplus
}
#endif

#undef TARVISH_LAYOUT_CHECK_

#endif /* TARVISH_H */
