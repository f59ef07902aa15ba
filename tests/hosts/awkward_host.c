/* A host that is awkward for a preloaded layer: `awkward_host CASE DIR`.
 * Each case exchanges through libtarvish and, where it needs the device's
 * descriptor itself, through its own open of the device, as a program that
 * also talks to the driver directly does. One line per check ("ok ..." or
 * "FAIL ..."); the exit status is the number of failures. The library's own
 * error lines go to standard output too. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tarvish.h"

static const char *devicePath = "/dev/epon_stack_shell";
static int failures;

static void check(int good, const char *what, const char *detail)
{
    if (good)
        printf("ok %s\n", what);
    else
        printf("FAIL %s: %s\n", what, detail);
    fflush(stdout);
    failures += !good;
}

/* The ioctl argument as the library makes it on this host. */
#if UINTPTR_MAX > 0xFFFFFFFFu
typedef EponStackWideRequest Request;
#define RECORD(r) ((r).param)
#else
typedef EponStackParam Request;
#define RECORD(r) (r)
#endif

/* One exchange on `fd` that needs no buffer: 0, or -1 with errno. */
static int raw(int fd, EponStackCmd cmd, uint8_t op, uint8_t at2, Request *r)
{
    memset(r, 0, sizeof *r);
    RECORD(*r).op = op;
    RECORD(*r).payload[0] = at2; /* byte 2 */
    return ioctl(fd, (unsigned long)cmd, r);
}

/* The LLID of link 0 on `fd`: the simulator's own is 1. */
static int rawLlid(int fd, unsigned *llid)
{
    Request r;
    if (raw(fd, EPON_CMD_LLID, EPON_OP_GET, 0, &r) != 0)
        return -1;
    uint16_t v;
    memcpy(&v, &RECORD(r).payload[1], sizeof v); /* bytes 3..4, host order */
    *llid = v;
    return RECORD(r).result;
}

/* --- (a) every descriptor above 2 closed, then the host's own files --- */

enum { ownFiles = 8, ownSize = 4096 };

static void ownText(int i, char *text)
{
    for (int k = 0; k < ownSize; ++k)
        text[k] = (char)('a' + (i + k) % 26);
}

static void closeLoop(void)
{
    struct rlimit rl;
    long last = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        last = (long)rl.rlim_cur;
    if (last > 65536)
        last = 65536;
    for (long fd = 3; fd < last; ++fd)
        close((int)fd);
}

static void closeRange(void)
{
    if (close_range(3, ~0u, 0) != 0)
        check(0, "close_range(3, ~0, 0)", strerror(errno));
}

static void closedAll(void (*closeAll)(void), const char *dir)
{
    char detail[640];
    uint32_t value = 0x5a5a0001u, back = 0;
    check(eponStack_CtlCfgRegister(EPON_OP_SET, 0x1100, 1, &value) == 0 &&
              eponStack_CtlCfgRegister(EPON_OP_GET, 0x1100, 1, &back) == 0 && back == value,
          "a set and a get through the library, before", "failed");

    closeAll();
    /* The freed numbers, taken by the host's own files. */
    int fds[ownFiles];
    char text[ownSize];
    for (int i = 0; i < ownFiles; ++i) {
        char path[512];
        snprintf(path, sizeof path, "%s/own.%d", dir, i);
        fds[i] = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ownText(i, text);
        if (fds[i] < 0 || write(fds[i], text, ownSize) != ownSize) {
            snprintf(detail, sizeof detail, "%s: %s", path, strerror(errno));
            check(0, "the host's own file", detail);
            return;
        }
    }

    /* The layers again, through a descriptor of the host's own. */
    const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
    check(dev >= 0, "the device opened again", strerror(errno));
    unsigned llid = 0;
    int rc = rawLlid(dev, &llid);
    snprintf(detail, sizeof detail, "rc=%d llid=%u errno=%s", rc, llid, strerror(errno));
    check(rc == 0 && llid == 1, "an exchange on it", detail);
    Request r;
    rc = raw(dev, EPON_CMD_REPORT, EPON_OP_SET, 7, &r);
    const int setResult = RECORD(r).result;
    rc = rc || raw(dev, EPON_CMD_REPORT, EPON_OP_GET, 0, &r);
    snprintf(detail, sizeof detail, "rc=%d set=%d got=%u", rc, setResult, RECORD(r).payload[0]);
    check(rc == 0 && setResult == 0 && RECORD(r).payload[0] == 7, "a set and a get on it", detail);
    /* The library's channel was closed with the rest: its number is now a
     * file of the host's, or nothing, and the kernel answers for that. */
    rc = eponStack_CtlGetLLID(0, &(uint16_t){0});
    snprintf(detail, sizeof detail, "rc=%d", rc);
    check(rc == -1, "the library's closed channel fails", detail);

    for (int i = 0; i < ownFiles; ++i) {
        char got[ownSize + 1];
        ownText(i, text);
        const off_t at = lseek(fds[i], 0, SEEK_CUR);
        const ssize_t n = pread(fds[i], got, sizeof got, 0);
        snprintf(detail, sizeof detail, "own.%d (descriptor %d): %zd bytes, offset %lld%s", i, fds[i], n,
                 (long long)at, n == ownSize && memcmp(got, text, ownSize) != 0 ? ", other bytes" : "");
        check(n == ownSize && at == ownSize && memcmp(got, text, ownSize) == 0, "the host's own file untouched",
              detail);
    }
}

