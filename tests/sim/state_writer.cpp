// A caller's program with the simulator linked in, which a sanitized program
// needs in place of a preloaded one: THREADS threads each write COUNT
// registers of their own through the public API, on the state file that
// TARVISH_SIM_STATE names. Exit 0 when every write was accepted.
//
//   state_writer BASE COUNT THREADS    thread t writes BASE + 4 * (t * COUNT + i)
//                                      the value that address's low bits name
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tarvish.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: state_writer BASE COUNT THREADS\n");
        return 64;
    }
    const auto base = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const auto count = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const auto threads = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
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
