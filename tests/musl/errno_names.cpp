// The trace names errno values by a table of its own, so that its lines are
// the same with any libc: here glibc's strerrorname_np is the reference, for
// every number an errno can be (1..4095), and 0 has no name.
#include <cstdio>
#include <cstring>

#include "errno_name.hpp"

int main()
{
    int differ = 0, named = 0;
    for (int e = 0; e < 4096; ++e) {
        const char *ours = trace::errnoName(e);
        const char *glibc = e ? strerrorname_np(e) : nullptr;
        named += ours != nullptr;
        if (!ours != !glibc || (ours && std::strcmp(ours, glibc) != 0)) {
            std::printf("%d: the trace says %s, glibc %s\n", e, ours ? ours : "nothing", glibc ? glibc : "nothing");
            ++differ;
        }
    }
    std::printf("%d numbers named, %d differ from glibc\n", named, differ);
    return differ != 0 || named == 0;
}