/* After the host has closed everything and taken the numbers back, an
 * exchange must still wait for the state file's lock (FILE.lock, beside the
 * file the wrapper names in TARVISH_SIM_STATE) while another process holds
 * it. The other process says it is letting go before it does, so that an
 * exchange that waited always finds the word. */
static void lockAfterClose(const char *dir)
{
    char detail[256];
    uint8_t report = 0;
    check(eponStack_CtlCfgReport(EPON_OP_GET, &report) == 0, "an exchange through the library, before", "failed");
    closeRange();
    for (int i = 0; i < ownFiles; ++i) {
        char path[512];
        snprintf(path, sizeof path, "%s/own.%d", dir, i);
        if (open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) < 0)
            check(0, "the host's own file", strerror(errno));
    }
    const char *state = getenv("TARVISH_SIM_STATE");
    check(state != NULL, "TARVISH_SIM_STATE", "unset");
    if (!state)
        return;
    char lockPath[4096];
    snprintf(lockPath, sizeof lockPath, "%s.lock", state);
    int locked[2], letGo[2];
    if (pipe(locked) != 0 || pipe(letGo) != 0) {
        check(0, "pipes", strerror(errno));
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(lockPath, O_RDWR | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        if (write(locked[1], "L", 1) != 1)
            _exit(1);
        sleep(2);
        if (write(letGo[1], "R", 1) != 1)
            _exit(1);
        _exit(0); /* the lock goes with the process */
    }
    char word;
    const int holding = read(locked[0], &word, 1) == 1;
    check(holding, "another process holds FILE.lock", strerror(errno));
    const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
    Request r;
    const int rc = raw(dev, EPON_CMD_REPORT, EPON_OP_SET, 9, &r);
    struct pollfd p = {letGo[0], POLLIN, 0};
    const int waited = poll(&p, 1, 0) == 1;
    snprintf(detail, sizeof detail, "rc=%d: it finished while the other process still held the lock", rc);
    check(holding && rc == 0 && waited, "an exchange on the device waits for FILE.lock", detail);
    int status = 0;
    waitpid(pid, &status, 0);
}

/* --- (b) the device's descriptor duplicated, or replaced under its number --- */

static int dupOf(int fd) { return dup(fd); }
static int dup2Of(int fd) { return dup2(fd, 100); }
static int dup3Of(int fd) { return dup3(fd, 101, O_CLOEXEC); }
static int dupfdOf(int fd) { return fcntl(fd, F_DUPFD, 50); }
static int dupfdCloexecOf(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 60); }

static const struct {
    const char *name;
    int (*make)(int);
} duplicates[] = {
    {"dup", dupOf},         {"dup2", dup2Of}, {"dup3", dup3Of}, {"fcntl(F_DUPFD)", dupfdOf},
    {"fcntl(F_DUPFD_CLOEXEC)", dupfdCloexecOf},
};

