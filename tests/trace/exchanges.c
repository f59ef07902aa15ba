/* A caller of the public API: a few representative exchanges, each one's
 * result printed, so that runs with and without the trace can be compared
 * and the trace's lines checked against what the program saw.
 * Usage: trace_exchanges KEY (16 bytes as 32 hex digits). */
#include <stdio.h>
#include <string.h>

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
    return 0;
}
