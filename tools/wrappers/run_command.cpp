#include "run_command.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iterator>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wrappers {

Split split(int argc, char **argv, int first)
{
    Split s;
    for (int i = first; i < argc; ++i) {
        if (!s.dashes && std::strcmp(argv[i], "--") == 0)
            s.dashes = true;
        else
            (s.dashes ? s.command : s.options).push_back(argv[i]);
    }
    return s;
}

namespace {

volatile sig_atomic_t child = 0;

struct sigaction callersPipe {};
bool pipeIgnored = false;

extern "C" void forward(int sig)
{
    if (child > 0)
        ::kill(child, sig);
}

// As system() does, the terminal's interrupt and quit are the program's
// alone; a termination or a hangup meant for the wrapper is passed on to it.
const struct {
    int signal;
    void (*handler)(int);
} dispositions[] = {{SIGINT, SIG_IGN}, {SIGQUIT, SIG_IGN}, {SIGTERM, forward}, {SIGHUP, forward}};

// Those in force before, restored in the child before it execs and in the
// wrapper when the program is over.
class Dispositions {
public:
    Dispositions()
    {
        for (std::size_t i = 0; i < std::size(dispositions); ++i) {
            struct sigaction action {};
            action.sa_handler = dispositions[i].handler;
            ::sigaction(dispositions[i].signal, &action, &old_[i]);
        }
    }
    void restore() const
    {
        for (std::size_t i = 0; i < std::size(dispositions); ++i)
            ::sigaction(dispositions[i].signal, &old_[i], nullptr);
    }

private:
    struct sigaction old_[std::size(dispositions)] {};
};

} // namespace

void ignoreBrokenPipe()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    pipeIgnored = ::sigaction(SIGPIPE, &ignore, &callersPipe) == 0;
}

int run(const std::vector<std::string> &command, const std::string &tool)
{
    std::vector<char *> argv;
    for (const std::string &arg : command)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    const Dispositions saved;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        saved.restore();
        if (pipeIgnored)
            ::sigaction(SIGPIPE, &callersPipe, nullptr);
        ::execvp(argv[0], argv.data());
        const int error = errno;
        std::fprintf(stderr, "%s: %s: %s\n", tool.c_str(), command[0].c_str(), std::strerror(error));
        ::_exit(error == ENOENT || error == ENOTDIR ? 127 : 126);
    }
    if (pid < 0) {
        const int error = errno;
        saved.restore();
        errno = error;
        return -1;
    }
    child = pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child = 0;
    saved.restore();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int unrunnable(const std::string &name)
{
    // As execvp(): a name with a slash is the file itself; otherwise the
    // first PATH entry that holds it, a file found but not executable
    // remembered (EACCES) while the search goes on.
    const auto judge = [](const std::string &path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return 127;
        if (!S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
            return 126;
        }
        return ::access(path.c_str(), X_OK) == 0 ? 0 : 126;
    };
    if (name.empty()) {
        errno = ENOENT;
        return 127;
    }
    if (name.find('/') != std::string::npos)
        return judge(name);
    std::string path;
    if (const char *p = std::getenv("PATH"))
        path = p;
    else
        path = "/bin:/usr/bin";
    int verdict = 127;
    for (std::size_t from = 0;;) {
        const std::size_t colon = path.find(':', from);
        const std::string dir = path.substr(from, colon == std::string::npos ? colon : colon - from);
        const int v = judge((dir.empty() ? "." : dir) + "/" + name);
        if (v == 0)
            return 0;
        if (v == 126)
            verdict = 126;
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    errno = verdict == 127 ? ENOENT : EACCES;
    return verdict;
}

} // namespace wrappers
