/* A daemon for the attach tests (test_attach.py): eponStack_CtlSetPid(N) with
 * N = 1, 2, ... a millisecond apart, until standard input ends. It prints
 * "ready 1 PID" after its first exchange, "at N" (the last N sent) for each line
 * it reads, and at the end "end N NS", NS the nanoseconds its loop took. A line
 * "fork" makes a child that sends SetPid(-1) to SetPid(-10) and tells its open
 * descriptors before and after them: "child BEFORE AFTER".
 * Exits 0 when every call returned 0. */
#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tarvish.h"

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int descriptors(void)
{
    DIR *dir = opendir("/proc/self/fd");
    int n = 0;
    if (!dir)
        return -1;
    while (readdir(dir))
        ++n;
    closedir(dir);
    return n;
}

static int forked(void)
{
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int before = descriptors();
        int failed = 0;
        for (int32_t n = -1; n >= -10; --n)
            failed |= eponStack_CtlSetPid(n) != 0;
        printf("child %d %d\n", before, descriptors());
        fflush(stdout);
        _exit(failed);
    }
    int status = 1;
    return child < 0 || waitpid(child, &status, 0) != child || status != 0;
}

int main(void)
{
    const long long start = now();
    int failed = 0;
    int32_t n = 1;
    failed |= eponStack_CtlSetPid(n) != 0;
    printf("ready %d %ld\n", (int)n, (long)getpid());
    fflush(stdout);
    char text[256];
    size_t have = 0;
    for (;;) {
        struct pollfd in = {0, POLLIN, 0};
        if (poll(&in, 1, 1) > 0) {
            const ssize_t got = read(0, text + have, sizeof text - have);
            if (got <= 0)
                break;
            have += (size_t)got;
            for (char *nl; (nl = memchr(text, '\n', have)) != NULL;) {
                if (nl - text == 4 && memcmp(text, "fork", 4) == 0)
                    failed |= forked();
                else
                    printf("at %d\n", (int)n);
                fflush(stdout);
                have -= (size_t)(nl + 1 - text);
                memmove(text, nl + 1, have);
            }
            if (have == sizeof text)
                have = 0;
        }
        failed |= eponStack_CtlSetPid(++n) != 0;
    }
    printf("end %d %lld\n", (int)n, now() - start);
    return failed;
}
