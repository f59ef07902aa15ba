/*
 * Packs driver requests byte by byte and sends them through ioctl on one shared descriptor, which
 * hand_useDescriptor must set first. Each request starts zeroed, takes its operation in byte 1 and
 * its arguments from byte 2 on, and goes out through exchange, which returns zero on success.
 * Multi-byte fields move by memcpy, since offsets such as 3 or 7 are not aligned for them. Answers
 * held in the record or a local buffer reach the caller's variables only after a zero result.
 */
#include "hand_packed.h"

#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>

#include "tarvish.h"

#if UINTPTR_MAX > 0xFFFFFFFFu
typedef EponStackWideRequest Request;
#else
typedef EponStackParam Request;
#endif

/* An entry is an id in bytes 0-1, then two 32-bit values at 2 and 6. */
enum { ENTRY = 10, BURST_CAPS = 8 };

static int fd = -1;

void hand_useDescriptor(int descriptor)
{
    fd = descriptor;
}

/* The record keeps the low 32 bits; a wide host also carries the whole
 * address behind it. */
static void put_address(uint8_t *req, size_t at, const void *p)
{
    uintptr_t address = (uintptr_t)p;
    uint32_t low = (uint32_t)address;
    memcpy(req + at, &low, sizeof low);
#if UINTPTR_MAX > 0xFFFFFFFFu
    {
        uint64_t whole = address;
        memcpy(req + offsetof(EponStackWideRequest, address), &whole, sizeof whole);
    }
#endif
}

/* A nonzero ioctl result wins; otherwise byte 0 of the record, rewritten in place by the driver,
   is the result. */
static int exchange(unsigned long cmd, uint8_t *req)
{
    int rc = ioctl(fd, cmd, req);
    return rc ? rc : req[0];
}

int hand_CtlSetPid(int32_t pid)
{
    uint8_t req[sizeof(Request)] = {0};
    uint32_t value = (uint32_t)pid;
    req[1] = EPON_OP_SET;
    memcpy(req + 2, &value, sizeof value);
    return exchange(EPON_CMD_PID, req);
}

int hand_CtlGetLLID(uint8_t link, uint16_t *llid)
{
    uint8_t req[sizeof(Request)] = {0};
    int rc;
    req[1] = EPON_OP_GET;
    req[2] = link;
    if ((rc = exchange(EPON_CMD_LLID, req)) != 0)
        return rc;
    memcpy(llid, req + 3, sizeof *llid);
    return 0;
}

int hand_CtlCfgHoldover(uint8_t op, uint16_t *value16, uint8_t *value8)
{
    uint8_t req[sizeof(Request)] = {0};
    int rc;
    req[1] = op;
    /* Only a set reads the caller's values and only a get writes them. */
    if (op == EPON_OP_SET) {
        req[2] = *value8;
        memcpy(req + 3, value16, sizeof *value16);
    }
    if ((rc = exchange(EPON_CMD_HOLDOVER, req)) != 0)
        return rc;
    if (op == EPON_OP_GET) {
        *value8 = req[2];
        memcpy(value16, req + 3, sizeof *value16);
    }
    return 0;
}

/* Reads the whole block, patches one field and writes the block back, so the other fields keep
   their values. The index must name an entry of PersMoPara, and value must hold that entry's
   length in bytes. */
int hand_CtlSetPersField(uint32_t index, const uint8_t *value)
{
    const PersMoParaEntry *field = &PersMoPara[index];
    uint8_t block[TARVISH_PERS_BLOCK_SIZE] = {0};
    uint8_t req[sizeof(Request)] = {0};
    int rc;
    req[1] = EPON_OP_GET;
    put_address(req, 2, block);
    if ((rc = exchange(EPON_CMD_PERS, req)) != 0)
        return rc;
    memcpy(block + field->offset, value, field->length);
    /* The write sends the record as the read left it; a refused write is
     * still its own result. */
    req[1] = EPON_OP_SET;
    return exchange(EPON_CMD_PERS, req);
}

