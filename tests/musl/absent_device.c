/* Every operation of the public header on a host without the device, run
 * with libtarvish-trace.so preloaded (TARVISH_TRACE_FILE names its file,
 * TARVISH_TRACE_FORMAT its format). An operation that passes its argument
 * tests opens the device, which fails: it prints the open's error line and
 * the failed ioctl's, returns the ioctl's -1 and leaves the caller's memory
 * alone, and the trace writes one line of the failed open. One refused by
 * its argument tests returns -22 having printed and opened nothing.
 * Standard output is captured in OUTPUT to check the error lines.
 * Usage: absent_device OUTPUT (exit 77: the device exists here). */
#define _DEFAULT_SOURCE /* timegm */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tarvish.h"

/* Standard output is redirected to a file, the library is called without its device, and what came
   back is compared with what was promised: the return code, the caller's memory, the text printed
   and the text traced. Two Tail cursors, one on the output file and one on the trace, hand each
   check just what was added since the previous look. A check must therefore drain both, or its
   leftovers are blamed on the next one. Mismatches are counted in failures rather than ending the
   run, and main turns that count into the exit status. */
static const char device[] = "/dev/epon_stack_shell";
static int failures;

/* Reports go to stderr because main points standard output at the captured file, where they would
   be taken for the library's own text. The function returns after counting, so one run can show
   several mismatches. */
static void fail(const char *row, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", row);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    ++failures;
}

/* The caller's memory: every pointer an operation gets points into these,
 * all 0xa5 before each call, and the same after it. */
static uint8_t b8[128];
static uint16_t b16[16];
static uint32_t b32[16];
/* These two arrays are const, so fill and untouched leave them out. 257 is 0x0101 and 514 is
   0x0202, so each id reads the same in either byte order. */
static const uint16_t alarmIds[2] = {257, 514};
static const uint8_t statIds[2] = {1, 2};

static void fill(void)
{
    memset(b8, 0xa5, sizeof b8);
    memset(b16, 0xa5, sizeof b16);
    memset(b32, 0xa5, sizeof b32);
}

static int untouched(void)
{
    /* The two arrays run in parallel, one size in bytes for each area. Reading the wider arrays as
       bytes lets one loop test them all, and a write of even one byte that differs from 0xa5 is
       found. */
    const uint8_t *areas[] = {b8, (const uint8_t *)b16, (const uint8_t *)b32};
    const size_t sizes[] = {sizeof b8, sizeof b16, sizeof b32};
    for (size_t a = 0; a < 3; ++a)
        for (size_t i = 0; i < sizes[a]; ++i)
            if (areas[a][i] != 0xa5)
                return 0;
    return 1;
}

/* One call each, so that a row names it. */
#define CALL(name, expr) \
    static int name(void) { return expr; }
/* Each wrapper takes no arguments and returns int, so operations with quite different signatures
   fit the single function pointer type in rows. Arguments are evaluated when the row is called,
   after fill has set the buffers. */