static void duplicated(void)
{
    char what[128], detail[128];
    for (size_t i = 0; i < sizeof duplicates / sizeof *duplicates; ++i) {
        const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
        const int copy = duplicates[i].make(dev);
        unsigned llid = 0;
        int rc = rawLlid(copy, &llid);
        snprintf(what, sizeof what, "an exchange on a duplicate by %s", duplicates[i].name);
        snprintf(detail, sizeof detail, "descriptor %d of %d: rc=%d llid=%u errno=%s", copy, dev, rc, llid,
                 strerror(errno));
        check(copy >= 0 && rc == 0 && llid == 1, what, detail);
        /* The original closed, the duplicate is still the device. */
        close(dev);
        rc = rawLlid(copy, &llid);
        snprintf(what, sizeof what, "the %s duplicate after the original's close", duplicates[i].name);
        snprintf(detail, sizeof detail, "rc=%d llid=%u errno=%s", rc, llid, strerror(errno));
        check(rc == 0 && llid == 1, what, detail);
        close(copy);
    }
}

static int someFile(void) { return open("/proc/self/exe", O_RDONLY | O_CLOEXEC); }

static int byDup2(int dev)
{
    const int f = someFile();
    const int rc = dup2(f, dev);
    close(f);
    return rc < 0 ? -1 : 0;
}

static int byDup3(int dev)
{
    const int f = someFile();
    const int rc = dup3(f, dev, O_CLOEXEC);
    close(f);
    return rc < 0 ? -1 : 0;
}

static int byCloseRange(int dev) { return close_range((unsigned)dev, (unsigned)dev, 0); }
static int byCloseRangeAbove(int dev) { return close_range((unsigned)dev, ~0u, 0); }
/* Files opened until one takes the number, as a busy host's next open would. */
static int byCloseThenOpen(int dev)
{
    int taken[64], n = 0, f = -1;
    close(dev);
    while (n < 64 && (f = someFile()) >= 0 && f != dev)
        taken[n++] = f;
    while (n > 0)
        close(taken[--n]);
    return f == dev ? 0 : -1;
}
/* Marks the number close-on-exec and closes nothing: still the device. */
static int byCloseRangeCloexec(int dev) { return close_range((unsigned)dev, (unsigned)dev, CLOSE_RANGE_CLOEXEC); }

static const struct {
    const char *name;
    int (*replace)(int);
    int error; /* what the kernel answers for what is now at the number; 0: still the device */
} replacements[] = {
    {"dup2 of a file over it", byDup2, ENOTTY},
    {"dup3 of a file over it", byDup3, ENOTTY},
    {"close_range over it alone", byCloseRange, EBADF},
    {"close_range from it up", byCloseRangeAbove, EBADF},
    {"close, and a file opened at its number", byCloseThenOpen, ENOTTY},
    {"close_range with CLOSE_RANGE_CLOEXEC", byCloseRangeCloexec, 0},
};

static void replaced(void)
{
    char what[128], detail[128];
    for (size_t i = 0; i < sizeof replacements / sizeof *replacements; ++i) {
        /* The library's channel stays open throughout, below the number replaced. */
        uint16_t llid16 = 0;
        eponStack_CtlGetLLID(0, &llid16);
        const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
        unsigned llid = 0;
        const int before = rawLlid(dev, &llid);
        const int done = replacements[i].replace(dev);
        errno = 0;
        llid = 0;
        const int rc = rawLlid(dev, &llid);
        const int error = errno;
        snprintf(what, sizeof what, "an exchange after %s", replacements[i].name);
        snprintf(detail, sizeof detail, "descriptor %d: before rc=%d, replaced %d, now rc=%d errno=%s, expected %s",
                 dev, before, done, rc, strerror(error), replacements[i].error ? strerror(replacements[i].error) : "rc=0");
        /* qemu's user mode answers a request it does not know with ENOSYS before it looks at the number. */
        const int emulated = getenv("TARVISH_HOSTS_EMULATED") != NULL;
        if (replacements[i].error)
            check(before == 0 && done == 0 && rc == -1 &&
                      (error == replacements[i].error || (emulated && error == ENOSYS)),
                  what, detail);
        else
            check(before == 0 && done == 0 && rc == 0 && llid == 1, what, detail);
        close(dev);
        snprintf(what, sizeof what, "the library's channel after %s", replacements[i].name);
        llid16 = 0;
        const int lib = eponStack_CtlGetLLID(0, &llid16);
        snprintf(detail, sizeof detail, "rc=%d llid=%u", lib, llid16);
        check(lib == 0 && llid16 == 1, what, detail);
    }
}

