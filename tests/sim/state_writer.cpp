// A caller's program with the simulator linked in, which a sanitized program
// needs in place of a preloaded one, on the state file that
// TARVISH_SIM_STATE names. Exit 0 when every call was accepted.
//
//   state_writer write BASE COUNT THREADS   thread t writes registers BASE + 4 * (t * COUNT + i),
//                                           each the value its address's low bits name
//   state_writer gather                     one statistics gathering
//   state_writer fetch KIND                 every counter of KIND 1..3: "NUMBER VALUE" lines
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "onu.hpp"
#include "profile.hpp"
#include "tarvish.h"

namespace {

int write(std::uint32_t base, std::uint32_t count, std::uint32_t threads)
{
    std::atomic<int> refused{0};
    std::vector<std::thread> pool;
    for (std::uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t address = base + 4 * (t * count + i);
                std::uint32_t value = 0xA5000000u | address;
                if (eponStack_CtlCfgRegister(EPON_OP_SET, address, 1, &value) != 0)
                    ++refused;
            }
        });
    for (auto &th : pool)
        th.join();
    std::printf("refused=%d\n", refused.load());
    return refused.load() == 0 ? 0 : 1;
}

// The entries as the simulator's own profile lays them out.
int fetch(std::uint8_t kind)
{
    int (*const get[])(void *, std::uint8_t) = {eponStack_CtlPonStatsGet, eponStack_CtlLinkStatsGet,
                                                eponStack_CtlLifStatsGet};
    const profile::Stats *s = kind >= 1 && kind <= 3 ? sim::builtinProfile().statsKind(kind) : nullptr;
    if (!s)
        return 64;
    std::vector<std::uint8_t> entries(s->counterCount * s->entrySize);
    if (get[kind - 1](entries.data(), s->counterCount) != 0)
        return 1;
    for (std::size_t i = 0; i < s->counterCount; ++i) {
        std::uint32_t number = 0;
        std::uint64_t value = 0;
        s->decode(entries.data() + i * s->entrySize, i, number, value);
        std::printf("%" PRIu32 " %" PRIu64 "\n", number, value);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const auto number = [&](int i) { return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 0)); };
    if (argc == 5 && std::strcmp(argv[1], "write") == 0)
        return write(number(2), number(3), number(4));
    if (argc == 2 && std::strcmp(argv[1], "gather") == 0)
        return eponStack_StatsGather(0) == 0 ? 0 : 1;
    if (argc == 3 && std::strcmp(argv[1], "fetch") == 0)
        return fetch(static_cast<std::uint8_t>(number(2)));
    std::fprintf(stderr, "usage: state_writer write BASE COUNT THREADS | gather | fetch KIND\n");
    return 64;
}
