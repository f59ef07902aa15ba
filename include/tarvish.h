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
 * | 1..255        | refused by the driver: its result byte, unchanged; nothing printed |
 *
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

#ifdef __cplusplus
extern "C" {
#endif

/** @name Command record and codes */
/** @{ */

/** The command record exchanged with the driver; exactly 14 bytes. */
typedef struct EponStackParam {
    uint8_t result;      /**< byte 0: written by the driver, 0 for success */
    uint8_t op;          /**< byte 1: @ref EPON_OP_SET, @ref EPON_OP_GET or the caller's byte */
    uint8_t payload[12]; /**< bytes 2..13: laid out per command, unused bytes 0 */
} EponStackParam;

typedef char tarvish_check_param_size[sizeof(EponStackParam) == 14 ? 1 : -1];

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

typedef char tarvish_check_wide_size[sizeof(EponStackWideRequest) == 24 ? 1 : -1];
#endif

/** Values of the operation byte. */
enum EponStackOp {
    EPON_OP_SET = 1, /**< the driver takes the values from the record or its buffer */
    EPON_OP_GET = 2  /**< the driver writes its answer into the record or its buffer */
};

/** Command codes, used as the bare ioctl request number. 24 is unused. */
typedef enum EponStackCmd {
    EPON_CMD_PERS = 0,
    EPON_CMD_DEBUG = 1,
    EPON_CMD_REGISTER = 2,
    EPON_CMD_REPORT = 3,
    EPON_CMD_STATS = 4,
    EPON_CMD_LLID = 5,
    EPON_CMD_LINK_NUM = 6,
    EPON_CMD_LINK_QUEUE = 7,
    EPON_CMD_MPCP_STATUS = 8,
    EPON_CMD_FEC = 9,
    EPON_CMD_PROTECT_SWITCH = 10,
    EPON_CMD_TX_POWER = 11,
    EPON_CMD_STATS_DUMP = 12,
    EPON_CMD_STATS_GATHER = 13,
    EPON_CMD_SILENCE = 14,
    EPON_CMD_BURST_CAP = 15,
    EPON_CMD_KEY_INUSE = 16,
    EPON_CMD_KEY_MODE = 17,
    EPON_CMD_KEY_DATA = 18,
    EPON_CMD_SHAPER = 19,
    EPON_CMD_CTC_ALARM_STATE = 20,
    EPON_CMD_CTC_ALARM_THRESHOLD = 21,
    EPON_CMD_CTC_STATS_PERIOD = 22,
    EPON_CMD_CTC_STATS = 23,
    EPON_CMD_HOLDOVER = 25,
    EPON_CMD_LOS_CHECK_TIME = 26,
    EPON_CMD_PID = 27,
    EPON_CMD_LOAD_PERS = 28,
    EPON_CMD_L2_PON_STATE = 29,
    EPON_CMD_LASER_ENABLE = 30
} EponStackCmd;

/** @} */

/** @name Log level and diagnostics */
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
 * "size:N" line, then rows of 16 bytes, each row preceded by a newline.
 */
void UDumpData(const void *data, uint16_t size);

/** @} */

/** @name Channel */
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

#ifdef __cplusplus
}
#endif

#endif /* TARVISH_H */
