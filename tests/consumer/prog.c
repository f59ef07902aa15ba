/* A C program built against the installed library, as an integrator's is.
 * Under the simulator: a Pers block and a setting make the round trip. */
#include <stdio.h>
#include <string.h>

#include <tarvish.h>

#if TARVISH_VERSION_MAJOR != 1
#error "built against another major version"
#endif

int main(void)
{
    uint8_t written[TARVISH_PERS_BLOCK_SIZE];
    uint8_t read[TARVISH_PERS_BLOCK_SIZE];
    uint8_t report = 5;
    unsigned i;
    int rc;

    for (i = 0; i < sizeof written; ++i)
        written[i] = (uint8_t)(7 * i + 3);
    memset(read, 0, sizeof read);

    if ((rc = eponStack_CtlCfgPers(EPON_OP_SET, written)) != 0 ||
        (rc = eponStack_CtlCfgPers(EPON_OP_GET, read)) != 0) {
        printf("consumer: Pers block exchange returned %d\n", rc);
        return 1;
    }
    if (memcmp(written, read, sizeof read) != 0) {
        printf("consumer: Pers block read back differs\n");
        return 1;
    }
    if ((rc = eponStack_CtlCfgReport(EPON_OP_SET, &report)) != 0) {
        printf("consumer: report set returned %d\n", rc);
        return 1;
    }
    report = 0;
    if ((rc = eponStack_CtlCfgReport(EPON_OP_GET, &report)) != 0 || report != 5) {
        printf("consumer: report get returned %d, value %u\n", rc, report);
        return 1;
    }
    /* The exported table, reached as data. */
    if (strcmp(PersMoPara[0].name, "available") != 0) {
        printf("consumer: PersMoPara[0] is %s\n", PersMoPara[0].name);
        return 1;
    }
    printf("consumer: ok\n");
    return 0;
}
