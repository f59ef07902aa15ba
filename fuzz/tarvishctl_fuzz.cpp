// tarvishctl's command line under arbitrary argument vectors, run through
// tarvishctl_main() against the simulator behind the device.
//
// The input: one byte saying how many refusals and ioctl failures the
// simulator is set to make (each then a command and a value) and whether the
// tool is given the simulator's profile, and the arguments, separated by NUL
// bytes. Every exit status is 0..3; an exit of 2
// (bad input) sent nothing to the driver and said why in one line on
// standard error, and with --json in a document as well; 1 and 3 follow a
// refusal and a failure of the driver.
//
// The tool reads files and standard input (key material, hexdump): standard
// input is /dev/null, the working directory an empty one, and an argument
// naming a path, /dev/null, so that no real file is ever read; the one
// profile the tool may read is the simulator's own, written by the harness.
// --watch, which waits between its fetches, is kept out.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "device.hpp"
#include "input.hpp"
#include "settings.hpp"
#include "simulator.hpp"
#include "tarvish.h"

int tarvishctl_main(int argc, char **argv);

namespace {

using fuzz::Input;

[[noreturn]] void violation(const std::string &what)
{
    fuzz::violation("tarvishctl", what);
}

sim::Config config;
std::unique_ptr<preload::Driver> simulator;

} // namespace

namespace sim {
// The simulator's built-in profile, byte for byte (generated from sim/profile.json).
extern const unsigned char builtinProfileText[];
extern const std::size_t builtinProfileSize;
} // namespace sim

namespace {

// Beside the empty directory, not in it.
const std::string profileFile = std::string(TARVISH_FUZZ_EMPTY_DIR) + "-profile.json";

// The simulator, counting what reaches it and how it answered.
class Counting : public preload::Driver {
public:
    int opens = 0, exchanges = 0, refused = 0, failed = 0;

    int open(int flags, const preload::OpenBelow &below) override
    {
        ++opens;
        return simulator->open(flags, below);
    }

    int ioctl(int fd, unsigned long code, void *request, preload::IoctlBelow below) override
    {
        ++exchanges;
        const int ret = simulator->ioctl(fd, code, request, below);
        if (ret != 0)
            ++failed;
        else if (static_cast<const std::uint8_t *>(request)[0] != 0)
            ++refused;
        return ret;
    }
};

Counting driver;

// What the tool printed on each stream during the run.
std::string out, err;

ssize_t toOut(void *, const char *data, std::size_t size)
{
    out.append(data, size);
    return static_cast<ssize_t>(size);
}

ssize_t toErr(void *, const char *data, std::size_t size)
{
    err.append(data, size);
    return static_cast<ssize_t>(size);
}

std::FILE *capture(cookie_write_function_t *write)
{
    const cookie_io_functions_t io{nullptr, write, nullptr, nullptr};
    std::FILE *f = fopencookie(nullptr, "w", io);
    if (!f)
        violation("harness: fopencookie failed");
    return f;
}

void setUp()
{
    // Descriptor 0 and 1 on /dev/null: what the tool reads as standard input,
    // and where its JSON document goes past the captured stdout.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0)
        violation("harness: cannot put /dev/null on descriptors 0 and 1");
    if (null > 1)
        ::close(null);
    std::FILE *f = std::fopen(profileFile.c_str(), "wb");
    if (!f || std::fwrite(sim::builtinProfileText, 1, sim::builtinProfileSize, f) != sim::builtinProfileSize ||
        std::fclose(f) != 0)
        violation("harness: cannot write " + profileFile);
    ::mkdir(TARVISH_FUZZ_EMPTY_DIR, 0755);
    if (::chdir(TARVISH_FUZZ_EMPTY_DIR) != 0)
        violation("harness: cannot enter " + std::string(TARVISH_FUZZ_EMPTY_DIR));
    stdout = capture(toOut);
    stderr = capture(toErr);
    preload::device().attach(&driver);
}

// The arguments, with every path but the device's made /dev/null.
std::vector<std::string> argumentsOf(Input &in, bool &namesDevice)
{
    std::vector<std::string> args{"tarvishctl"};
    std::string word;
    namesDevice = false;
    auto take = [&] {
        // --watch (and any prefix of it getopt_long takes) sleeps between its fetches.
        if (word.rfind("--w", 0) == 0)
            word.replace(0, 3, "--x");
        if (word.find('/') != std::string::npos) {
            if (word == preload::devicePath)
                namesDevice = true;
            else
                word = "/dev/null";
        }
        args.push_back(word);
        word.clear();
    };
    while (!in.empty() && args.size() < 64) {
        const char c = static_cast<char>(in.u8());
        if (c == '\0')
            take();
        else
            word += c;
    }
    if (!word.empty())
        take();
    return args;
}

int failureFrom(Input &in)
{
    static const int common[] = {EIO, EBUSY, EAGAIN, EPERM, ENODEV, EINTR, EFAULT, ETIMEDOUT};
    return common[in.u8() % std::size(common)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (setUp(), true);
    (void)ready;
    Input in(data, size);

    config = {};
    const std::uint8_t faults = in.u8();
    for (int n = faults & 3; n > 0; --n) {
        const unsigned code = in.u8() % protocol::commandCodes;
        config.refuse[code] = static_cast<std::uint8_t>(1 + in.u8() % 255);
    }
    for (int n = faults >> 2 & 3; n > 0; --n) {
        const unsigned code = in.u8() % protocol::commandCodes;
        config.fail[code] = failureFrom(in);
    }
    simulator = sim::makeSimulator(config);
    if (faults & 0x10)
        ::setenv("TARVISH_PROFILE", profileFile.c_str(), 1);
    else
        ::unsetenv("TARVISH_PROFILE");

    bool namesDevice = false;
    std::vector<std::string> args = argumentsOf(in, namesDevice);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    tarvish_setLogLevel(0);
    std::fflush(stdout);
    std::fflush(stderr);
    out.clear();
    err.clear();
    driver.opens = driver.exchanges = driver.refused = driver.failed = 0;
    const int rc = tarvishctl_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    simulator.reset();

    std::string line;
    for (std::size_t i = 1; i < args.size(); ++i)
        line += " [" + args[i] + "]";
    if (rc < 0 || rc > 3)
        violation("exit " + std::to_string(rc) + " from" + line);
    if (rc == 2) {
        if (driver.exchanges || (driver.opens && !namesDevice))
            violation("bad input, yet the device was opened or sent to:" + line);
        // An argument with a line break in it is quoted as it is.
        const bool oneLine = line.find('\n') != std::string::npos || err.find('\n') == err.size() - 1;
        if (err.rfind("tarvishctl: ", 0) != 0 || err.empty() || err.back() != '\n' || !oneLine)
            violation("bad input not told in one line on standard error:" + line + "\n" + err);
        if (!out.empty()) {
            const auto doc = nlohmann::json::parse(out, nullptr, false);
            if (!doc.is_object() || doc.value("error", "") != "bad input")
                violation("bad input told on standard output but not as a JSON document:" + line + "\n" + out);
        }
    }
    if (rc == 1 && !driver.refused)
        violation("exit 1 with nothing refused:" + line);
    if (rc == 3 && !driver.failed)
        violation("exit 3 with nothing failed:" + line + "\n" + err);
    // Nothing kept from one input to the next, which libFuzzer would take for a leak.
    std::string().swap(out);
    std::string().swap(err);
    return 0;
}
