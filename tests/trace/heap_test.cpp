// The trace takes no heap per exchange: capturing, gathering with a profile
// and rendering both forms allocate nothing, while this executable's own
// allocator entry points count every call. The profile is loaded before,
// and a first line made, as the trace does both once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "exchange.hpp"
#include "profile.hpp"

namespace {

thread_local bool armed = false;
thread_local unsigned allocations = 0;

void note()
{
    if (armed)
        ++allocations;
}

} // namespace

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);

void *malloc(std::size_t n)
{
    note();
    return __libc_malloc(n);
}
void *calloc(std::size_t n, std::size_t size)
{
    note();
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t n)
{
    note();
    return __libc_realloc(p, n);
}
void *memalign(std::size_t alignment, std::size_t n)
{
    note();
    return __libc_memalign(alignment, n);
}
void *aligned_alloc(std::size_t alignment, std::size_t n)
{
    note();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, std::size_t alignment, std::size_t n)
{
    note();
    *out = __libc_memalign(alignment, n);
    return *out ? 0 : 12; // ENOMEM
}
}

namespace {

profile::Profile simulated;

// A record of `code` naming `buffer`, as the library lays it out on this host.
struct Request {
    unsigned code;
    std::uint8_t bytes[trace::requestSize] = {};

    Request(unsigned command, std::uint8_t op, std::initializer_list<std::pair<int, std::uint8_t>> set,
            const void *buffer = nullptr)
        : code(command)
    {
        bytes[1] = op;
        for (const auto &[at, value] : set)
            bytes[at] = value;
        if (!buffer)
            return;
        const protocol::Buffer *b = protocol::layoutOf(*protocol::command(code), bytes).buffer;
        const auto address = reinterpret_cast<std::uintptr_t>(buffer);
        const auto field = static_cast<std::uint32_t>(address);
        std::memcpy(bytes + b->addressAt, &field, sizeof field);
#if UINTPTR_MAX > 0xFFFFFFFFu
        const std::uint64_t wide = address;
        std::memcpy(bytes + offsetof(EponStackWideRequest, address), &wide, sizeof wide);
#endif
    }
};

// Every kind of line: entries in and out, statistics by the profile, key
// material withheld, a named status, a plain record; answered and failed.
TEST(Heap, NoExchangeAllocates)
{
    profile::Error error;
    ASSERT_TRUE(profile::load(TARVISH_SIM_PROFILE, simulated, error)) << error.c_str();
    std::uint8_t thresholds[20] = {1, 1, 0xe8, 3};
    std::uint8_t statistics[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0xb0};
    std::uint8_t key[16] = {};
    const Request requests[] = {
        {EPON_CMD_CTC_ALARM_THRESHOLD, EPON_OP_SET, {{2, 2}}, thresholds},
        {EPON_CMD_CTC_ALARM_THRESHOLD, EPON_OP_GET, {{2, 2}}, thresholds},
        {EPON_CMD_STATS, EPON_OP_GET, {{2, EPON_STATS_PON}, {4, 3}}, statistics},
        {EPON_CMD_KEY_DATA, EPON_OP_SET, {{2, 1}}, key},
        {EPON_CMD_MPCP_STATUS, EPON_OP_GET, {{3, 2}}},
        {EPON_CMD_FEC, EPON_OP_GET, {}},
    };
    static char out[trace::lineMax];
    // What the trace does once, at its first line, may allocate: the fork
    // handler it registers for the process id.
    trace::text(trace::opened(2, 3, 0), out);
    for (const Request &r : requests)
        for (const int ret : {0, -1}) {
            allocations = 0;
            armed = true;
            trace::Sent sent;
            trace::capture(sent, r.code, r.bytes, 3);
            const trace::Facts facts = trace::gather(sent, r.code, r.bytes, ret, 5, &simulated);
            const std::size_t text = trace::text(facts, out);
            const std::size_t json = trace::json(facts, out);
            const std::size_t open = trace::text(trace::opened(2, ret, 2), out);
            const std::size_t close = trace::json(trace::closed(3), out);
            armed = false;
            EXPECT_EQ(allocations, 0u) << "request " << r.code << " ret " << ret;
            EXPECT_GT(text * json * open * close, 0u);
        }
}

} // namespace
