// What the library adds to an exchange: each operation through the library
// and packed by hand in C, both against a driver that answers at once, beside
// one real ioctl system call. Before anything is timed the two packings are
// checked to send the same bytes and hand back the same answers.
//
//   tarvish_bench [Google Benchmark flags]   the timings
//   tarvish_bench --operations               name, whether a buffer travels, exchanges per
//                                            call and how many of them change the ONU, one per line
//   tarvish_bench --count=NAME/VARIANT [--iterations=N]
//                                            N calls in tarvish_bench_counted, for callgrind
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device.hpp"
#include "hand_packed.h"
#include "operations.hpp"
#include "tarvish.h"

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr std::size_t requestSize = sizeof(EponStackWideRequest);
constexpr std::size_t wideAddressAt = offsetof(EponStackWideRequest, address);
#else
constexpr std::size_t requestSize = sizeof(EponStackParam);
#endif

using bench::Call;
using bench::Caller;
using bench::fill;
using bench::Operation;
using bench::operations;

// The timed driver: accepts every record at once and writes nothing.
class Immediate : public preload::Driver {
public:
    int ioctl(int, unsigned long, void *, preload::IoctlBelow) override { return 0; }
};

struct Seen {
    int fd;
    unsigned long cmd;
    std::uint8_t request[requestSize];
    std::vector<std::uint8_t> buffer;  // the packed buffer as it arrived
};

std::uint8_t *bufferOf(const std::uint8_t *request, [[maybe_unused]] std::size_t addressAt)
{
    std::uintptr_t address;
#if UINTPTR_MAX > 0xFFFFFFFFu
    std::uint64_t whole;
    std::memcpy(&whole, request + wideAddressAt, sizeof whole);
    address = static_cast<std::uintptr_t>(whole);
#else
    std::uint32_t field;
    std::memcpy(&field, request + addressAt, sizeof field);
    address = field;
#endif
    return reinterpret_cast<std::uint8_t *>(address);
}

// Keeps every exchange as sent, then answers with bytes that differ per
// exchange, so that both packings' copy-back is compared as well.
class Recorder : public preload::Driver {
public:
    void expect(const Operation &op)
    {
        op_ = &op;
        seen.clear();
    }

    int ioctl(int fd, unsigned long cmd, void *request, preload::IoctlBelow) override
    {
        auto *bytes = static_cast<std::uint8_t *>(request);
        Seen s{fd, cmd, {}, {}};
        std::memcpy(s.request, bytes, requestSize);
        std::uint8_t *buffer = op_->packed ? bufferOf(bytes, op_->addressAt) : nullptr;
        if (buffer)
            s.buffer.assign(buffer, buffer + op_->packed);
        seen.push_back(std::move(s));

        const auto mark = static_cast<std::uint8_t>(0x40 * seen.size());
        for (std::size_t at = 2; at < sizeof(EponStackParam); ++at)
            if (!op_->addressAt || at < op_->addressAt || at >= op_->addressAt + 4)
                bytes[at] = static_cast<std::uint8_t>(mark + at);
        if (buffer)
            for (std::size_t i = 0; i < op_->packed; ++i)
                buffer[i] = static_cast<std::uint8_t>(mark ^ i);
        return 0;
    }

    std::vector<Seen> seen;

private:
    const Operation *op_ = nullptr;
};

Recorder recorder;
Immediate immediate;

[[noreturn]] void refuse(const Operation &op, const char *what, const Seen *library = nullptr,
                         const Seen *hand = nullptr)
{
    std::fprintf(stderr, "tarvish_bench: %s: hand packing differs from the library: %s\n", op.name, what);
    for (const auto &[who, s] : {std::pair{"library", library}, std::pair{"hand   ", hand}}) {
        if (!s)
            continue;
        std::fprintf(stderr, "  %s cmd %lu:", who, s->cmd);
        for (auto b : s->request)
            std::fprintf(stderr, " %02x", b);
        std::fputc('\n', stderr);
    }
    std::abort();
}

// The record bytes that must match: all but a packed buffer's address,
// which differs by nature between the two callers' frames.
bool sameRequest(const Operation &op, const Seen &a, const Seen &b)
{
    for (std::size_t at = 0; at < requestSize; ++at) {
        const bool address = op.packed && ((at >= op.addressAt && at < op.addressAt + 4)
#if UINTPTR_MAX > 0xFFFFFFFFu
                                           || (at >= wideAddressAt && at < wideAddressAt + 8)
#endif
                                          );
        if (!address && a.request[at] != b.request[at])
            return false;
    }
    return true;
}

