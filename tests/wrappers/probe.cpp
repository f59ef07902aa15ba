// A caller's program, public API only: one operation per run, its result on
// standard output after whatever the library printed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarvish.h"

namespace {

// Base 0 lets the text choose its own: 0x10 is 16, 010 is 8 and 10 is 10. Text with no number in
// front gives 0 and no error, and callers narrow the result to the width they need.
unsigned long arg(char **argv, int i)
{
    return std::strtoul(argv[i], nullptr, 0);
}

int registerGet(std::uint32_t address, std::uint32_t &value)
{
    return eponStack_CtlCfgRegister(EPON_OP_GET, address, 1, &value);
}

// `count` single writes from `base`, the i-th writing first + i; stops at a failure.
int fill(std::uint32_t base, unsigned count, std::uint32_t first)
{
    // Registers lie 4 apart in address, so i = 3 from base 0x1000 writes 0x100c. The registers
    // before a failing write keep their new values.
    for (unsigned i = 0; i < count; ++i) {
        std::uint32_t v = first + i;
        if (int rc = eponStack_CtlCfgRegister(EPON_OP_SET, base + 4 * i, 1, &v))
            return rc;
    }
    return 0;
}

// Block reads of what fill() wrote; the number of registers that differ.
int check(std::uint32_t base, unsigned count, std::uint32_t first, unsigned &wrong)
{
    // Reset here so that the caller's count starts fresh. After a failed read it holds only the
    // differences in the blocks read before it.
    wrong = 0;
    for (unsigned done = 0; done < count;) {
        // The last block is cut to what is left: one register more than TARVISH_BATCH_MAX takes
        // two reads, the second of a single register. Keeping each block within the limit also
        // bounds the count that is cast to 8 bits below.
        const unsigned n = count - done < TARVISH_BATCH_MAX ? count - done : TARVISH_BATCH_MAX;
        std::vector<std::uint32_t> values(n);
        if (int rc = eponStack_CtlCfgRegister(EPON_OP_GET, base + 4 * done, static_cast<std::uint8_t>(n),
                                              values.data()))
            return rc;
        // The pattern runs on across blocks, hence done + i and not i alone. The sum wraps at 32
        // bits just as in fill(), so a FIRST near the top still compares equal. Each difference
        // adds 1.
        for (unsigned i = 0; i < n; ++i)
            wrong += values[i] != first + done + i;
        done += n;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *op = argc > 1 ? argv[1] : "";
    if (!std::strcmp(op, "reg-set") && argc == 4) {
        std::uint32_t v = static_cast<std::uint32_t>(arg(argv, 3));
        // The single-call operations exit with 0 whatever the library returned; a caller has to
        // read the printed rc. Only reg-fill and reg-check put failure in the exit status.
        std::printf("rc=%d\n", eponStack_CtlCfgRegister(EPON_OP_SET, static_cast<std::uint32_t>(arg(argv, 2)), 1, &v));
    } else if (!std::strcmp(op, "reg-get") && argc == 3) {
        std::uint32_t v = 0;
        int rc = registerGet(static_cast<std::uint32_t>(arg(argv, 2)), v);
        std::printf("rc=%d value=0x%08x\n", rc, static_cast<unsigned>(v));
    } else if (!std::strcmp(op, "reg-fill") && argc == 5) {
        int rc = fill(static_cast<std::uint32_t>(arg(argv, 2)), static_cast<unsigned>(arg(argv, 3)),
                      static_cast<std::uint32_t>(arg(argv, 4)));
        std::printf("rc=%d\n", rc);
        return rc != 0;
    } else if (!std::strcmp(op, "reg-check") && argc == 5) {
        unsigned wrong = 0;
        int rc = check(static_cast<std::uint32_t>(arg(argv, 2)), static_cast<unsigned>(arg(argv, 3)),
                       static_cast<std::uint32_t>(arg(argv, 4)), wrong);
        std::printf("rc=%d wrong=%u\n", rc, wrong);
        // A mismatch fails the run even when every read succeeded.
        return rc != 0 || wrong != 0;
    } else if (!std::strcmp(op, "llid") && argc == 3) {
        std::uint16_t llid = 0;
        int rc = eponStack_CtlGetLLID(static_cast<std::uint8_t>(arg(argv, 2)), &llid);
        std::printf("rc=%d llid=0x%04x\n", rc, llid);
    } else if (!std::strcmp(op, "fec") && argc == 3) {
        // The link goes in through the first byte of the same array the call takes for its answer;
        // only the return code is printed.
        std::uint8_t fec[3] = {static_cast<std::uint8_t>(arg(argv, 2)), 0, 0};
        std::printf("rc=%d\n", eponStack_CtlCfgFec(EPON_OP_GET, fec));
    } else {
        std::fprintf(stderr, "usage: probe reg-set ADDR VALUE | reg-get ADDR | reg-fill BASE N FIRST |"
                             " reg-check BASE N FIRST | llid LINK | fec LINK\n");
        // Also reached by a known operation with the wrong number of arguments, since each branch
        // tests both. 64 stays distinct from the 1 of a failed fill or check.
        return 64;
    }
    return 0;
}
