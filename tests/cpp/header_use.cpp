// Every function of tarvish.hpp with each kind of range, as a C++17 or C++20
// user compiles it, with or without exceptions. Compiled only: see
// compile_check.sh. With TARVISH_MUST_FAIL set to a case below, the unit must
// not compile, for the reason that case names.
#include "tarvish.hpp"

#include <array>
#include <cstdint>
#include <system_error>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

namespace {

// A type the library header knows nothing about, so the statistics calls must accept a caller's
// own entry type.
struct Entry {
    std::uint8_t bytes[12];
};

// This half must also compile with exceptions turned off, so it uses no try, throw or throwing
// form. Many gets are nested in the matching set, which proves that the returned type is one the
// set accepts.
void withCode(std::error_code &ec)
{
    tarvish::set_log_level(tarvish::log_level(), ec);
    // The cast discards the result openly, so the unit stays quiet even where a function's result
    // must not be ignored.
    static_cast<void>(tarvish::log_level_enabled(0));
    tarvish::dump("", 0);
    tarvish::open_channel(ec);
    tarvish::set_pid(1, ec);

    tarvish::pers_block block{};
    tarvish::get_pers(block, ec);
    tarvish::set_pers(block, ec);
    const std::uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    tarvish::set_pers_field(11, mac, ec);
    // A temporary vector: ranges that are just read must accept rvalues as well as named arrays.
    tarvish::set_pers_field(0, std::vector<std::uint8_t>{1}, ec);
    tarvish::load_pers(0, ec);

    // The braced list has to convert to the parameter's type without deduction. Both calls share
    // `ec` and the get runs first, so code that needs to know whether the get failed must test
    // `ec` between the two.
    tarvish::set_debug(tarvish::get_debug({1, 0}, ec), ec);
    tarvish::set_report(tarvish::get_report(ec), ec);
    tarvish::set_link_num(tarvish::get_link_num(ec), ec);
    tarvish::set_fec(tarvish::get_fec(0, ec), ec);
    tarvish::set_protect_switch(tarvish::get_protect_switch(ec), ec);
    // Named rather than nested because the set takes the two fields as separate arguments.
    const tarvish::holdover h = tarvish::get_holdover(ec);
    tarvish::set_holdover(h.value16, h.value8, ec);
    tarvish::set_los_check_time(tarvish::get_los_check_time(ec), ec);
    tarvish::set_l2_pon_state(tarvish::get_l2_pon_state(ec), ec);

    tarvish::set_register(0x1000, tarvish::get_register(0x1000, ec), ec);
    // The largest batch, 99 entries, has its length in the type and must pass the compile-time
    // bound.
    std::array<std::uint32_t, tarvish::batch_max> registers{};
    // A vector's length is unknown to the compiler, so no static assertion can judge it and the
    // check is left to run time.
    std::vector<std::uint32_t> some(3);
    tarvish::get_registers(0x1000, registers, ec);
    tarvish::set_registers(0x1000, some, ec);

    static_cast<void>(tarvish::get_llid(0, ec));
    static_cast<void>(tarvish::get_link_mpcp_status(0, ec));

    // A C array and a vector of the same entry type go through the statistics calls, including
    // get_stats, where the kind is an argument.
    Entry entries[4];
    std::vector<Entry> more(2);
    tarvish::get_pon_stats(entries, ec);
    tarvish::get_link_stats(more, ec);
    tarvish::get_lif_stats(entries, ec);
    tarvish::get_stats(tarvish::stats_kind::lif, more, ec);
    tarvish::dump_stats(0, ec);
    tarvish::gather_stats(0, ec);

    const std::uint16_t ids[2] = {1, 2};
    // Not const, since the set reads this array and the get then writes to it.
    std::uint8_t states[2] = {0, 1};
    std::vector<std::uint32_t> first(2), second(2);
    tarvish::set_ctc_alarm_states(ids, states, ec);
    tarvish::get_ctc_alarm_states(ids, states, ec);
    tarvish::set_ctc_alarm_thresholds(ids, first, second, ec);
    tarvish::get_ctc_alarm_thresholds(ids, first, second, ec);

    const tarvish::ctc_stats_period period = tarvish::get_ctc_stats_period(ec);
    tarvish::set_ctc_stats_period(period.enable, period.period, ec);
    const std::array<std::uint8_t, 2> statIds{1, 2};
    // Two words per id: 2 ids need 4 counters.
    std::array<std::uint32_t, 4> counters{};
    tarvish::get_ctc_stats(0, statIds, counters, ec);
    tarvish::clear_ctc_stats(ec);

    std::uint8_t table[8] = {};
    // All arguments are evaluated before the set is entered, so whatever the get stores in `table`
    // is there when the set reads it.
    tarvish::set_link_queue(0, table, tarvish::get_link_queue(0, table, ec), ec);
    tarvish::set_burst_caps(0, tarvish::get_burst_caps(0, ec), ec);
    // Compiles although empty. The compile-time message for burst capacities names just an upper
    // bound of 8, while a batch needs at least 1 entry.
    tarvish::set_burst_caps(0, std::vector<std::uint16_t>(), ec);

    // The id returned by the add goes straight to the get; the braced list must convert to the
    // shaper type.
    const tarvish::shaper s = tarvish::get_shaper(tarvish::add_shaper({1, 2, 3}, ec), ec);
    tarvish::delete_shaper(static_cast<std::uint8_t>(s.third), ec);

    tarvish::set_tx_power(0, 1, ec);
    tarvish::set_laser_enable(0, 1, ec);
    tarvish::set_silence(0, 0, ec);

    const tarvish::key_material key{};
    tarvish::set_key_data(0, 1, 2, key, 3, ec);
    tarvish::set_key_mode(0, 1, tarvish::get_key_inuse(0, ec), ec);

#if __cplusplus >= 202002L
    std::span<std::uint32_t> view(registers);
    // A temporary span is still a writable range, because its elements live in `registers`. Output
    // parameters must therefore accept such rvalues.
    tarvish::get_registers(0x1000, view.first(4), ec);
    // Mixes a fixed extent of 2 with a dynamic one, so the equal-length rule can't be settled from
    // the types alone.
    tarvish::get_ctc_alarm_states(std::span<const std::uint16_t, 2>(ids), std::span<std::uint8_t>(states), ec);
#endif
}

#if defined(__cpp_exceptions)
// Repeats the calls without an error_code, and often with another container than withCode() uses,
// so the two functions together cover more range kinds.
void throwing()
{
    tarvish::set_log_level(0);
    tarvish::open_channel();
    tarvish::set_pid(1);

    tarvish::pers_block block{};
    tarvish::get_pers(block);
    tarvish::set_pers(block);
    tarvish::set_pers_field(12, std::array<std::uint8_t, 1>{1});
    tarvish::load_pers(0);

    tarvish::set_debug(tarvish::get_debug({1, 0}));
    tarvish::set_report(tarvish::get_report());
    tarvish::set_link_num(tarvish::get_link_num());
    tarvish::set_fec(tarvish::get_fec(0));
    tarvish::set_protect_switch(tarvish::get_protect_switch());
    const tarvish::holdover h = tarvish::get_holdover();
    tarvish::set_holdover(h.value16, h.value8);
    tarvish::set_los_check_time(tarvish::get_los_check_time());
    tarvish::set_l2_pon_state(tarvish::get_l2_pon_state());

    tarvish::set_register(0x1000, tarvish::get_register(0x1000));
    std::uint32_t registers[5] = {};
    tarvish::get_registers(0x1000, registers);
    tarvish::set_registers(0x1000, registers);

    static_cast<void>(tarvish::get_llid(0));
    static_cast<void>(tarvish::get_link_mpcp_status(0));

    // Three entries where withCode() passes four and two: the batch length is the caller's choice
    // within 1 to 99.
    std::array<Entry, 3> entries{};
    tarvish::get_pon_stats(entries);
    tarvish::get_link_stats(entries);
    tarvish::get_lif_stats(entries);
    tarvish::get_stats(tarvish::stats_kind::pon, entries);
    tarvish::dump_stats(0);
    tarvish::gather_stats(0);

    // A const vector for the ids beside fixed arrays for the thresholds: each range may be of a
    // different container kind, provided the lengths agree.
    const std::vector<std::uint16_t> ids{1, 2, 3};
    std::vector<std::uint8_t> states(3);
    std::array<std::uint32_t, 3> first{}, second{};
    tarvish::set_ctc_alarm_states(ids, states);
    tarvish::get_ctc_alarm_states(ids, states);
    tarvish::set_ctc_alarm_thresholds(ids, first, second);
    tarvish::get_ctc_alarm_thresholds(ids, first, second);

    const tarvish::ctc_stats_period period = tarvish::get_ctc_stats_period();
    tarvish::set_ctc_stats_period(period.enable, period.period);
    const std::uint8_t statIds[1] = {1};
    std::uint32_t counters[2] = {};
    tarvish::get_ctc_stats(0, statIds, counters);
    tarvish::clear_ctc_stats();

    std::array<std::uint8_t, 8> table{};
    tarvish::set_link_queue(0, table.data(), tarvish::get_link_queue(0, table.data()));
    // Exactly 8 capacities, the most that is allowed; case 6 below tries 9.
    const std::uint16_t caps[8] = {};
    tarvish::set_burst_caps(0, caps);
    static_cast<void>(tarvish::get_burst_caps(0));

    // Chains all three calls: the shaper read back is accepted by the add, and the returned id by
    // the delete.
    tarvish::delete_shaper(tarvish::add_shaper(tarvish::get_shaper(1)));

    tarvish::set_tx_power(0, 1);
    tarvish::set_laser_enable(0, 1);
    tarvish::set_silence(0, 0);

    // The key is a temporary here and a named const object in withCode(), so the parameter has to
    // take both.
    tarvish::set_key_data(0, 1, 2, tarvish::key_material{}, 3);
    tarvish::set_key_mode(0, 1, tarvish::get_key_inuse(0));

    try {
        tarvish::clear_ctc_stats();
    } catch (const tarvish::driver_refused &e) {
        // Called through a const reference, so result() must be a const member.
        static_cast<void>(e.result());
    }
}
#endif

#if defined(TARVISH_MUST_FAIL)
// Each case fails with the static assertion (or missing declaration) its name says.
void mustFail(std::error_code &ec)
{
#if TARVISH_MUST_FAIL == 1 // "a batch holds 1 to 99 entries"
    // One past the limit of 99. Both arrays have the same length, so the equal-length rule is kept
    // and the bound alone is broken.
    std::array<std::uint16_t, 100> ids{};
    std::array<std::uint8_t, 100> states{};
    tarvish::set_ctc_alarm_states(ids, states, ec);
#elif TARVISH_MUST_FAIL == 2 // "a batch holds 1 to 99 entries"
    // The same bound, reached through a C array and a register call.
    std::uint32_t values[100] = {};
    tarvish::set_registers(0, values, ec);
#elif TARVISH_MUST_FAIL == 3 // "one state per alarm id"
    const std::uint16_t ids[3] = {};
    std::uint8_t states[2] = {};
    tarvish::get_ctc_alarm_states(ids, states, ec);
#elif TARVISH_MUST_FAIL == 4 // "alarm ids: a contiguous range of std::uint16_t"
    // The lengths agree and are within bounds, leaving the element type as the one thing wrong.
    const std::array<int, 2> ids{};
    std::array<std::uint8_t, 2> states{};
    tarvish::get_ctc_alarm_states(ids, states, ec);
#elif TARVISH_MUST_FAIL == 5 // "alarm states: a writable range"
    const std::array<std::uint16_t, 2> ids{};
    // The ids may be const because they are read; the states are written by the get, so a const
    // array must be rejected.
    const std::array<std::uint8_t, 2> states{};
    tarvish::get_ctc_alarm_states(ids, states, ec);
#elif TARVISH_MUST_FAIL == 6 // "at most 8 burst capacities"
    std::array<std::uint16_t, 9> caps{};
    tarvish::set_burst_caps(0, caps, ec);
#elif TARVISH_MUST_FAIL == 7 // "two counter words per statistics id"
    const std::uint8_t ids[2] = {};
    // Two ids need 4 words, so 3 falls one short.
    std::uint32_t values[3] = {};
    tarvish::get_ctc_stats(0, ids, values, ec);
#elif TARVISH_MUST_FAIL == 8 // "a batch holds 1 to 99 entries": an empty one
    // A length of 0 is visible in the type, so it is refused at compile time, unlike an empty
    // vector.
    std::array<Entry, 0> none{};
    tarvish::get_pon_stats(none, ec);
#elif TARVISH_MUST_FAIL == 9 // "set_pid": no throwing form without exceptions
    // Uses the parameter, so a build that treats warnings as errors can't fail for an unused `ec`
    // instead. This case needs exceptions off: with them on, the call below compiles, as
    // throwing() shows.
    static_cast<void>(ec);
    tarvish::set_pid(1);
#endif
}
#endif

} // namespace

// Called, so every function above is instantiated and checked.
void header_use(std::error_code &ec)
{
    // The functions above have internal linkage, and this externally visible caller keeps them
    // from being reported as unused.
    withCode(ec);
#if defined(TARVISH_MUST_FAIL)
    mustFail(ec);
#endif
#if defined(__cpp_exceptions)
    throwing();
#endif
}
