// Every wrapped call beside the C call it wraps, on one caller's memory:
// the C++ forms store what they return where the C call writes it.
#ifndef TARVISH_TESTS_CPP_CALLS_HPP
#define TARVISH_TESTS_CPP_CALLS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "fake/scripted.hpp"
#include "tarvish.hpp"
#include "view.hpp"

namespace cpp {

// A statistics entry as some driver lays it out: the layer sees its size only.
struct Entry {
    std::uint8_t bytes[12];
};

struct Caller {
    tarvish::pers_block block;
    std::array<std::uint8_t, 6> mac;
    std::array<std::uint8_t, 2> debug;
    std::array<std::uint8_t, 3> fec;
    std::array<std::uint8_t, 2> l2;
    std::array<std::uint16_t, 2> los;
    std::uint8_t report, linkNum, hold8, mpcp, keyInuse, ctcEnable, queueValue, capCount, shaperId;
    std::uint16_t protect, hold16, llid, shaperThird;
    std::uint32_t reg, ctcPeriod, shaperFirst, shaperSecond;
    std::array<std::uint32_t, tarvish::batch_max> regs;
    Entry ponStats[4];
    std::array<Entry, 4> linkStats, lifStats;
    std::array<std::uint16_t, tarvish::batch_max> alarmIds;
    std::array<std::uint8_t, tarvish::batch_max> states;
    std::array<std::uint32_t, tarvish::batch_max> first, second;
    std::uint8_t statIds[5];
    std::array<std::uint32_t, 10> counters;
    std::array<std::uint8_t, 8> queueTable;
    std::array<std::uint16_t, tarvish::burst_cap_max> caps;
    tarvish::key_material key;
};

// Record bytes [from, to) rewritten and `buffer` bytes written through the
// command's address, all distinct, so every byte copied back shows.
fake::Answer reply(std::size_t from, std::size_t to, std::size_t buffer = 0);

// The ioctl returning `ret` with errno `error`.
inline fake::Answer ioctlReturns(int ret, int error)
{
    fake::Answer a;
    a.ret = ret;
    a.error = error;
    return a;
}

// The driver's result byte, after `bytes` written into the record at `at`.
inline fake::Answer answers(std::uint8_t result, std::size_t at = 0, fake::Bytes bytes = {})
{
    fake::Answer a;
    a.result = result;
    if (!bytes.empty())
        a.record = {{at, std::move(bytes)}};
    return a;
}

struct Row {
    const char *name;                   // the C++ function, as its throwing form names itself
    std::vector<fake::Answer> answers;  // the driver's, one per exchange
    std::function<int(Caller &)> c;
    std::function<void(Caller &, std::error_code &)> withCode;
    std::function<void(Caller &)> throwing;
    bool callerMemory = false;          // the record carries the address of the caller's own memory
    bool buildsVectors = false;         // the row itself puts ranges on the heap
};

// One C++ lambda serves both forms: called with an error_code it is the
// error_code form, without one the throwing form.
template <class Cpp>
Row row(const char *name, std::vector<fake::Answer> answers, int (*c)(Caller &), Cpp cpp,
        bool callerMemory = false)
{
    return {name, std::move(answers), c, [cpp](Caller &k, std::error_code &ec) { cpp(k, ec); },
            [cpp](Caller &k) { cpp(k); }, callerMemory};
}

// The wrapped calls, every family.
const std::vector<Row> &rows();

// Calls whose arguments this layer or the library refuses: nothing is sent.
// Their ranges are the layer's or views of static memory: none on the heap.
const std::vector<Row> &refusedArguments();

} // namespace cpp

#endif
