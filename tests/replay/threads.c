/* Two threads exchanging at once, each its own command: their exchanges
 * interleave differently from run to run, in their own order each. The
 * channel is opened before they start: the library leaves concurrent first
 * opens unguarded, and a run with two opens is not the run recorded. */
#include <pthread.h>
#include <stdio.h>

#include "tarvish.h"

enum { rounds = 50 };

static void *llids(void *failed)
{
    for (int i = 0; i < rounds; ++i) {
        uint16_t llid;
        if (eponStack_CtlGetLLID(0, &llid) != 0 || llid != 1)
            *(int *)failed = 1;
    }
    return NULL;
}

static void *statuses(void *failed)
{
    for (int i = 0; i < rounds; ++i) {
        uint8_t status;
        if (eponStack_CtlGetLinkMpcpStatus(0, &status) != 0)
            *(int *)failed = 1;
    }
    return NULL;
}

int main(void)
{
    int failed[2] = {0, 0};
    uint8_t status;
    if (eponStack_CtlGetLinkMpcpStatus(0, &status) != 0)
        return 1;
    pthread_t a, b;
    pthread_create(&a, NULL, llids, &failed[0]);
    pthread_create(&b, NULL, statuses, &failed[1]);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    printf("%s\n", failed[0] || failed[1] ? "failed" : "ok");
    return failed[0] || failed[1];
}