CALL(init, EponStatckCtlInit())
CALL(setPid, eponStack_CtlSetPid(42))
CALL(pers, eponStack_CtlCfgPers(EPON_OP_GET, b8))
CALL(persField, eponStack_CtlSetPersField(0, b8))
CALL(loadPers, eponStack_CtlLoadPers(1))
CALL(debug, eponStack_CtlCfgDebug(EPON_OP_GET, b8))
CALL(report, eponStack_CtlCfgReport(EPON_OP_GET, b8))
CALL(linkNum, eponStack_CfgLinkNum(EPON_OP_SET, b8))
CALL(fec, eponStack_CtlCfgFec(EPON_OP_GET, b8))
CALL(protect, eponStack_CtlCfgProtectSwitch(EPON_OP_GET, b16))
CALL(holdover, eponStack_CtlCfgHoldover(EPON_OP_GET, b16, b8))
CALL(losCheck, eponStack_CtlCfgLosCheckTime(EPON_OP_GET, b8 + 1))
CALL(ponState, eponStack_CfgL2PonState(EPON_OP_GET, b8))
CALL(registers, eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 2, b32))
CALL(llid, eponStack_CtlGetLLID(0, b16))
CALL(mpcp, eponStack_CtlGetLinkMpcpStatus(0, b8))
CALL(ponStats, eponStack_CtlPonStatsGet(b8, 2))
CALL(linkStats, eponStack_CtlLinkStatsGet(b8, 2))
CALL(lifStats, eponStack_CtlLifStatsGet(b8, 2))
CALL(dumpStats, eponStack_DumpStats(1))
CALL(gather, eponStack_StatsGather(1))
CALL(alarmState, eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, alarmIds, 2, b8))
CALL(alarmThreshold, eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, alarmIds, 2, b32, b32 + 2))
CALL(statsPeriod, eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, b8, b32))
CALL(ctcStats, eponStack_CtlGetCtcStats(1, statIds, 2, b32))
CALL(clearCtc, eponStack_CtlClearCtcStats())
CALL(linkQueue, eponStack_CtlCfgLinkQueue(EPON_OP_GET, 0, b8, b8 + 64))
CALL(burstCap, eponStack_CtCfgBurstCap(EPON_OP_GET, 1, b16, b8))
CALL(shaper, eponStack_CtlCfgShaper(EPON_OP_GET, b32, b32 + 1, b16, b8))
CALL(delShaper, eponStack_CtlDelShaper(3))
CALL(txPower, eponStack_CtlSetTxPower(1, 100))
CALL(laser, eponStack_CtlSetLaserEnable(1, 1))
CALL(silence, eponStack_CtlSetSilence(1, 0))
CALL(keyInuse, eponStack_CtlGetKeyInuse(1, b8))
CALL(keyMode, eponStack_CtlSetKeyMode(1, 2, 3))
CALL(keyData, eponStack_CtlSetKeyData(1, 2, 3, b8, 5))
/* Refused by the argument tests. */
CALL(persNull, eponStack_CtlCfgPers(EPON_OP_SET, NULL))
CALL(persFieldNull, eponStack_CtlSetPersField(0, NULL))
CALL(persFieldIndex, eponStack_CtlSetPersField(TARVISH_PERS_FIELD_COUNT, b8))
CALL(debugNull, eponStack_CtlCfgDebug(EPON_OP_GET, NULL))
CALL(reportNull, eponStack_CtlCfgReport(EPON_OP_GET, NULL))
CALL(linkNumNull, eponStack_CfgLinkNum(EPON_OP_GET, NULL))
CALL(fecNull, eponStack_CtlCfgFec(EPON_OP_GET, NULL))
CALL(protectNull, eponStack_CtlCfgProtectSwitch(EPON_OP_GET, NULL))
CALL(holdover16Null, eponStack_CtlCfgHoldover(EPON_OP_SET, NULL, b8))
CALL(holdover8Null, eponStack_CtlCfgHoldover(EPON_OP_SET, b16, NULL))
CALL(losCheckNull, eponStack_CtlCfgLosCheckTime(EPON_OP_GET, NULL))
CALL(ponStateNull, eponStack_CfgL2PonState(EPON_OP_GET, NULL))
CALL(registersNone, eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 0, NULL))
CALL(registersSingleNull, eponStack_CtlCfgRegister(EPON_OP_SET, 0x1000, 1, NULL))
CALL(llidNull, eponStack_CtlGetLLID(0, NULL))
CALL(mpcpNull, eponStack_CtlGetLinkMpcpStatus(0, NULL))
CALL(ponStatsNull, eponStack_CtlPonStatsGet(NULL, 2))
CALL(linkStatsNull, eponStack_CtlLinkStatsGet(NULL, 2))
CALL(lifStatsNull, eponStack_CtlLifStatsGet(NULL, 2))
CALL(alarmStateNull, eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, alarmIds, 2, NULL))
CALL(alarmStateCount, eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, alarmIds, TARVISH_BATCH_MAX + 1, b8))
CALL(alarmThresholdNull, eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, NULL, 2, b32, b32 + 2))
CALL(alarmThresholdCount, eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, alarmIds, 255, b32, b32 + 2))
CALL(statsPeriodNull, eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, NULL, b32))
CALL(ctcStatsNull, eponStack_CtlGetCtcStats(1, statIds, 2, NULL))
CALL(ctcStatsCount, eponStack_CtlGetCtcStats(1, statIds, TARVISH_BATCH_MAX + 1, b32))
CALL(linkQueueNull, eponStack_CtlCfgLinkQueue(EPON_OP_GET, 0, NULL, b8))
CALL(burstCapNull, eponStack_CtCfgBurstCap(EPON_OP_GET, 1, b16, NULL))
CALL(shaperNull, eponStack_CtlCfgShaper(EPON_OP_SET, b32, b32 + 1, NULL, b8))
CALL(keyInuseNull, eponStack_CtlGetKeyInuse(1, NULL))
CALL(keyDataNull, eponStack_CtlSetKeyData(1, 2, 3, NULL, 5))
#undef CALL

