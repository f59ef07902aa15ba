/* A caller of the public API: a few representative exchanges, each one's
 * result printed, so that runs with and without the trace can be compared
 * and the trace's lines checked against what the program saw.
 * Usage: trace_exchanges KEY (16 bytes as 32 hex digits). */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarvish.h"

static int parseKey(const char *hex, uint8_t key[16])
{
    if (strlen(hex) != 32)
        return 0;
    for (int i = 0; i < 16; ++i) {
        unsigned byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1)
            return 0;
        key[i] = (uint8_t)byte;
    }
    return 1;
}

static void printHex(const char *name, const uint8_t *bytes, size_t n)
{
    printf(" %s=", name);
    for (size_t i = 0; i < n; ++i)
        printf("%02x", bytes[i]);
}

int main(int argc, char **argv)
{
    uint8_t key[16];
    if (argc != 2 || !parseKey(argv[1], key)) {
        fprintf(stderr, "usage: %s KEY\n", argv[0]);
        return 2;
    }
    uint8_t status = 0;
    int rc = eponStack_CtlGetLinkMpcpStatus(0, &status);
    printf("mpcp rc=%d status=%u\n", rc, status);

    uint16_t caps[3] = {100, 200, 300};
    uint8_t count = 3;
    rc = eponStack_CtCfgBurstCap(EPON_OP_SET, 1, caps, &count);
    printf("burst_set rc=%d\n", rc);
    uint16_t got[8] = {0};
    count = 0;
    rc = eponStack_CtCfgBurstCap(EPON_OP_GET, 1, got, &count);
    printf("burst_get rc=%d count=%u caps=%u,%u,%u\n", rc, count, got[0], got[1], got[2]);

    const uint16_t ids[2] = {257, 514};
    uint32_t first[2] = {1000, 2000}, second[2] = {10, 20};
    rc = eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, ids, 2, first, second);
    printf("threshold_set rc=%d\n", rc);
    uint32_t firstGot[2] = {0, 0}, secondGot[2] = {0, 0};
    rc = eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, ids, 2, firstGot, secondGot);
    printf("threshold_get rc=%d first=%u,%u second=%u,%u\n", rc, firstGot[0], firstGot[1], secondGot[0],
           secondGot[1]);

    rc = eponStack_CtlSetKeyData(1, 2, 3, key, 5);
    printf("key_data rc=%d\n", rc);

    uint16_t llid = 0;
    rc = eponStack_CtlGetLLID(0, &llid);
    printf("llid rc=%d llid=%u\n", rc, llid);

    uint8_t fec[3] = {0, 0, 0};
    rc = eponStack_CtlCfgFec(EPON_OP_GET, fec);
    printf("fec rc=%d fec=%u,%u,%u\n", rc, fec[0], fec[1], fec[2]);

    /* Hexadecimal fields: leading zeros kept to the field's width. */
    uint32_t registers[2] = {0x00ab0001u, 0x0000cd00u};
    rc = eponStack_CtlCfgRegister(EPON_OP_SET, 0x1000, 2, registers);
    printf("register_set rc=%d\n", rc);
    uint32_t registersGot[2] = {0, 0};
    rc = eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 2, registersGot);
    printf("register_get rc=%d values=%08x,%08x\n", rc, registersGot[0], registersGot[1]);
    /* Outside the register file: refused, so nothing answered. */
    uint32_t outside[2] = {0x5a5a5a5au, 0x5a5a5a5au};
    rc = eponStack_CtlCfgRegister(EPON_OP_GET, 0x10, 2, outside);
    printf("register_outside rc=%d\n", rc);

    /* A signed field at its minimum. */
    rc = eponStack_CtlSetPid(-2147483647 - 1);
    printf("pid rc=%d\n", rc);

    /* The entries' layout is the driver's: the bytes as it left them, and
     * the byte order to read them in. */
    rc = eponStack_StatsGather(EPON_STATS_PON);
    printf("gather rc=%d\n", rc);
    uint8_t stats[256];
    memset(stats, 0, sizeof stats);
    rc = eponStack_CtlPonStatsGet(stats, 3);
    const uint16_t probe = 1;
    printf("pon_stats rc=%d order=%s", rc, *(const uint8_t *)&probe ? "little" : "big");
    printHex("bytes", stats, sizeof stats);
    printf("\n");

    /* A child's exchange, told with the child's process id. */
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        uint8_t childStatus = 0;
        rc = eponStack_CtlGetLinkMpcpStatus(0, &childStatus);
        printf("child pid=%ld rc=%d\n", (long)getpid(), rc);
        fflush(stdout);
        _exit(0);
    }
    if (child < 0 || waitpid(child, NULL, 0) != child)
        return 1;

    /* The device opened and closed by hand, as a caller may do. */
    const int fd = open("/dev/epon_stack_shell", O_RDWR | O_NONBLOCK);
    const int closed = fd >= 0 ? close(fd) : -1;
    printf("own_device opened=%d closed=%d\n", fd >= 0, closed);
    return 0;
}
