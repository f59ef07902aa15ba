/*
 * Builds two tables of calls that set the C++ wrapper beside the C library. A row of the first
 * table pairs a C call with the wrapper call meant to equal it, together with the driver's answers
 * for the exchanges they make; both work on a Caller passed in by reference. A row of the second
 * holds a wrapper call alone, whose arguments must be refused before a driver is reached. The
 * wrapper calls take a pack of error arguments, so one lambda serves the throwing form, with an
 * empty pack, and the error_code form. Both tables are built on first use and then shared.
 */
#include "calls.hpp"

#include <algorithm>
#include <utility>

namespace cpp {

// Makes an answer whose bytes tell where they came from. Record byte `at`, from `from` up to but
// not including `to`, becomes 0x40 + at, so byte 3 is 0x43. Buffer byte i becomes 0x80 ^ i: byte 0
// is 0x80, byte 5 is 0x85, and the pattern repeats after 256.
fake::Answer reply(std::size_t from, std::size_t to, std::size_t buffer)
{
    fake::Bytes record;
    for (std::size_t at = from; at < to; ++at)
        record.push_back(static_cast<std::uint8_t>(0x40 + at));
    fake::Bytes bytes(buffer);
    for (std::size_t i = 0; i < buffer; ++i)
        bytes[i] = static_cast<std::uint8_t>(0x80 ^ i);
    fake::Answer answer;
    // An empty range sets no record bytes, which lets a caller put in its own, as the burst
    // capacity row does.
    if (!record.empty())
        answer.record = {{from, std::move(record)}};
    answer.buffer = std::move(bytes);
    return answer;
}

namespace {

using tarvish::stats_kind;

// Marks the rows in which both calls hand the driver an address inside the Caller. Rows that go
// through a copy on either side, or send no address, leave it out.
constexpr bool callerMemory = true;
// Bytes 2 to 13 are everything behind the result and op bytes. The result byte is left alone, so
// the answer counts as success.
const auto all = reply(2, 14);

// A row lists its answers in the order of the exchanges, so its length must match the number of
// requests the call makes. Calls store what they learn in the Caller, which gives both forms the
// same place for their results.
std::vector<Row> table()
{
    std::vector<Row> r;
    // Channel
    r.push_back(row("set_pid", {all}, [](Caller &) { return eponStack_CtlSetPid(0x12345678); },
                    [](Caller &, auto &...ec) { tarvish::set_pid(0x12345678, ec...); }));

    // Pers block: the caller's block by address; a field through the library's copy.
    r.push_back(row("get_pers", {reply(6, 14, TARVISH_PERS_BLOCK_SIZE)},
                    [](Caller &c) { return eponStack_CtlCfgPers(EPON_OP_GET, c.block.data()); },
                    [](Caller &c, auto &...ec) { tarvish::get_pers(c.block, ec...); }, callerMemory));
    // The answer starts at byte 6 because the block's address lies in front of it, from byte 2.
    r.push_back(row("set_pers", {reply(6, 14)},
                    [](Caller &c) { return eponStack_CtlCfgPers(EPON_OP_SET, c.block.data()); },
                    [](Caller &c, auto &...ec) { tarvish::set_pers(c.block, ec...); }, callerMemory));
    // Two answers, for the read and for the write-back. The first must spare the address from byte
    // 2 on, since the library sends the same record again. Field 11 is the MAC, whose 6 bytes
    // `c.mac` supplies.
    r.push_back(row("set_pers_field", {reply(6, 14, TARVISH_PERS_BLOCK_SIZE), reply(6, 14)},
                    [](Caller &c) { return eponStack_CtlSetPersField(11, c.mac.data()); },
                    [](Caller &c, auto &...ec) { tarvish::set_pers_field(11, c.mac, ec...); }));
    r.push_back(row("load_pers", {all}, [](Caller &) { return eponStack_CtlLoadPers(3); },
                    [](Caller &, auto &...ec) { tarvish::load_pers(3, ec...); }));

    // Scalar settings
    r.push_back(row("set_debug", {all}, [](Caller &c) { return eponStack_CtlCfgDebug(EPON_OP_SET, c.debug.data()); },
                    [](Caller &c, auto &...ec) { tarvish::set_debug(c.debug, ec...); }));
    // The old value goes in as an argument because a get of this setting sends both its bytes to
    // the driver.
    r.push_back(row("get_debug", {all}, [](Caller &c) { return eponStack_CtlCfgDebug(EPON_OP_GET, c.debug.data()); },
                    [](Caller &c, auto &...ec) { c.debug = tarvish::get_debug(c.debug, ec...); }));
    r.push_back(row("set_report", {all}, [](Caller &c) { return eponStack_CtlCfgReport(EPON_OP_SET, &c.report); },
                    [](Caller &c, auto &...ec) { tarvish::set_report(c.report, ec...); }));
    r.push_back(row("get_report", {all}, [](Caller &c) { return eponStack_CtlCfgReport(EPON_OP_GET, &c.report); },
                    [](Caller &c, auto &...ec) { c.report = tarvish::get_report(ec...); }));
    r.push_back(row("set_link_num", {all}, [](Caller &c) { return eponStack_CfgLinkNum(EPON_OP_SET, &c.linkNum); },
                    [](Caller &c, auto &...ec) { tarvish::set_link_num(c.linkNum, ec...); }));
    r.push_back(row("get_link_num", {all}, [](Caller &c) { return eponStack_CfgLinkNum(EPON_OP_GET, &c.linkNum); },
                    [](Caller &c, auto &...ec) { c.linkNum = tarvish::get_link_num(ec...); }));
    r.push_back(row("set_fec", {all}, [](Caller &c) { return eponStack_CtlCfgFec(EPON_OP_SET, c.fec.data()); },
                    [](Caller &c, auto &...ec) { tarvish::set_fec(c.fec, ec...); }));
    // Just the first of the three bytes is sent on a get, so the wrapper takes that one and
    // returns all three.
    r.push_back(row("get_fec", {all}, [](Caller &c) { return eponStack_CtlCfgFec(EPON_OP_GET, c.fec.data()); },
                    [](Caller &c, auto &...ec) { c.fec = tarvish::get_fec(c.fec[0], ec...); }));
    r.push_back(row("set_protect_switch", {all},
                    [](Caller &c) { return eponStack_CtlCfgProtectSwitch(EPON_OP_SET, &c.protect); },
                    [](Caller &c, auto &...ec) { tarvish::set_protect_switch(c.protect, ec...); }));
    r.push_back(row("get_protect_switch", {all},
                    [](Caller &c) { return eponStack_CtlCfgProtectSwitch(EPON_OP_GET, &c.protect); },
                    [](Caller &c, auto &...ec) { c.protect = tarvish::get_protect_switch(ec...); }));
    r.push_back(row("set_holdover", {all},
                    [](Caller &c) { return eponStack_CtlCfgHoldover(EPON_OP_SET, &c.hold16, &c.hold8); },
                    [](Caller &c, auto &...ec) { tarvish::set_holdover(c.hold16, c.hold8, ec...); }));
    r.push_back(row("get_holdover", {all},
                    [](Caller &c) { return eponStack_CtlCfgHoldover(EPON_OP_GET, &c.hold16, &c.hold8); },
                    [](Caller &c, auto &...ec) {
                        // The wrapper returns both values in one object. Record byte 2, 0x42,
                        // belongs in the 8-bit value and bytes 3 and 4 in the 16-bit one, so a
                        // swap of the two would show.
                        const tarvish::holdover h = tarvish::get_holdover(ec...);
                        c.hold16 = h.value16;
                        c.hold8 = h.value8;
                    }));
    r.push_back(row("set_los_check_time", {all},
                    [](Caller &c) {
                        // The C call takes the four bytes through a byte pointer, whatever the
                        // element type of `c.los`; the cast changes the view and not the order of
                        // the bytes.
                        return eponStack_CtlCfgLosCheckTime(EPON_OP_SET, reinterpret_cast<std::uint8_t *>(c.los.data()));
                    },
                    [](Caller &c, auto &...ec) { tarvish::set_los_check_time(c.los, ec...); }));
    r.push_back(row("get_los_check_time", {all},
                    [](Caller &c) {
                        return eponStack_CtlCfgLosCheckTime(EPON_OP_GET, reinterpret_cast<std::uint8_t *>(c.los.data()));
                    },
                    [](Caller &c, auto &...ec) { c.los = tarvish::get_los_check_time(ec...); }));
    r.push_back(row("set_l2_pon_state", {all}, [](Caller &c) { return eponStack_CfgL2PonState(EPON_OP_SET, c.l2.data()); },
                    [](Caller &c, auto &...ec) { tarvish::set_l2_pon_state(c.l2, ec...); }));
    r.push_back(row("get_l2_pon_state", {all}, [](Caller &c) { return eponStack_CfgL2PonState(EPON_OP_GET, c.l2.data()); },
                    [](Caller &c, auto &...ec) { c.l2 = tarvish::get_l2_pon_state(ec...); }));

    // Registers: one value in the record, or the caller's block by address.
    r.push_back(row("set_register", {all},
                    [](Caller &c) { return eponStack_CtlCfgRegister(EPON_OP_SET, 0x1004, 1, &c.reg); },
                    [](Caller &c, auto &...ec) { tarvish::set_register(0x1004, c.reg, ec...); }));
    // The address begins at byte 7, so the record bytes answered start at 11. The value itself
    // arrives through that address, as a 4-byte buffer.
    r.push_back(row("get_register", {reply(11, 14, 4)},
                    [](Caller &c) { return eponStack_CtlCfgRegister(EPON_OP_GET, 0x1004, 1, &c.reg); },
                    [](Caller &c, auto &...ec) { c.reg = tarvish::get_register(0x1004, ec...); }));
    // The C call states the count, 99, while the wrapper takes it from the container, so the two
    // agree as long as `c.regs` has 99 elements.
    r.push_back(row("set_registers", {all},
                    [](Caller &c) { return eponStack_CtlCfgRegister(EPON_OP_SET, 0x1000, 99, c.regs.data()); },
                    [](Caller &c, auto &...ec) { tarvish::set_registers(0x1000, c.regs, ec...); }, callerMemory));
    // Asks for three registers of the larger array, which shows whether the wrapper passes on the
    // length of the view and not that of the array behind it.
    r.push_back(row("get_registers", {reply(11, 14, 3 * 4)},
                    [](Caller &c) { return eponStack_CtlCfgRegister(EPON_OP_GET, 0x1000, 3, c.regs.data()); },
                    [](Caller &c, auto &...ec) { tarvish::get_registers(0x1000, first(c.regs, 3), ec...); },
                    callerMemory));

    // Link status
    r.push_back(row("get_llid", {all}, [](Caller &c) { return eponStack_CtlGetLLID(1, &c.llid); },
                    [](Caller &c, auto &...ec) { c.llid = tarvish::get_llid(1, ec...); }));
    r.push_back(row("get_link_mpcp_status", {all}, [](Caller &c) { return eponStack_CtlGetLinkMpcpStatus(1, &c.mpcp); },
                    [](Caller &c, auto &...ec) { c.mpcp = tarvish::get_link_mpcp_status(1, ec...); }));

    // Statistics: a C array, a vector of the caller's own, a fixed-size view, std::array by kind.
    r.push_back(row("get_pon_stats", {reply(9, 14, 4 * sizeof(Entry))},
                    [](Caller &c) { return eponStack_CtlPonStatsGet(c.ponStats, 4); },
                    [](Caller &c, auto &...ec) { tarvish::get_pon_stats(c.ponStats, ec...); }, callerMemory));
    // The vector starts as a copy of the caller's three entries and is copied back afterwards, so
    // the Caller ends up the same as when the C call fills it directly.
    r.push_back(row("get_link_stats", {reply(9, 14, 3 * sizeof(Entry))},
                    [](Caller &c) { return eponStack_CtlLinkStatsGet(c.linkStats.data(), 3); },
                    [](Caller &c, auto &...ec) {
                        std::vector<Entry> entries(c.linkStats.begin(), c.linkStats.begin() + 3);
                        tarvish::get_link_stats(entries, ec...);
                        std::copy(entries.begin(), entries.end(), c.linkStats.begin());
                    }));
    // The vector is built by this row's own lambda and not by the wrapper, and the row has to say
    // so.
    r.back().buildsVectors = true;
    r.push_back(row("get_lif_stats", {reply(9, 14, 4 * sizeof(Entry))},
                    [](Caller &c) { return eponStack_CtlLifStatsGet(c.lifStats.data(), 4); },
                    [](Caller &c, auto &...ec) { tarvish::get_lif_stats(whole(c.lifStats), ec...); },
                    callerMemory));
    // The kind is an argument here and must lead to the same request as the C function for link
    // statistics.
    r.push_back(row("get_stats", {reply(9, 14, 4 * sizeof(Entry))},
                    [](Caller &c) { return eponStack_CtlLinkStatsGet(c.linkStats.data(), 4); },
                    [](Caller &c, auto &...ec) { tarvish::get_stats(stats_kind::link, c.linkStats, ec...); },
                    callerMemory));
    r.push_back(row("dump_stats", {all}, [](Caller &) { return eponStack_DumpStats(5); },
                    [](Caller &, auto &...ec) { tarvish::dump_stats(5, ec...); }));
    r.push_back(row("gather_stats", {all}, [](Caller &) { return eponStack_StatsGather(5); },
                    [](Caller &, auto &...ec) { tarvish::gather_stats(5, ec...); }));

    // CTC alarms: packed by the library, so the buffers' contents are compared.
    r.push_back(row("set_ctc_alarm_states", {reply(7, 14)},
                    [](Caller &c) {
                        return eponStack_CtlCfgCtcAlarmState(EPON_OP_SET, c.alarmIds.data(), 99, c.states.data());
                    },
                    [](Caller &c, auto &...ec) {
                        // Vectors cover the wrapper's acceptance of containers other than arrays.
                        // They hold all the ids and states, which must number 99 to match the C
                        // call.
                        const std::vector<std::uint16_t> ids(c.alarmIds.begin(), c.alarmIds.end());
                        const std::vector<std::uint8_t> states(c.states.begin(), c.states.end());
                        tarvish::set_ctc_alarm_states(ids, states, ec...);
                    }));
    r.back().buildsVectors = true;
    // Three entries are asked for and the buffer holds more. The states come from buffer bytes 2,
    // 5 and 8, that is 0x82, 0x85 and 0x88; the caller's later states must stay as they were.
    r.push_back(row("get_ctc_alarm_states", {reply(7, 14, 300)},
                    [](Caller &c) {
                        return eponStack_CtlCfgCtcAlarmState(EPON_OP_GET, c.alarmIds.data(), 3, c.states.data());
                    },
                    [](Caller &c, auto &...ec) {
                        tarvish::get_ctc_alarm_states(first(c.alarmIds, 3), first(c.states, 3),
                                                      ec...);
                    }));
    r.push_back(row("set_ctc_alarm_thresholds", {reply(7, 14)},
                    [](Caller &c) {
                        return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_SET, c.alarmIds.data(), 99, c.first.data(),
                                                                 c.second.data());
                    },
                    [](Caller &c, auto &...ec) { tarvish::set_ctc_alarm_thresholds(c.alarmIds, c.first, c.second, ec...); }));
    // Five of the ids are used, so both threshold arrays are cut to five as well: the wrapper
    // refuses views of different lengths.
    r.push_back(row("get_ctc_alarm_thresholds", {reply(7, 14, 1000)},
                    [](Caller &c) {
                        return eponStack_CtlCfgCtcAlarmThreshold(EPON_OP_GET, c.alarmIds.data(), 5, c.first.data(),
                                                                 c.second.data());
                    },
                    [](Caller &c, auto &...ec) {
                        tarvish::get_ctc_alarm_thresholds(first(c.alarmIds, 5), first(c.first, 5),
                                                          first(c.second, 5), ec...);
                    }));