/* What the device's absence makes of a call that reaches the exchange; the
 * channel's own call ends at the open. */
enum Outcome { Refused, Failed, OpenFailed };

static const struct Row {
    /* For a Failed row this text is compared with the printed error line, so it must be the exact
       function name. A Refused row prints nothing, which leaves room for a description after the
       comma. */
    const char *name; /* the operation, as its error line names it */
    int (*call)(void);
    enum Outcome outcome;
} rows[] = {
    {"EponStatckCtlInit", init, OpenFailed},
    {"eponStack_CtlSetPid", setPid, Failed},
    {"eponStack_CtlCfgPers", pers, Failed},
    {"eponStack_CtlSetPersField", persField, Failed},
    {"eponStack_CtlLoadPers", loadPers, Failed},
    {"eponStack_CtlCfgDebug", debug, Failed},
    {"eponStack_CtlCfgReport", report, Failed},
    {"eponStack_CfgLinkNum", linkNum, Failed},
    {"eponStack_CtlCfgFec", fec, Failed},
    {"eponStack_CtlCfgProtectSwitch", protect, Failed},
    {"eponStack_CtlCfgHoldover", holdover, Failed},
    {"eponStack_CtlCfgLosCheckTime", losCheck, Failed},
    {"eponStack_CfgL2PonState", ponState, Failed},
    {"eponStack_CtlCfgRegister", registers, Failed},
    {"eponStack_CtlGetLLID", llid, Failed},
    {"eponStack_CtlGetLinkMpcpStatus", mpcp, Failed},
    {"eponStack_CtlPonStatsGet", ponStats, Failed},
    {"eponStack_CtlLinkStatsGet", linkStats, Failed},
    {"eponStack_CtlLifStatsGet", lifStats, Failed},
    {"eponStack_DumpStats", dumpStats, Failed},
    {"eponStack_StatsGather", gather, Failed},
    {"eponStack_CtlCfgCtcAlarmState", alarmState, Failed},
    {"eponStack_CtlCfgCtcAlarmThreshold", alarmThreshold, Failed},
    {"eponStack_CtlCfgCtcStatsPeriod", statsPeriod, Failed},
    {"eponStack_CtlGetCtcStats", ctcStats, Failed},
    {"eponStack_CtlClearCtcStats", clearCtc, Failed},
    {"eponStack_CtlCfgLinkQueue", linkQueue, Failed},
    {"eponStack_CtCfgBurstCap", burstCap, Failed},
    {"eponStack_CtlCfgShaper", shaper, Failed},
    {"eponStack_CtlDelShaper", delShaper, Failed},
    {"eponStack_CtlSetTxPower", txPower, Failed},
    {"eponStack_CtlSetLaserEnable", laser, Failed},
    {"eponStack_CtlSetSilence", silence, Failed},
    {"eponStack_CtlGetKeyInuse", keyInuse, Failed},
    {"eponStack_CtlSetKeyMode", keyMode, Failed},
    {"eponStack_CtlSetKeyData", keyData, Failed},
    {"eponStack_CtlCfgPers, no block", persNull, Refused},
    {"eponStack_CtlSetPersField, no value", persFieldNull, Refused},
    {"eponStack_CtlSetPersField, index past the rows", persFieldIndex, Refused},
    {"eponStack_CtlCfgDebug, no value", debugNull, Refused},
    {"eponStack_CtlCfgReport, no value", reportNull, Refused},
    {"eponStack_CfgLinkNum, no value", linkNumNull, Refused},
    {"eponStack_CtlCfgFec, no value", fecNull, Refused},
    {"eponStack_CtlCfgProtectSwitch, no value", protectNull, Refused},
    {"eponStack_CtlCfgHoldover, no 16-bit value", holdover16Null, Refused},
    {"eponStack_CtlCfgHoldover, no 8-bit value", holdover8Null, Refused},
    {"eponStack_CtlCfgLosCheckTime, no value", losCheckNull, Refused},
    {"eponStack_CfgL2PonState, no value", ponStateNull, Refused},
    {"eponStack_CtlCfgRegister, no values and count 0", registersNone, Refused},
    {"eponStack_CtlCfgRegister, a single write of no value", registersSingleNull, Refused},
    {"eponStack_CtlGetLLID, no llid", llidNull, Refused},
    {"eponStack_CtlGetLinkMpcpStatus, no status", mpcpNull, Refused},
    {"eponStack_CtlPonStatsGet, no array", ponStatsNull, Refused},
    {"eponStack_CtlLinkStatsGet, no array", linkStatsNull, Refused},
    {"eponStack_CtlLifStatsGet, no array", lifStatsNull, Refused},
    {"eponStack_CtlCfgCtcAlarmState, no states", alarmStateNull, Refused},
    {"eponStack_CtlCfgCtcAlarmState, count past the batch", alarmStateCount, Refused},
    {"eponStack_CtlCfgCtcAlarmThreshold, no ids", alarmThresholdNull, Refused},
    {"eponStack_CtlCfgCtcAlarmThreshold, count past the batch", alarmThresholdCount, Refused},
    {"eponStack_CtlCfgCtcStatsPeriod, no enable", statsPeriodNull, Refused},
    {"eponStack_CtlGetCtcStats, no values", ctcStatsNull, Refused},
    {"eponStack_CtlGetCtcStats, count past the batch", ctcStatsCount, Refused},
    {"eponStack_CtlCfgLinkQueue, no queue table", linkQueueNull, Refused},
    {"eponStack_CtCfgBurstCap, no count", burstCapNull, Refused},
    {"eponStack_CtlCfgShaper, no third value", shaperNull, Refused},
    {"eponStack_CtlGetKeyInuse, no key in use", keyInuseNull, Refused},
    {"eponStack_CtlSetKeyData, no key", keyDataNull, Refused},
};

