#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvishctl {

void source(Sink &to, const char *path)
{
    if (std::strcmp(path, "-") == 0)
        to.put("standard input");
    else
        to.shown(path);
}

bool readInput(Command &c, const char *path, const char *what, bool noTerminal, std::uint8_t *to, std::size_t room,
               std::size_t &got)
{
    const bool input = std::strcmp(path, "-") == 0;
    const int fd = input ? 0 : ::open(path, O_RDONLY | O_CLOEXEC);
    auto fault = [&](const char *how, int error) {
        Sink &m = c.bad();
        m.put(what);
        m.put(": ");
        if (how) {
            m.put(how);
            m.put(' ');
        }
        source(m, path);
        if (error) {
            m.put(": ");
            m.put(std::strerror(error));
        }
        return m;
    };
    if (fd < 0) {
        fault("cannot open", errno);
        return false;
    }
    if (noTerminal && ::isatty(fd)) {
        fault(nullptr, 0).put(" is a terminal, which would echo it; give a FILE or a pipe");
        if (!input)
            ::close(fd);
        return false;
    }
    got = 0;
    int error = 0;
    while (got < room) {
        const ssize_t n = ::read(fd, to + got, room - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (!input)
        ::close(fd);
    if (error) {
        fault("cannot read", error);
        return false;
    }
    return true;
}

} // namespace tarvishctl
