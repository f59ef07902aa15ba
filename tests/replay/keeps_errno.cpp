// The recording's reader keeps errno: the replay's
// driver reads the recording inside a host's first open of the device, and
// a call that succeeds leaves errno as it was. Args: a recording, a profile.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "profile.hpp"
#include "recording.hpp"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int failures = 0;
    const auto expect = [&](const char *what) {
        if (errno != EAGAIN) {
            std::printf("FAIL: %s: errno %d (%s), not EAGAIN\n", what, errno, std::strerror(errno));
            ++failures;
        }
    };
    static profile::Profile p;
    if (profile::Error e; !profile::load(argv[2], p, e)) {
        std::printf("FAIL: %s: %s\n", argv[2], e.c_str());
        return 1;
    }
    errno = EAGAIN;
    const replay::Recording rec = replay::load(argv[1], &p);
    expect("a recording read");
    if (rec.events.empty()) {
        std::printf("FAIL: no events in %s\n", argv[1]);
        ++failures;
    }
    for (const char *refused : {"/nonexistent/recording", "/dev/null"}) {
        errno = EAGAIN;
        try {
            (void)replay::load(refused, &p);
            std::printf("FAIL: %s read\n", refused);
            ++failures;
        } catch (const replay::Refused &) {
        }
        expect(refused);
    }
    if (!failures)
        std::printf("passed\n");
    return failures ? 1 : 0;
}
