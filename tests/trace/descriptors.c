/* A host that takes every descriptor above 2 for itself, as daemons do when
 * they start: it closes them all (a loop of close(), then close_range as a
 * system call, which no preloaded layer sees), or puts its own file over
 * each (dup2), then opens files of its own, which get the numbers the trace
 * had, and exchanges with the device. Its files must hold what it wrote and
 * nothing else. Run by test_output.py, which checks the trace's lines.
 * Usage: trace_descriptors DEVICE DIR
 * Exits 0 when every file held its own bytes alone and every exchange
 * returned 0; prints what differed otherwise. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tarvish.h"

enum { top = 256, files = 8 };

static const char *device;

/* The device opened, asked for link 0's LLID, closed: three lines. */
static int exchange(void)
{
    const int fd = open(device, O_RDWR);
    if (fd < 0)
        return 1;
    unsigned char request[32] = {0, EPON_OP_GET, 0};
    const int rc = ioctl(fd, EPON_CMD_LLID, request);
    close(fd);
    return rc != 0 || request[0] != 0;
}

static const char ownText[] = "dup2: the host's own bytes\n";

/* Each way of taking the numbers returns a file of the host's to check, or -1. */
static int closeLoop(void)
{
    for (int fd = 3; fd < top; ++fd)
        close(fd);
    return -1;
}

static int closeRange(void)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return -1;
#endif
    return closeLoop();
}

/* Every number up to `top` but its own becomes a duplicate of its own file. */
static int duplicateOver(void)
{
    char path[] = "/tmp/trace_descriptors.XXXXXX";
    const int own = mkstemp(path);
    if (own < 0)
        return -1;
    unlink(path);
    if (write(own, ownText, strlen(ownText)) != (ssize_t)strlen(ownText))
        return -1;
    for (int fd = 3; fd < top; ++fd)
        if (fd != own)
            dup2(own, fd);
    return own;
}

static int holds(int fd, const char *text, const char *way, int i)
{
    char got[256];
    const ssize_t n = fd >= 0 ? pread(fd, got, sizeof got - 1, 0) : -1;
    if (n == (ssize_t)strlen(text) && memcmp(got, text, (size_t)n) == 0)
        return 1;
    printf("%s: file %d (descriptor %d) holds %zd bytes, not only its own\n", way, i, fd, n);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s DEVICE DIR\n", argv[0]);
        return 2;
    }
    device = argv[1];
    int failed = 0;
    struct {
        const char *name;
        int (*take)(void);
    } ways[] = {{"close", closeLoop}, {"close_range", closeRange}, {"dup2", duplicateOver}};
    for (size_t w = 0; w < sizeof ways / sizeof ways[0]; ++w) {
        failed |= exchange(); /* the trace has its file open again */
        const int own = ways[w].take();
        if (ways[w].take == duplicateOver && own < 0)
            failed = 1;
        int fds[files];
        char text[files][64];
        for (int i = 0; i < files; ++i) {
            char path[4096];
            snprintf(path, sizeof path, "%s/%s.%d", argv[2], ways[w].name, i);
            fds[i] = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
            snprintf(text[i], sizeof text[i], "%s %d: the host's own bytes\n", ways[w].name, i);
            if (fds[i] < 0 || write(fds[i], text[i], strlen(text[i])) != (ssize_t)strlen(text[i]))
                failed = 1;
        }
        failed |= exchange();
        failed |= exchange();
        for (int i = 0; i < files; ++i)
            failed |= !holds(fds[i], text[i], ways[w].name, i);
        if (own >= 0)
            failed |= !holds(own, ownText, ways[w].name, -1);
        closeLoop();
    }
    return failed;
}
