// Each wrapped call, in both forms, against the C call it wraps: the same
// exchanges reach the driver, and the driver's answer lands in the caller's
// memory the same.
#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "calls.hpp"
#include "fixture.hpp"

namespace {

using cpp::Caller;
using cpp::Row;

const Caller sentinel = test::patterned<Caller>();

// One exchange as two callers made it. Addresses of the caller's own memory
// must be equal; any other (a packing buffer, the layer's local) differs by
// nature, so only its presence and the bytes behind it count.
void expectSameExchange(const fake::Call &cpp, const fake::Call &c, bool callerMemory)
{
    EXPECT_EQ(cpp.cmd, c.cmd);
    test::Record sent = cpp.record, expected = c.record;
    fake::BufferField field{};
    if (!callerMemory && fake::bufferField(c.cmd, c.record.data(), field)) {
        std::memset(&sent[field.at], 0, 4);
        std::memset(&expected[field.at], 0, 4);
    }
    EXPECT_EQ(test::hex(sent), test::hex(expected)) << "record bytes 0..13, buffer address aside";
    EXPECT_EQ(test::hex(cpp.reserved), test::hex(c.reserved));
    if (callerMemory) {
        EXPECT_EQ(cpp.wideAddress, c.wideAddress);
        EXPECT_EQ(cpp.address, c.address);
    } else {
        EXPECT_EQ(cpp.address == nullptr, c.address == nullptr);
    }
    EXPECT_TRUE(test::sameBuffer(cpp.buffer, c.buffer)) << "the library's buffer as it arrived";
}

class RoundTrip : public test::DriverTest {
protected:
    // The C call's exchanges and the caller's memory after it.
    void runC(const Row &row)
    {
        for (const fake::Answer &a : row.answers)
            driver.then(a);
        std::memcpy(&caller, &sentinel, sizeof caller);
        ASSERT_EQ(run([&] { return row.c(caller); }), 0) << row.name;
        cCalls = std::move(driver.calls);
        driver.calls.clear();
        std::memcpy(&cMemory, &caller, sizeof caller);
    }

    template <class Call>
    void expectSameAsC(const Row &row, const char *form, Call call)
    {
        SCOPED_TRACE(std::string(row.name) + ", " + form);
        for (const fake::Answer &a : row.answers)
            driver.then(a);
        std::memcpy(&caller, &sentinel, sizeof caller);
        call();
        ASSERT_EQ(driver.calls.size(), cCalls.size());
        for (std::size_t i = 0; i < cCalls.size(); ++i)
            expectSameExchange(driver.calls[i], cCalls[i], row.callerMemory);
        EXPECT_EQ(test::hexOf(caller), test::hexOf(cMemory)) << "the caller's memory afterwards";
        driver.calls.clear();
    }

    Caller caller;
    Caller cMemory;
    std::vector<fake::Call> cCalls;
};

TEST_F(RoundTrip, EveryCallSendsAndAnswersAsTheCCallInBothForms)
{
    for (const Row &row : cpp::rows()) {
        runC(row);
        expectSameAsC(row, "error_code form", [&] {
            // A code left from an earlier failure is cleared by a success.
            std::error_code ec(9, tarvish::driver_category());
            run([&] { return row.withCode(caller, ec), 0; });
            EXPECT_FALSE(ec) << ec.message();
        });
        expectSameAsC(row, "throwing form", [&] {
            EXPECT_NO_THROW(run([&] { return row.throwing(caller), 0; }));
        });
        EXPECT_EQ(output, "");
    }
}

TEST_F(RoundTrip, EveryFamilyIsInTheTable)
{
    // Each command an operation of tarvish.h sends, reached by some wrapped call.
    std::vector<unsigned long> seen;
    for (const Row &row : cpp::rows()) {
        runC(row);
        for (const fake::Call &call : cCalls)
            seen.push_back(call.cmd);
    }
    for (unsigned long cmd = EPON_CMD_PERS; cmd <= EPON_CMD_LASER_ENABLE; ++cmd) {
        if (cmd != 24) {
            EXPECT_NE(std::find(seen.begin(), seen.end(), cmd), seen.end()) << "command " << cmd;
        }
    }
}

} // namespace