int hand_CtlCfgRegister(uint8_t op, uint32_t regAddr, uint8_t count, uint32_t *regValues)
{
    uint8_t req[sizeof(Request)] = {0};
    req[1] = op;
    memcpy(req + 2, &regAddr, sizeof regAddr);
    req[6] = count;
    /* A single set carries its value inside the record. Otherwise the record points at the
       caller's own array, so a get needs no copy afterwards. Above the batch limit the address
       stays zero, but the request is still sent. */
    if (count == 1 && op == EPON_OP_SET)
        memcpy(req + 7, regValues, sizeof *regValues);
    else if (count <= TARVISH_BATCH_MAX)
        put_address(req, 7, regValues);
    return exchange(EPON_CMD_REGISTER, req);
}

int hand_CtlCfgCtcAlarmThreshold(uint8_t op, const uint16_t *alarmIds, uint8_t count,
                                 uint32_t *firstThresholds, uint32_t *secondThresholds)
{
    uint8_t entries[ENTRY * (TARVISH_BATCH_MAX + 1)];
    uint8_t req[sizeof(Request)] = {0};
    size_t i;
    int rc;
    memset(entries, 0, sizeof entries);
    for (i = 0; i < count; ++i) {
        uint8_t *entry = entries + ENTRY * i;
        memcpy(entry, &alarmIds[i], 2);
        if (op == EPON_OP_SET) {
            memcpy(entry + 2, &firstThresholds[i], 4);
            memcpy(entry + 6, &secondThresholds[i], 4);
        }
    }
    req[1] = op;
    req[2] = count;
    put_address(req, 3, entries);
    if ((rc = exchange(EPON_CMD_CTC_ALARM_THRESHOLD, req)) != 0)
        return rc;
    if (op == EPON_OP_GET)
        for (i = 0; i < count; ++i) {
            /* Entry 2 starts at byte 20, so its thresholds are read from bytes 22 and 26. */
            const uint8_t *entry = entries + ENTRY * i;
            memcpy(&firstThresholds[i], entry + 2, 4);
            memcpy(&secondThresholds[i], entry + 6, 4);
        }
    return 0;
}

int hand_CtlGetCtcStats(uint8_t selector, const uint8_t *statIds, uint8_t count, uint32_t *values)
{
    uint8_t entries[ENTRY * (TARVISH_BATCH_MAX + 1)];
    uint8_t req[sizeof(Request)] = {0};
    size_t i;
    int rc;
    memset(entries, 0, sizeof entries);
    for (i = 0; i < count; ++i)
        entries[ENTRY * i] = statIds[i];
    req[1] = EPON_OP_GET;
    req[2] = selector;
    req[3] = count;
    put_address(req, 4, entries);
    if ((rc = exchange(EPON_CMD_CTC_STATS, req)) != 0)
        return rc;
    for (i = 0; i < count; ++i) {
        const uint8_t *entry = entries + ENTRY * i;
        /* Two counters per id: the entry at i = 3 fills values[6] and values[7]. */
        memcpy(&values[2 * i], entry + 2, 4);
        memcpy(&values[2 * i + 1], entry + 6, 4);
    }
    return 0;
}

int hand_CtCfgBurstCap(uint8_t op, uint8_t selector, uint16_t *burstCaps, uint8_t *count)
{
    uint8_t caps[BURST_CAPS * 2] = {0};
    uint8_t req[sizeof(Request)] = {0};
    int rc;
    req[1] = op;
    req[2] = selector;
    put_address(req, 4, caps);
    /* A set of more than 8 caps goes out with count zero and an empty table. */
    if (op == EPON_OP_SET && *count <= BURST_CAPS) {
        req[3] = *count;
        memcpy(caps, burstCaps, *count * 2u);
    }
    if ((rc = exchange(EPON_CMD_BURST_CAP, req)) != 0)
        return rc;
    if (op == EPON_OP_GET) {
        /* The reply's count is capped at the table's size: 12 becomes 8. */
        uint8_t n = req[3] < BURST_CAPS ? req[3] : BURST_CAPS;
        *count = n;
        memcpy(burstCaps, caps, n * 2u);
    }
    return 0;
}