/* What a file gained since the last look, NUL-terminated. */
struct Tail {
    int fd;
    /* Offset of the first byte not yet looked at. It advances by the number of bytes read, so text
       beyond one buffer's worth stays for the next look. */
    off_t seen;
    char text[8192];
};

/* The result points into t->text and is overwritten by the next look at the same Tail, so a caller
   must finish with it first. A failed read counts as nothing gained. */
static const char *more(struct Tail *t)
{
    /* pread leaves the descriptor's own offset alone. That matters for the output file: after
       dup2, standard output shares its offset with this descriptor, and a plain read or seek here
       would move the place where the next printed text lands. One byte is kept back for the
       terminator. */
    ssize_t n = pread(t->fd, t->text, sizeof t->text - 1, t->seen);
    if (n < 0)
        n = 0;
    t->text[n] = '\0';
    t->seen += n;
    return t->text;
}

/* The next line of *text (advanced past it), or null at the end. */
static const char *nextLine(const char **text, char *line, size_t size)
{
    /* Text without a final newline is not a line: null is returned and *text stays put, so the
       caller's test for leftover text still reports it. */
    const char *end = strchr(*text, '\n');
    if (!end)
        return NULL;
    /* The newline is counted in, because callers compare lines to their very end. A line too long
       for the buffer is cut to size - 1 bytes, yet *text moves past the whole of it, so the next
       call starts at a true line start. */
    size_t n = (size_t)(end - *text) + 1;
    if (n >= size)
        n = size - 1;
    memcpy(line, *text, n);
    line[n] = '\0';
    *text = end + 1;
    return line;
}

/* The cursor moves only on a match. Chained calls thus consume a line piece by piece, and a failed
   one leaves *s where it was. */