// The masked address still has to be the buffer's: the record's field its
// low 32 bits.
bool addressConsistent(const Operation &op, const Seen &s)
{
    if (!op.packed)
        return true;
    const auto address = reinterpret_cast<std::uintptr_t>(bufferOf(s.request, op.addressAt));
    std::uint32_t field;
    std::memcpy(&field, s.request + op.addressAt, sizeof field);
    return address != 0 && field == static_cast<std::uint32_t>(address);
}

void verifyPacking()
{
    preload::device().attach(&recorder);
    for (const auto &op : operations) {
        // One caller for both, so that its own buffers travel at the same address.
        static Caller caller;
        fill(caller);
        recorder.expect(op);
        const int libraryResult = op.library(caller);
        const Caller viaLibrary = caller;
        const std::vector<Seen> library = std::move(recorder.seen);
        if (library.empty())
            refuse(op, "the library sent nothing");
        hand_useDescriptor(library.front().fd);

        fill(caller);
        recorder.expect(op);
        const int handResult = op.hand(caller);
        const std::vector<Seen> &hand = recorder.seen;

        if (hand.size() != library.size())
            refuse(op, "a different number of exchanges");
        for (std::size_t i = 0; i < hand.size(); ++i) {
            const Seen &l = library[i], &h = hand[i];
            if (l.fd != h.fd)
                refuse(op, "another descriptor", &l, &h);
            if (l.cmd != h.cmd)
                refuse(op, "another command", &l, &h);
            if (!addressConsistent(op, l) || !addressConsistent(op, h))
                refuse(op, "an address field that is not its buffer's", &l, &h);
            if (!sameRequest(op, l, h))
                refuse(op, "other record bytes", &l, &h);
            if (l.buffer != h.buffer) {
                std::size_t at = 0;
                while (l.buffer[at] == h.buffer[at])
                    ++at;
                char what[64];
                std::snprintf(what, sizeof what, "another packed buffer from byte %zu", at);
                refuse(op, what, &l, &h);
            }
        }
        if (libraryResult != handResult)
            refuse(op, "another result");
        if (!(viaLibrary == caller))
            refuse(op, "other answers in the caller's variables");
    }
    preload::device().attach(&immediate);
}

void timed(benchmark::State &state, Call call)
{
    Caller caller;
    fill(caller);
    for (auto _ : state)
        benchmark::DoNotOptimize(call(caller));
}

// The kernel's floor: one ioctl that reaches a real driver and fails there.
void systemCall(benchmark::State &state)
{
    const int fd = ::open("/dev/null", O_RDWR);
    EponStackParam rec{};
    for (auto _ : state)
        benchmark::DoNotOptimize(::syscall(SYS_ioctl, fd, EPON_CMD_PID, &rec));
    ::close(fd);
}

// Callgrind counts inside this function only: see scripts/bench.
extern "C" __attribute__((noinline)) void tarvish_bench_counted(Call call, Caller *caller, long n)
{
    for (long i = 0; i < n; ++i)
        benchmark::DoNotOptimize(call(*caller));
}

int countCalls(std::string_view which, long iterations)
{
    for (const auto &op : operations)
        for (const auto &[variant, call] : {std::pair{"library", op.library}, std::pair{"hand", op.hand}})
            if (which == std::string(op.name) + "/" + variant) {
                Caller caller;
                fill(caller);
                tarvish_bench_counted(call, &caller, iterations);
                return 0;
            }
    std::fprintf(stderr, "tarvish_bench: no operation %.*s\n", static_cast<int>(which.size()), which.data());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string_view counted;
    long iterations = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--operations") {
            for (const auto &op : operations)
                std::printf("%s\t%d\t%u\t%u\n", op.name, op.addressAt ? 1 : 0, op.exchanges, op.changes);
            return 0;
        }
        if (arg.substr(0, 8) == "--count=")
            counted = arg.substr(8);
        else if (arg.substr(0, 13) == "--iterations=")
            iterations = std::atol(argv[i] + 13);
    }

    verifyPacking();
    if (!counted.empty())
        return countCalls(counted, iterations);

    for (const auto &op : operations) {
        benchmark::RegisterBenchmark((std::string(op.name) + "/library").c_str(), timed, op.library);
        benchmark::RegisterBenchmark((std::string(op.name) + "/hand").c_str(), timed, op.hand);
    }
    benchmark::RegisterBenchmark("ioctl(/dev/null)", systemCall);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
