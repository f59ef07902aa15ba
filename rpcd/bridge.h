/* The table of operations as the rpcd plugin reads it: plain C, so that the
 * plugin includes rpcd's and libubus's C headers as they are. */
#ifndef TARVISH_RPCD_BRIDGE_H
#define TARVISH_RPCD_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What an argument is on the bus, for its policy. */
enum tarvish_bus_type {
    TARVISH_BUS_NUMBER, /* an integer (or its text) */
    TARVISH_BUS_TEXT,   /* a name, or bytes as aa:bb:cc */
    TARVISH_BUS_SWITCH, /* a boolean: true for on */
    TARVISH_BUS_LIST,   /* an array of values */
};

struct tarvish_bus_arg {
    const char *name;
    enum tarvish_bus_type type;
    const char *const *words; /* a switch's words, false's first; else null */
};

/* One argument as the caller gave it, as text: a value, or a list's values. */
struct tarvish_bus_given {
    int given;
    const char *text;
    const char *const *items;
    uint32_t count;
};

enum { tarvish_bus_args_max = 6 };

/* The driver profile that names things, as tarvishctl chooses it; a fault goes to standard error. */
void tarvish_bus_init(void);
/* The methods: how many, and each one's name (its words joined with '_') and arguments. */
size_t tarvish_bus_methods(void);
const char *tarvish_bus_method(size_t method);
size_t tarvish_bus_args(size_t method, struct tarvish_bus_arg *to);
/* The method of that name run with `given` (one per argument): its answer, the JSON
 * document tarvishctl --json prints, into `out` (NUL-terminated; *wanted is
 * its full length). 0 done, 1 stopped by the driver's refusal, 2 bad input,
 * 3 failed or the device absent. */
int tarvish_bus_call(const char *method, const struct tarvish_bus_given *given, char *out, size_t size,
                     size_t *wanted);

#ifdef __cplusplus
}
#endif

#endif