static int startsWith(const char **s, const char *prefix)
{
    size_t n = strlen(prefix);
    if (strncmp(*s, prefix, n) != 0)
        return 0;
    *s += n;
    return 1;
}

/* Skips a run of decimal digits and demands at least one, so a number can be required without
   fixing its value. */
static int digits(const char **s)
{
    const char *start = *s;
    while (**s >= '0' && **s <= '9')
        ++*s;
    return *s > start;
}

/* The library's error line: white on black, the operation padded to ten
 * columns, its source line, the text. */
static int isErrorLine(const char *line, const char *who, const char *text)
{
    /* The source line number is accepted as any digits, so moving code about in the library does
       not break the test. Ten columns is a minimum width: a name such as EponStatckCtlInit, with
       17 characters, is printed whole and gets no padding. */
    char head[128];
    snprintf(head, sizeof head, "\033[0;37;40m[ERROR tarvish] %-10s, ", who);
    if (!startsWith(&line, head) || !digits(&line) || !startsWith(&line, ": ") || !startsWith(&line, text))
        return 0;
    /* Comparing the whole remainder means that nothing may stand between the message and the
       colour reset, or after the newline. */
    return strcmp(line, "\033[0m\n") == 0;
}

/* Set once by main before any operation runs, as the lower bound for the times in the trace. */
static time_t started;

/* The trace's line of the failed open, in text or JSON; its time within the
 * run, its process id this one's. */
static int isOpenLine(const char *line, int json)
{
    const char *s = line;
    struct tm tm = {0};
    int micro = -1, used = 0;
    if (json && !startsWith(&s, "{\"time\":\""))
        return 0;
    if (sscanf(s, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &micro, &used) != 7 || used != 27)
        return 0;
    s += used;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const time_t when = timegm(&tm);
    if (when < started - 1 || when > time(NULL) + 1)
        return 0;
    char pid[64], rest[256];
    snprintf(pid, sizeof pid, json ? "\",\"pid\":%ld," : " pid=%ld ", (long)getpid());
    if (!startsWith(&s, pid))
        return 0;
    unsigned long ns = 0;
    if (json) {
        snprintf(rest, sizeof rest,
                 "\"call\":\"open\",\"path\":\"%s\",\"flags\":\"O_RDWR\",\"ret\":-1,\"errno\":%d,\"errno_name\":\"ENOENT\"",
                 device, ENOENT);
        // Then the time the open took below: ,"duration_ns":N}
        return startsWith(&s, rest) && sscanf(s, ",\"duration_ns\":%lu}\n%n", &ns, &used) == 1 && used > 0 &&
               s[used] == 0 && s[used - 1] == '\n';
    }
    while (*s == ' ')
        ++s;
    if (!startsWith(&s, "open "))
        return 0;
    while (*s == ' ')
        ++s;
    snprintf(rest, sizeof rest, "path=%s flags=O_RDWR ret=-1 errno=ENOENT(%d) <", device, ENOENT);
    // Then the time the open took below, as strace -T shows it: <S.UUUUUU>
    if (!startsWith(&s, rest) || !isdigit((unsigned char)*s))
        return 0;
    while (isdigit((unsigned char)*s))
        ++s;
    if (*s++ != '.')
        return 0;
    for (int i = 0; i < 6; ++i)
        if (!isdigit((unsigned char)*s++))
            return 0;
    return strcmp(s, ">\n") == 0;
}