    // CTC statistics
    r.push_back(row("set_ctc_stats_period", {all},
                    [](Caller &c) { return eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &c.ctcEnable, &c.ctcPeriod); },
                    [](Caller &c, auto &...ec) { tarvish::set_ctc_stats_period(c.ctcEnable != 0, c.ctcPeriod, ec...); }));
    // The period field, bytes 2 to 5, is answered as 0x42 to 0x45 and so is not zero. This is the
    // enabled case, in which the period is stored too.
    r.push_back(row("get_ctc_stats_period", {all},
                    [](Caller &c) { return eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &c.ctcEnable, &c.ctcPeriod); },
                    [](Caller &c, auto &...ec) {
                        const tarvish::ctc_stats_period p = tarvish::get_ctc_stats_period(ec...);
                        c.ctcEnable = p.enable;
                        c.ctcPeriod = p.period;
                    }));
    // Five ids need ten counters, because the library stores two for each. The table's address
    // begins at byte 4, hence an answer from byte 8.
    r.push_back(row("get_ctc_stats", {reply(8, 14, 1000)},
                    [](Caller &c) { return eponStack_CtlGetCtcStats(7, c.statIds, 5, c.counters.data()); },
                    [](Caller &c, auto &...ec) { tarvish::get_ctc_stats(7, c.statIds, whole(c.counters), ec...); }));
    r.push_back(row("clear_ctc_stats", {all}, [](Caller &) { return eponStack_CtlClearCtcStats(); },
                    [](Caller &, auto &...ec) { tarvish::clear_ctc_stats(ec...); }));

    // Queues: the table by address; burst capacities through the library's buffer.
    r.push_back(row("set_link_queue", {reply(2, 4)},
                    [](Caller &c) { return eponStack_CtlCfgLinkQueue(EPON_OP_SET, 2, c.queueTable.data(), &c.queueValue); },
                    [](Caller &c, auto &...ec) { tarvish::set_link_queue(2, c.queueTable.data(), c.queueValue, ec...); },
                    callerMemory));
    // The table's address begins at byte 4, so the record answer stops before it. Byte 3, 0x43,
    // becomes the queue value, while the 8 buffer bytes go straight into the caller's table.
    r.push_back(row("get_link_queue", {reply(2, 4, 8)},
                    [](Caller &c) { return eponStack_CtlCfgLinkQueue(EPON_OP_GET, 2, c.queueTable.data(), &c.queueValue); },
                    [](Caller &c, auto &...ec) { c.queueValue = tarvish::get_link_queue(2, c.queueTable.data(), ec...); },
                    callerMemory));
    r.push_back(row("set_burst_caps", {all},
                    [](Caller &c) {
                        // The C function takes the count by pointer even for a set, so it needs a
                        // variable; the wrapper reads 5 from the view.
                        std::uint8_t count = 5;
                        return eponStack_CtCfgBurstCap(EPON_OP_SET, 1, c.caps.data(), &count);
                    },
                    [](Caller &c, auto &...ec) { tarvish::set_burst_caps(1, first(c.caps, 5), ec...); }));
    // Three of the eight answered: the rest of the caller's array stays.
    fake::Answer three = reply(0, 0, 16);
    // One run of record bytes: offset 3, the count, becomes 3. The 16-byte buffer still holds
    // eight values, so a call that ignores the count would overwrite too much.
    three.record = {{3, {3}}};
    r.push_back(row("get_burst_caps", {three},
                    [](Caller &c) { return eponStack_CtCfgBurstCap(EPON_OP_GET, 1, c.caps.data(), &c.capCount); },
                    [](Caller &c, auto &...ec) {
                        const tarvish::burst_caps caps = tarvish::get_burst_caps(1, ec...);
                        c.capCount = caps.count;
                        // Copying the returned range, and not the whole array behind it, leaves
                        // the caller's other values alone as the C call does.
                        std::copy(caps.begin(), caps.end(), c.caps.begin());
                    }));

    // Shapers
    r.push_back(row("add_shaper", {all},
                    [](Caller &c) {
                        return eponStack_CtlCfgShaper(EPON_OP_SET, &c.shaperFirst, &c.shaperSecond, &c.shaperThird,
                                                      &c.shaperId);
                    },
                    [](Caller &c, auto &...ec) {
                        // The new id comes from record byte 13, which the answer sets to 0x4d.
                        c.shaperId = tarvish::add_shaper({c.shaperFirst, c.shaperSecond, c.shaperThird}, ec...);
                    }));
    r.push_back(row("get_shaper", {all},
                    [](Caller &c) {
                        return eponStack_CtlCfgShaper(EPON_OP_GET, &c.shaperFirst, &c.shaperSecond, &c.shaperThird,
                                                      &c.shaperId);
                    },
                    [](Caller &c, auto &...ec) {
                        // The id picks the shaper and goes out in byte 13; the three values come
                        // back from bytes 3, 7 and 11.
                        const tarvish::shaper s = tarvish::get_shaper(c.shaperId, ec...);
                        c.shaperFirst = s.first;
                        c.shaperSecond = s.second;
                        c.shaperThird = s.third;
                    }));
    r.push_back(row("delete_shaper", {all}, [](Caller &c) { return eponStack_CtlDelShaper(c.shaperId); },
                    [](Caller &c, auto &...ec) { tarvish::delete_shaper(c.shaperId, ec...); }));

    // Transmitter
    r.push_back(row("set_tx_power", {all}, [](Caller &) { return eponStack_CtlSetTxPower(2, 258); },
                    [](Caller &, auto &...ec) { tarvish::set_tx_power(2, 258, ec...); }));
    r.push_back(row("set_laser_enable", {all}, [](Caller &) { return eponStack_CtlSetLaserEnable(0, 1); },
                    [](Caller &, auto &...ec) { tarvish::set_laser_enable(0, 1, ec...); }));
    r.push_back(row("set_silence", {all}, [](Caller &) { return eponStack_CtlSetSilence(1, 6); },
                    [](Caller &, auto &...ec) { tarvish::set_silence(1, 6, ec...); }));

    // Keys: the material by address, never copied.
    r.push_back(row("get_key_inuse", {all}, [](Caller &c) { return eponStack_CtlGetKeyInuse(3, &c.keyInuse); },
                    [](Caller &c, auto &...ec) { c.keyInuse = tarvish::get_key_inuse(3, ec...); }));
    // 258 is 0x0102, so its two bytes differ and a wrong byte order would show.
    r.push_back(row("set_key_mode", {all}, [](Caller &) { return eponStack_CtlSetKeyMode(1, 2, 258); },
                    [](Caller &, auto &...ec) { tarvish::set_key_mode(1, 2, 258, ec...); }));
    // The four numbers are all different because the library sends the first two crosswise, as 2
    // then 1; equal values would hide a mistake. The answer begins at byte 10, behind the key's
    // address.
    r.push_back(row("set_key_data", {reply(10, 14)},
                    [](Caller &c) { return eponStack_CtlSetKeyData(1, 2, 3, c.key.data(), 5); },
                    [](Caller &c, auto &...ec) { tarvish::set_key_data(1, 2, 3, c.key, 5, ec...); }, callerMemory));
    return r;
}

