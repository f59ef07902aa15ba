// Reads a state file over and over, without its lock, while others change
// it: every read must be a whole state file, and registers, which the
// writers only add, never go missing. Ends after a read made once STOPFILE
// exists.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "state_schema.hpp"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: state_watch FILE STOPFILE\n");
        return 64;
    }
    std::size_t reads = 0, registers = 0;
    for (bool last = false; !last; ++reads) {
        last = ::access(argv[2], F_OK) == 0;
        std::ifstream in(argv[1], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        try {
            const sim::Onu onu = sim::fromJson(text.str());
            if (onu.registers.size() < registers) {
                std::printf("read %zu: %zu registers after %zu\n", reads, onu.registers.size(), registers);
                return 1;
            }
            registers = onu.registers.size();
        } catch (const sim::StateError &e) {
            std::printf("read %zu: %s\n", reads, e.what());
            return 1;
        }
    }
    std::printf("reads=%zu registers=%zu\n", reads, registers);
    return 0;
}