static void checkRow(const struct Row *row, struct Tail *output, struct Tail *trace, int json)
{
    /* Indexed by outcome. Refused and OpenFailed share -EINVAL, so the return code cannot tell
       them apart; the printed and traced text below does. */
    static const int expected[] = {[Refused] = -EINVAL, [Failed] = -1, [OpenFailed] = -EINVAL};
    fill();
    const int rc = row->call();
    /* Standard output is a regular file here and so fully buffered. Without the flush the error
       lines would still sit in memory when more reads the file, and would turn up in a later row. */
    fflush(stdout);
    if (rc != expected[row->outcome])
        fail(row->name, "returned %d, expected %d", rc, expected[row->outcome]);
    if (!untouched())
        fail(row->name, "wrote to the caller's memory");

    char line[512];
    const char *printed = more(output);
    /* A refusal must be silent, so a single character is already a failure. */
    if (row->outcome == Refused) {
        if (*printed)
            fail(row->name, "printed %s", printed);
    } else {
        /* The open's reason is the errno it left, after the trace wrote its
         * line: the trace hands the layer below's errno on. */
        const char *open = nextLine(&printed, line, sizeof line);
        /* Whichever operation is called, the open is reported under EponStatckCtlInit, with the
           device path before the reason. That is why the name below is fixed and not taken from
           the row. */
        char text[256];
        snprintf(text, sizeof text, "%s: %s", device, strerror(ENOENT));
        if (!open || !isErrorLine(open, "EponStatckCtlInit", text))
            fail(row->name, "printed '%s', not the open's error line", open ? open : "");
        /* After a failed open the operation still issues its ioctl on a descriptor that is not
           valid, which gives EBADF. This second line carries the operation's own name. Both lines
           are read into the same buffer, so the first must be judged before this point. */
        if (row->outcome == Failed) {
            const char *ioctl = nextLine(&printed, line, sizeof line);
            if (!ioctl || !isErrorLine(ioctl, row->name, strerror(EBADF)))
                fail(row->name, "printed '%s', not the ioctl's error line", ioctl ? ioctl : "");
        }
        /* nextLine has moved printed past the lines expected, so whatever remains was one line too
           many or an unfinished one. */
        if (*printed)
            fail(row->name, "printed more: %s", printed);
    }

    /* Nothing is flushed for the trace, so its line has to be in the file by the time the
       operation returns. */
    const char *traced = more(trace);
    if (row->outcome == Refused) {
        if (*traced)
            fail(row->name, "opened the device: %s", traced);
        return;
    }
    /* The buffer is used again, which is fine because the printed lines have been judged. Only the
       open is expected here: the failed ioctl must leave no line of its own, and the test after
       this one would report it. */
    const char *open = nextLine(&traced, line, sizeof line);
    if (!open || !isOpenLine(open, json))
        fail(row->name, "traced '%s', not the failed open", open ? open : "");
    if (*traced)
        fail(row->name, "traced more: %s", traced);
}

/* The calls that never reach the device: the log level, the dump, the
 * Pers rows. None may open it. */