// One more than a batch holds.
std::array<std::uint16_t, tarvish::batch_max + 1> ids16;
// Being one too long, these arrays serve whole as oversized arguments, and shorter views cut from
// them give empty or mismatched ones.
std::array<std::uint8_t, tarvish::batch_max + 1> bytes8;
std::array<std::uint32_t, tarvish::batch_max + 1> words32;
std::array<std::uint16_t, tarvish::burst_cap_max + 1> caps16;
Entry entries[tarvish::batch_max + 1];

// A call refused for its arguments: nothing reaches a driver.
template <class Cpp>
Row refused(const char *name, Cpp cpp)
{
    // There are no answers, as no request is expected, and no C call to compare with. The lambda
    // captures `cpp` by value because the row outlives this function.
    return row(name, {}, nullptr, [cpp](Caller &, auto &...ec) { cpp(ec...); });
}

// A name may appear more than once here, with a different reason for refusal each time. The
// arguments are otherwise acceptable, so the refusal can be traced to that one reason.
std::vector<Row> refusedTable()
{
    std::vector<Row> r;
    r.push_back(refused("set_ctc_alarm_states", [](auto &...ec) {
        tarvish::set_ctc_alarm_states(first(ids16, ids16.size()), first(bytes8, bytes8.size()), ec...);
    }));
    // Empty, but with an address the library would take.
    r.push_back(refused("set_ctc_alarm_states", [](auto &...ec) {
        tarvish::set_ctc_alarm_states(first(ids16, 0), first(bytes8, 0), ec...);
    }));
    // Three ids but room for two states.
    r.push_back(refused("get_ctc_alarm_states", [](auto &...ec) {
        tarvish::get_ctc_alarm_states(first(ids16, 3), first(bytes8, 2), ec...);
    }));
    // Just the last view is out of step, with 4 against 3, so a wrapper that compared the ids with
    // the first thresholds alone would let it through.
    r.push_back(refused("set_ctc_alarm_thresholds", [](auto &...ec) {
        tarvish::set_ctc_alarm_thresholds(first(ids16, 3), first(words32, 3), first(words32, 4), ec...);
    }));
    // Two ids need four counters, and the view holds three.
    r.push_back(refused("get_ctc_stats", [](auto &...ec) {
        tarvish::get_ctc_stats(0, first(bytes8, 2), first(words32, 3), ec...);
    }));
    r.push_back(refused("set_registers", [](auto &...ec) {
        tarvish::set_registers(0x1000, first(words32, words32.size()), ec...);
    }));
    r.push_back(refused("get_registers", [](auto &...ec) { tarvish::get_registers(0x1000, View<std::uint32_t>(), ec...); }));
    r.push_back(refused("get_pon_stats", [](auto &...ec) {
        tarvish::get_pon_stats(first(entries, tarvish::batch_max + 1), ec...);
    }));
    // Two entries are a proper count, which leaves the kind, 4, as the ground for refusal.
    r.push_back(refused("get_stats", [](auto &...ec) {
        tarvish::get_stats(static_cast<stats_kind>(4), first(entries, 2), ec...);
    }));
    // The C function would send such a count as a set of none; the wrapper is expected to refuse
    // it instead.
    r.push_back(refused("set_burst_caps", [](auto &...ec) { tarvish::set_burst_caps(0, first(caps16, caps16.size()), ec...); }));
    // The fields are numbered 0 to 12, so 13 is the first index past the table.
    r.push_back(refused("set_pers_field", [](auto &...ec) { tarvish::set_pers_field(13, std::array<std::uint8_t, 1>{}, ec...); }));
    // The MAC is 6 bytes long.
    r.push_back(refused("set_pers_field", [](auto &...ec) { tarvish::set_pers_field(11, std::array<std::uint8_t, 5>{}, ec...); }));
    // The library's own argument tests.
    r.push_back(refused("set_link_queue", [](auto &...ec) { tarvish::set_link_queue(0, nullptr, 1, ec...); }));
    r.push_back(refused("get_link_queue", [](auto &...ec) { tarvish::get_link_queue(0, nullptr, ec...); }));
    return r;
}

} // namespace

// The local static is built on the first call, even if several threads make it at once, and the
// reference stays valid for the rest of the run.
const std::vector<Row> &rows()
{
    static const std::vector<Row> r = table();
    return r;
}

// Kept apart from the rows above because these have a null C call, which must not be invoked.
const std::vector<Row> &refusedArguments()
{
    static const std::vector<Row> r = refusedTable();
    return r;
}

} // namespace cpp