/* --- (c) threads exchanging while children are forked, each doing one set --- */

enum { threads = 4, children = 8, childBase = 0x1200 };

static atomic_int stop;

static void *exchanging(void *arg)
{
    long bad = 0, done = 0;
    do {
        uint16_t llid = 0;
        uint8_t report = 0;
        bad += eponStack_CtlGetLLID(0, &llid) != 0 || llid != 1;
        bad += eponStack_CtlCfgReport(EPON_OP_GET, &report) != 0;
        ++done;
    } while (!atomic_load(&stop));
    (void)arg;
    return (void *)(bad ? -bad : done);
}

static void forked(void)
{
    char what[128], detail[128];
    pthread_t t[threads];
    uint16_t llid = 0;
    eponStack_CtlGetLLID(0, &llid); /* the channel open before the threads */
    for (int i = 0; i < threads; ++i)
        pthread_create(&t[i], NULL, exchanging, NULL);
    for (int i = 0; i < children; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10); /* a child stuck on a lock another thread held at the fork */
            uint32_t value = 0xc0de0000u + (uint32_t)i;
            _exit(eponStack_CtlCfgRegister(EPON_OP_SET, childBase + 4u * (uint32_t)i, 1, &value) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        snprintf(what, sizeof what, "child %d's set", i);
        if (WIFSIGNALED(status))
            snprintf(detail, sizeof detail, "ended by signal %d%s", WTERMSIG(status),
                     WTERMSIG(status) == SIGALRM ? " (stuck for 10 s; the children after it not tried)" : "");
        else
            snprintf(detail, sizeof detail, "exit status %d", WEXITSTATUS(status));
        const int good = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        check(good, what, detail);
        if (!good && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            break;
    }
    atomic_store(&stop, 1);
    for (int i = 0; i < threads; ++i) {
        void *result = NULL;
        pthread_join(t[i], &result);
        snprintf(what, sizeof what, "thread %d's exchanges", i);
        snprintf(detail, sizeof detail, "%ld failed", -(long)(intptr_t)result);
        check((intptr_t)result > 0, what, detail);
    }
    for (int i = 0; i < children; ++i) {
        uint32_t value = 0;
        const int rc = eponStack_CtlCfgRegister(EPON_OP_GET, childBase + 4u * (uint32_t)i, 1, &value);
        snprintf(what, sizeof what, "child %d's set seen by its parent", i);
        snprintf(detail, sizeof detail, "rc=%d value=0x%08x", rc, (unsigned)value);
        check(rc == 0 && value == 0xc0de0000u + (uint32_t)i, what, detail);
    }
}


/* --- (d) hostile hosts: one case each --- */

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int spit(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* How a child ended, in words. */
static void ended(int status, char *detail, size_t size)
{
    if (WIFSIGNALED(status))
        snprintf(detail, size, "ended by signal %d%s", WTERMSIG(status),
                 WTERMSIG(status) == SIGALRM ? " (stuck for 10 s)" : "");
    else
        snprintf(detail, size, "exit status %d", WEXITSTATUS(status));
}

/* The state file emptied under the simulator, before a process's
 * first exchange and after one; each exchange fails, the host lives. */
static void emptyState(void)
{
    char detail[128];
    const char *state = getenv("TARVISH_SIM_STATE");
    check(state != NULL, "TARVISH_SIM_STATE", "unset");
    if (!state)
        return;
    for (int round = 0; round < 2; ++round) {
        if (spit(state, "") != 0)
            check(0, "the state file emptied", strerror(errno));
        uint8_t report = 1;
        const int rc = eponStack_CtlCfgReport(EPON_OP_SET, &report);
        snprintf(detail, sizeof detail, "rc=%d", rc);
        check(rc == -1, round ? "a set on an emptied state file, after the file was read" : "a set on an empty state file, the process's first", detail);
        uint16_t llid = 0;
        check(eponStack_CtlGetLLID(0, &llid) == -1, "a get on an empty state file", "it answered");
        if (round == 0)
            unlink(state);
        eponStack_CtlGetLLID(0, &llid); /* the file made again, read */
    }
}

/* Threads making the process's first exchanges while it forks. */
static void *firstUse(void *arg)
{
    uint16_t llid = 0;
    for (int i = 0; i < 50; ++i)
        eponStack_CtlGetLLID(0, &llid);
    (void)arg;
    return NULL;
}

static void forkFirstUse(void)
{
    char detail[128];
    pthread_t t[threads];
    for (int i = 0; i < threads; ++i)
        pthread_create(&t[i], NULL, firstUse, NULL);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        uint16_t llid = 0;
        _exit(eponStack_CtlGetLLID(0, &llid) == 0 && llid == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ended(status, detail, sizeof detail);
    check(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "a child forked during the first exchanges", detail);
    for (int i = 0; i < threads; ++i)
        pthread_join(t[i], NULL);
}

/* Standard error a pipe nobody reads, or one that is full; the
 * layers' lines (STATS_DUMP's console, a state file's complaint, the
 * replay's line after the recording's end) neither kill nor stop the host. */
static void stderrPipes(void)
{
    char detail[128];
    const char *state = getenv("TARVISH_SIM_STATE");
    for (int full = 0; full < 2; ++full) {
        int p[2];
        if (pipe(p) != 0) {
            check(0, "a pipe", strerror(errno));
            return;
        }
        const int saved = dup(2);
        if (full) {
            fcntl(p[1], F_SETFL, O_NONBLOCK);
            char chunk[4096];
            memset(chunk, 'x', sizeof chunk);
            while (write(p[1], chunk, sizeof chunk) > 0) {
            }
            fcntl(p[1], F_SETFL, 0);
        } else {
            close(p[0]);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            dup2(p[1], 2);
            const int a = eponStack_DumpStats(0);
            if (state)
                spit(state, "{"); /* the simulator's complaint, after STATS_DUMP's console */
            uint16_t llid = 0;
            const int b = eponStack_CtlGetLLID(0, &llid);
            (void)a;
            (void)b;
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ended(status, detail, sizeof detail);
        check(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
              full ? "lines on a full pipe as standard error" : "lines on a pipe without a reader as standard error", detail);
        close(p[1]);
        if (full)
            close(p[0]);
        close(saved);
    }
}

/* A reader of the state file's lock, as another user, cannot hold
 * an exchange up; a writer that holds it past the bound fails the exchange. */
static void lockHolders(void)
{
    char detail[256];
    const char *state = getenv("TARVISH_SIM_STATE");
    check(state != NULL, "TARVISH_SIM_STATE", "unset");
    if (!state)
        return;
    uint8_t report = 0;
    check(eponStack_CtlCfgReport(EPON_OP_GET, &report) == 0, "an exchange, which makes the lock", "failed");
    char lockPath[4096];
    snprintf(lockPath, sizeof lockPath, "%s.lock", state);
    for (int writer = 0; writer < 2; ++writer) {
        if (!writer && geteuid() != 0) {
            check(1, "another user's shared lock (skipped: acting as another user needs root)", "");
            continue;
        }
        int locked[2];
        if (pipe(locked) != 0)
            return;
        const pid_t pid = fork();
        if (pid == 0) {
            close(locked[0]);
            if (!writer && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(1);
            const int fd = open(lockPath, (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            char word = 'N';
            if (fd >= 0 && flock(fd, writer ? LOCK_EX : LOCK_SH) == 0)
                word = 'L';
            if (write(locked[1], &word, 1) != 1)
                _exit(1);
            if (word == 'L')
                sleep(8);
            _exit(0);
        }
        close(locked[1]);
        char word = 0;
        if (read(locked[0], &word, 1) != 1)
            word = '?';
        close(locked[0]);
        const double start = now();
        const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
        Request r;
        const int rc = raw(dev, EPON_CMD_REPORT, EPON_OP_SET, 3, &r);
        const double took = now() - start;
        close(dev);
        snprintf(detail, sizeof detail, "the other %s %s; rc=%d after %.1f s", writer ? "writer" : "user",
                 word == 'L' ? "held the lock" : "could not take the lock", rc, took);
        if (writer)
            check(word == 'L' && rc == -1 && took >= 4.0 && took < 7.5,
                  "an exchange fails when a writer holds the lock past the bound", detail);
        else
            check(rc == 0 && took < 3.0, "another user who may only read the state file cannot hold an exchange up",
                  detail);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
}

/* The host closes every descriptor and opens the layer's own
 * file; the layer never writes through the host's descriptor. */
static void ownFileReopened(void)
{
    char detail[256];
    const char *file = getenv("TARVISH_RECORD_FILE");
    if (!file || !*file)
        file = getenv("TARVISH_TRACE_FILE");
    check(file && *file, "the layer's file named", "neither TARVISH_RECORD_FILE nor TARVISH_TRACE_FILE");
    if (!file || !*file)
        return;
    uint16_t llid = 0;
    check(eponStack_CtlGetLLID(0, &llid) == 0, "an exchange before", "failed");
    for (int readOnly = 0; readOnly < 2; ++readOnly) {
        closeRange();
        const int fd = open(file, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0) {
            check(0, "the layer's file opened by the host", strerror(errno));
            return;
        }
        const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
        unsigned v = 0;
        const int rc = rawLlid(dev, &v) | rawLlid(dev, &v);
        const off_t at = lseek(fd, 0, SEEK_CUR);
        snprintf(detail, sizeof detail, "rc=%d, the host's offset %lld", rc, (long long)at);
        check(rc == 0 && at == 0, readOnly ? "the layer's file, opened read-only by the host, left alone"
                                           : "the layer's file, opened by the host, left alone", detail);
        close(dev);
        close(fd);
    }
}

/* A forked child closes its descriptors, opens a file of its own
 * (the recording, where there is one) and exchanges; its file is still its own. */
static void childOwnFile(void)
{
    char detail[128];
    /* The library's channel: the lowest number free before it is opened. */
    const int lowest = dup(0);
    close(lowest);
    uint16_t llid = 0;
    check(eponStack_CtlGetLLID(0, &llid) == 0, "an exchange before", "failed");
    const char *file = getenv("TARVISH_RECORD_FILE");
    if (!file || !*file)
        file = "/proc/self/exe";
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        /* The system call itself, as a libc's own closefrom may make it: no
         * layer sees it. The library's channel stays; the file takes the
         * next number, which was a layer's own in the parent (the
         * recorder's, opened after the channel). */
        syscall(SYS_close_range, (unsigned)lowest + 1, ~0u, 0);
        const int own = open(file, O_RDONLY | O_CLOEXEC);
        uint16_t v = 0;
        if (own < 0 || eponStack_CtlGetLLID(0, &v) != 0)
            _exit(2);
        char c;
        if (read(own, &c, 1) != 1)
            _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ended(status, detail, sizeof detail);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a child's own file after its first exchange", detail);
}

/* A vfork() child closes descriptors (as Python's subprocess
 * does) before it ends; the parent's view of its own is unchanged. */
static void vforkClose(void)
{
    char detail[128];
    uint16_t llid = 0;
    check(eponStack_CtlGetLLID(0, &llid) == 0, "an exchange before", "failed");
    const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
    for (int way = 0; way < 2; ++way) {
        const pid_t pid = vfork();
        if (pid == 0) {
            if (way)
                close_range(3, ~0u, 0);
            else
                for (int fd = 3; fd < 256; ++fd)
                    close(fd);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        llid = 0;
        const int rc = eponStack_CtlGetLLID(0, &llid);
        unsigned v = 0;
        errno = 0;
        const int own = rawLlid(dev, &v);
        snprintf(detail, sizeof detail, "library rc=%d llid=%u, own descriptor rc=%d errno=%s", rc, llid, own,
                 strerror(errno));
        check(rc == 0 && llid == 1 && own == 0 && v == 1,
              way ? "exchanges after a vfork child's close_range" : "exchanges after a vfork child's closes", detail);
    }
    close(dev);
}

/* A call that succeeds leaves errno as it was, from the
 * process's first open and exchange on. */
static void errnoKept(void)
{
    char detail[128];
    errno = EDOM;
    uint16_t llid = 0;
    int rc = eponStack_CtlGetLLID(0, &llid);
    int after = errno;
    snprintf(detail, sizeof detail, "rc=%d errno=%s", rc, strerror(after));
    check(rc == 0 && after == EDOM, "errno after the process's first exchange", detail);
    errno = EDOM;
    const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
    after = errno;
    snprintf(detail, sizeof detail, "fd=%d errno=%s", dev, strerror(after));
    check(dev >= 0 && after == EDOM, "errno after an open of the device", detail);
    for (int i = 0; i < 3; ++i) {
        uint8_t report = (uint8_t)(4 + i);
        errno = EDOM;
        rc = eponStack_CtlCfgReport(EPON_OP_SET, &report);
        after = errno;
        snprintf(detail, sizeof detail, "rc=%d errno=%s", rc, strerror(after));
        check(rc == 0 && after == EDOM, "errno after a set", detail);
    }
    close(dev);
}

/* Preloaded directly on a state file not made yet. */
static void missingState(void)
{
    char detail[128];
    const char *state = getenv("TARVISH_SIM_STATE");
    check(state != NULL, "TARVISH_SIM_STATE", "unset");
    if (!state)
        return;
    struct stat st;
    check(stat(state, &st) != 0, "no state file before", "it exists");
    uint16_t llid = 0;
    const int rc = eponStack_CtlGetLLID(0, &llid);
    snprintf(detail, sizeof detail, "rc=%d llid=%u", rc, llid);
    check(rc == 0 && llid == 1, "the first exchange, on the defaults", detail);
    check(stat(state, &st) == 0 && S_ISREG(st.st_mode), "the state file made", strerror(errno));
}

/* The planted files' table (planted.sh): one exchange, whatever it answers. */
static void oneExchange(void)
{
    uint16_t llid = 0;
    const int rc = eponStack_CtlGetLLID(0, &llid);
    printf("ok one exchange: rc=%d\n", rc);
}

/* A recording for the replay's column: one open, nothing after it. */
static void openOnly(void)
{
    const int dev = open(devicePath, O_RDWR | O_CLOEXEC);
    check(dev >= 0, "the device opened", strerror(errno));
    close(dev);
}

int main(int argc, char **argv)
{
    const char *which = argc > 1 ? argv[1] : "";
    const char *dir = argc > 2 ? argv[2] : ".";
    if (!strcmp(which, "close-loop"))
        closedAll(closeLoop, dir);
    else if (!strcmp(which, "close-range"))
        closedAll(closeRange, dir);
    else if (!strcmp(which, "lock-after-close"))
        lockAfterClose(dir);
    else if (!strcmp(which, "duplicates"))
        duplicated();
    else if (!strcmp(which, "replaced"))
        replaced();
    else if (!strcmp(which, "threads-fork"))
        forked();
    else if (!strcmp(which, "empty-state"))
        emptyState();
    else if (!strcmp(which, "fork-first-use"))
        forkFirstUse();
    else if (!strcmp(which, "stderr-pipes"))
        stderrPipes();
    else if (!strcmp(which, "lock-holders"))
        lockHolders();
    else if (!strcmp(which, "own-file-reopened"))
        ownFileReopened();
    else if (!strcmp(which, "child-own-file"))
        childOwnFile();
    else if (!strcmp(which, "vfork-close"))
        vforkClose();
    else if (!strcmp(which, "errno-kept"))
        errnoKept();
    else if (!strcmp(which, "missing-state"))
        missingState();
    else if (!strcmp(which, "one-exchange"))
        oneExchange();
    else if (!strcmp(which, "open-only"))
        openOnly();
    else {
        fprintf(stderr, "usage: awkward_host CASE [DIR] (the cases: tests/hosts/CMakeLists.txt)\n");
        return 64;
    }
    return failures > 125 ? 125 : failures;
}
