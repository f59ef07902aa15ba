/* Exchanges for the tests of where the trace's lines go, run by
 * test_output.py:
 *   trace_writers threads THREADS N   THREADS threads, each N sets of 99 CTC
 *                                     alarm thresholds (lines over 4 KiB in
 *                                     JSON) through the one library channel
 *   trace_writers paced N MS          N exchanges, MS milliseconds apart
 * Exits 0 when every call returned 0, 1 otherwise. The program's SIGPIPE is
 * as its parent left it: the default, which ends it. `threads` prints the
 * flags of standard error before and after, which the trace must leave. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarvish.h"

enum { batch = 99 };

static int rounds;

static void *thresholds(void *failed)
{
    uint16_t ids[batch];
    uint32_t first[batch], second[batch];
    for (int i = 0; i < batch; ++i) {
        ids[i] = (uint16_t)(0x0100 + i);
        first[i] = 0x01000000u + (uint32_t)i;
        second[i] = 0x02000000u + (uint32_t)i;
    }
    for (int n = 0; n < rounds; ++n)
        if (eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, ids, batch, first, second) != 0)
            *(int *)failed = 1;
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "threads") == 0) {
        const int count = atoi(argv[2]);
        rounds = atoi(argv[3]);
        pthread_t threads[64];
        int failed[64] = {0};
        if (count < 1 || count > 64)
            return 2;
        const int flags = fcntl(2, F_GETFL);
        for (int i = 0; i < count; ++i)
            if (pthread_create(&threads[i], NULL, thresholds, &failed[i]) != 0)
                return 2;
        int any = 0;
        for (int i = 0; i < count; ++i) {
            pthread_join(threads[i], NULL);
            any |= failed[i];
        }
        printf("stderr_flags before=%d after=%d\n", flags, fcntl(2, F_GETFL));
        return any;
    }
    if (argc == 4 && strcmp(argv[1], "paced") == 0) {
        const int count = atoi(argv[2]);
        const long ms = atol(argv[3]);
        const struct timespec pause = {ms / 1000, ms % 1000 * 1000000L};
        int any = 0;
        for (int i = 0; i < count; ++i) {
            uint16_t llid;
            any |= eponStack_CtlGetLLID(0, &llid) != 0;
            nanosleep(&pause, NULL);
        }
        return any;
    }
    fprintf(stderr, "usage: %s threads THREADS N | paced N MS\n", argv[0]);
    return 2;
}
