// A C++ program built against the installed library: the header's C
// linkage, and the round trip through the simulator.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <tarvish.h>

static_assert(TARVISH_VERSION_MAJOR == 1, "built against another major version");

int main()
{
    // Zeroed so that a get which fills nothing cannot pass: the first byte written is 1.
    std::array<std::uint8_t, TARVISH_PERS_BLOCK_SIZE> written{};
    std::array<std::uint8_t, TARVISH_PERS_BLOCK_SIZE> read{};
    // The cast wraps the pattern at 256, so byte 23 is 254 and byte 24 is 9. Neighbouring bytes
    // differ, and a shifted block would not compare equal.
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<std::uint8_t>(11 * i + 1);

    if (int rc = eponStack_CtlCfgPers(EPON_OP_SET, written.data())) {
        std::printf("consumer: Pers block set returned %d\n", rc);
        return 1;
    }
    if (int rc = eponStack_CtlCfgPers(EPON_OP_GET, read.data())) {
        std::printf("consumer: Pers block get returned %d\n", rc);
        return 1;
    }
    if (read != written) {
        std::printf("consumer: Pers block read back differs\n");
        return 1;
    }
    // Reading the last entry checks that the header's field count and the library's table agree at
    // the far end.
    const PersMoParaEntry &last = PersMoPara[TARVISH_PERS_FIELD_COUNT - 1];
    if (std::strcmp(last.name, "defaultlinknum") != 0) {
        std::printf("consumer: last Pers field is %s\n", last.name);
        return 1;
    }
    std::printf("consumer: ok\n");
    return 0;
}
