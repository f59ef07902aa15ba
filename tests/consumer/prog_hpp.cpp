// A C++17 program built against the installed tree through tarvish.hpp:
// found with the C header's flags alone, both error forms, the round trip
// through the simulator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <tarvish.hpp>

static_assert(TARVISH_VERSION_MAJOR == 1, "built against another major version");

int main()
{
    tarvish::pers_block written{}, read{};
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<std::uint8_t>(7 * i + 3);
    try {
        tarvish::set_pers(written);
        tarvish::get_pers(read);
    } catch (const std::system_error &e) {
        std::printf("consumer: %s\n", e.what());
        return 1;
    }
    if (read != written) {
        std::printf("consumer: Pers block read back differs\n");
        return 1;
    }
    // Whatever the simulated driver answers, a link that cannot exist is no success.
    std::error_code ec;
    tarvish::get_llid(255, ec);
    if (!ec) {
        std::printf("consumer: link 255 answered\n");
        return 1;
    }
    std::printf("consumer: ok\n");
    return 0;
}