static void checkLocal(struct Tail *output, struct Tail *trace)
{
    char line[512];
    const char *printed;
    /* This has to come before any set, as it checks the level the library starts with. */
    if (tarvish_getLogLevel() != 0)
        fail("tarvish_getLogLevel", "%u before any set, expected 0", tarvish_getLogLevel());
    if (tarvish_setLogLevel(2) != 0 || tarvish_getLogLevel() != 2)
        fail("tarvish_setLogLevel", "level 2 not stored");
    fflush(stdout);
    if (*more(output))
        fail("tarvish_setLogLevel", "printed for a valid level");

    /* The maximum is the first value not allowed: with levels 0 to 3 it is 4. Reading the level
       back shows that the refusal left the stored 2 in place. */
    if (tarvish_setLogLevel(TARVISH_LOG_LEVEL_MAX) != -EINVAL || tarvish_getLogLevel() != 2)
        fail("tarvish_setLogLevel", "level 4 not refused, or the level changed");
    fflush(stdout);
    printed = more(output);
    const char *refusal = nextLine(&printed, line, sizeof line);
    if (!refusal || !isErrorLine(refusal, "tarvish_setLogLevel", "Invalid Log Level: 4 (allowed values are 0 to 3)") ||
        *printed)
        fail("tarvish_setLogLevel", "printed '%s' for level 4", refusal ? refusal : printed);

    /* With level 2 stored, a level is enabled up to and including the stored one: 0 and 2 are on,
       3 is off. */
    const struct { uint32_t level; int enabled; } levels[] = {{0, 1}, {2, 1}, {3, 0}};
    for (size_t i = 0; i < sizeof levels / sizeof levels[0]; ++i)
        if (tarvish_logLevelIsEnabled(levels[i].level) != levels[i].enabled)
            fail("tarvish_logLevelIsEnabled", "level %u at level 2", levels[i].level);
    if (tarvish_logLevelIsEnabled(TARVISH_LOG_LEVEL_MAX) != 0)
        fail("tarvish_logLevelIsEnabled", "level 4 enabled at level 2");
    fflush(stdout);
    printed = more(output);
    const char *assertion = nextLine(&printed, line, sizeof line);
    /* Only the first 18 characters are compared: 10 of colour code and 8 of the opening tag with
       its blank. What the assertion says after that is left open, but it must be a single line. */
    if (!assertion || strncmp(assertion, "\033[0;37;40m[ASSERT ", 18) != 0 || *printed)
        fail("tarvish_logLevelIsEnabled", "printed '%s' for level 4, not one assertion line",
             assertion ? assertion : printed);
    /* Puts back the starting level, so the rows that follow run as they would in a fresh process. */
    tarvish_setLogLevel(0);

    /* Eighteen bytes make one full row of 16 and a short row of 2. Multiplying by 17 repeats the
       hex digit, 15 giving ff; then 16 * 17 = 272 and 17 * 17 = 289 are cut to a byte as 10 and
       21, the second row below. */
    uint8_t data[18];
    for (size_t i = 0; i < sizeof data; ++i)
        data[i] = (uint8_t)(i * 17);
    UDumpData(data, sizeof data);
    fflush(stdout);
    printed = more(output);
    /* Each row begins with its newline rather than ending with it, so an empty line follows the
       size, and one more newline closes the dump. */
    const char dump[] = "size:18\n"
                        "\n00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff "
                        "\n10 21 \n";
    if (strcmp(printed, dump) != 0)
        fail("UDumpData", "printed '%s'", printed);

    for (uint32_t i = 0; i < TARVISH_PERS_FIELD_COUNT; ++i) {
        const uint32_t id = PersMoPara[i].id;
        /* One past the field's last byte, so it may equal the block size without the field leaving
           the block. */
        const unsigned end = (unsigned)PersMoPara[i].offset + PersMoPara[i].length;
        if (id != i || !PersMoPara[i].name || PersMoPara[i].length == 0 || end > TARVISH_PERS_BLOCK_SIZE)
            fail("PersMoPara", "row %u: id %u, offset %u, length %u", i, id, (unsigned)PersMoPara[i].offset,
                 (unsigned)PersMoPara[i].length);
    }

    /* The trace is looked at once for the whole function, so a failure here cannot say which call
       opened the device. The message uses trace->text because this look has already moved the
       cursor past that text. */
    if (*more(trace))
        fail("log level, dump and Pers rows", "opened the device: %s", trace->text);
}

/* Exit status 0 means all checks held, 1 that some failed, 2 that the run could not be set up, and
   77 that there was nothing to test. */
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    /* access asks whether the path exists without opening it. It runs before the redirection, so
       the message reaches the real standard output. */
    if (access(device, F_OK) == 0) {
        printf("%s exists here: nothing to check\n", device);
        return 77;
    }
    const char *path = getenv("TARVISH_TRACE_FILE");
    const char *format = getenv("TARVISH_TRACE_FORMAT");
    if (!path || !*path) {
        fprintf(stderr, "TARVISH_TRACE_FILE is not set\n");
        return 2;
    }
    /* Any value other than json, or none, selects the text form in isOpenLine. */
    const int json = format && strcmp(format, "json") == 0;
    started = time(NULL);

    /* Truncating drops what an earlier run left, which is what makes a starting offset of 0 right
       for both files. Both are opened for reading as well as writing, since more reads through
       these descriptors. */
    struct Tail trace = {open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 0, ""};
    struct Tail output = {open(argv[1], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 0, ""};
    if (trace.fd < 0 || output.fd < 0 || dup2(output.fd, STDOUT_FILENO) < 0) {
        fprintf(stderr, "%s or %s: %s\n", path, argv[1], strerror(errno));
        return 2;
    }

    /* The local checks go first because they expect an untouched log level and an empty trace. */
    checkLocal(&output, &trace);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        checkRow(&rows[i], &output, &trace, json);
    /* Written to stderr, as standard output still goes to the captured file. */
    if (failures == 0)
        fprintf(stderr, "%zu calls as documented\n", sizeof rows / sizeof rows[0]);
    return failures ? 1 : 0;
}
