"""A round trip per family, against the simulated ONU; the state file shows what arrived."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

import pytest

import tarvish
from tarvish import Command, CtcAlarmState, CtcAlarmThreshold, CtcStatistic, StatsKind
from tarvish.testing import Onu

order = sys.byteorder


def test_log_level_set_read_and_enabled(onu: Onu) -> None:
    tarvish.set_log_level(2)
    assert tarvish.get_log_level() == 2
    assert tarvish.log_level_enabled(2) and not tarvish.log_level_enabled(3)
    with pytest.raises(tarvish.ArgumentError):
        tarvish.set_log_level(4)
    assert tarvish.get_log_level() == 2


def test_hex_dump_is_the_library_s(capfd: pytest.CaptureFixture[str]) -> None:
    tarvish.dump_data(bytes(range(17)))
    rows = " ".join(f"{b:02x}" for b in range(16))
    assert capfd.readouterr().out == f"size:17\n\n{rows} \n10 \n"


def test_pers_block_whole_and_by_field(onu: Onu) -> None:
    fields = {f.name: f for f in tarvish.pers_fields()}
    assert len(fields) == tarvish.PERS_FIELD_COUNT and fields["PonMac"].length == 6
    block = tarvish.get_pers()
    frame = fields["maxFrameSize"]
    assert int.from_bytes(block[frame.offset : frame.offset + 2], order) == 1536

    tarvish.set_pers_field("maxFrameSize", 2000)
    tarvish.set_pers_field(fields["PonMac"].id, bytes.fromhex("020000aabb01"))
    assert onu.state()["pers"]["maxFrameSize"] == 2000
    assert onu.state()["pers"]["PonMac"] == "02:00:00:aa:bb:01"

    whole = bytes(range(100))
    tarvish.set_pers(whole)
    assert tarvish.get_pers() == whole
    tarvish.load_pers(0)
    assert tarvish.get_pers() == block


Setting = tuple[Callable[..., None], tuple[int, ...], Callable[..., Any], tuple[int, ...], Any, str, Any]

# setter, its arguments, getter, its arguments, what the getter answers, state key, stored as
SETTINGS: list[Setting] = [
    (tarvish.set_debug, (3, 9), tarvish.get_debug, (3,), (3, 9), "debug", {"3": 9}),
    (tarvish.set_report, (7,), tarvish.get_report, (), 7, "report", 7),
    (tarvish.set_link_num, (4,), tarvish.get_link_num, (), 4, "link_num", 4),
    (tarvish.set_fec, (2, 1, 0), tarvish.get_fec, (2,), (2, 1, 0), "fec", {"2": {"upstream": 1, "downstream": 0}}),
    (tarvish.set_protect_switch, (0xBEEF,), tarvish.get_protect_switch, (), 0xBEEF, "protect_switch", 0xBEEF),
    (tarvish.set_holdover, (300, 7), tarvish.get_holdover, (), tarvish.Holdover(300, 7), "holdover",
     {"value8": 7, "value16": 300}),
    (tarvish.set_los_check_time, (10, 2000), tarvish.get_los_check_time, (), (10, 2000), "los_check_time",
     {"first": 10, "second": 2000}),
    (tarvish.set_l2_pon_state, (1, 255), tarvish.get_l2_pon_state, (), (1, 255), "l2_pon_state",
     {"byte0": 1, "byte1": 255}),
]


@pytest.mark.parametrize("setter,args,getter,get_args,answer,key,stored", SETTINGS,
                         ids=[s[5] for s in SETTINGS])
def test_scalar_setting_round_trip(onu: Onu, setter: Callable[..., None], args: tuple[int, ...],
                                   getter: Callable[..., Any], get_args: tuple[int, ...], answer: Any,
                                   key: str, stored: Any) -> None:
    setter(*args)
    assert getter(*get_args) == answer
    got = onu.state()["settings"][key]
    if isinstance(stored, dict):
        got = {k: got[k] for k in stored}
    assert got == stored


def test_registers_single_and_block(onu: Onu) -> None:
    tarvish.write_registers(0x1004, [0xDEADBEEF])
    tarvish.write_registers(0x1010, [1, 2, 3])
    assert tarvish.read_registers(0x1004, 1) == [0xDEADBEEF]
    assert tarvish.read_registers(0x1010, 4) == [1, 2, 3, 0]
    assert tarvish.read_registers(0x1000, 0) == []
    assert onu.state()["registers"]["0x1004"] == 0xDEADBEEF


@pytest.mark.onu(state={"links": {"2": {"llid": 0x0102, "registered": True}}})
def test_links_as_the_state_gives_them(onu: Onu) -> None:
    assert (tarvish.get_llid(2), tarvish.get_mpcp_status(2)) == (0x0102, 2)
    assert (tarvish.get_llid(3), tarvish.get_mpcp_status(3)) == (0xFFFF, 0)


def test_statistics_by_the_profile_and_raw(onu: Onu, sim_profile: object) -> None:
    tarvish.gather_stats(0)
    tarvish.gather_stats(0)
    counters = tarvish.stats(StatsKind.LIF, 99)
    assert [c.name for c in counters] == ["rx_frames", "rx_bytes", "tx_frames", "tx_bytes", "rx_drops", "tx_drops"]
    assert counters[1] == tarvish.Counter(1, 2 * 921600, "rx_bytes")
    assert [c.value for c in tarvish.stats(StatsKind.PON, 2)] == [2400, 2 * 921600]

    raw = tarvish.stats_raw(StatsKind.LINK, 3, 12)
    words = [[int.from_bytes(e[i : i + 4], order) for i in (0, 4, 8)] for e in raw]
    assert words == [[0, 0, 2000], [1, 0, 300], [2, 0, 100]]
    assert onu.state()["stats"]["link"]["rx_unicast"] == 2000
    tarvish.dump_stats(1)


def test_statistics_without_a_profile_need_the_entry_size(onu: Onu, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("TARVISH_PROFILE", raising=False)
    with pytest.raises(tarvish.ArgumentError, match="stats_raw"):
        tarvish.stats(StatsKind.PON, 1)
    assert onu.exchanges() == []
    assert len(tarvish.stats_raw(StatsKind.PON, 2, 12)) == 2


def test_ctc_alarms(onu: Onu) -> None:
    tarvish.set_ctc_alarm_states([CtcAlarmState(5, 1), CtcAlarmState(0xFFFF, 3)])
    assert tarvish.get_ctc_alarm_states([5, 6, 0xFFFF]) == [CtcAlarmState(5, 1), CtcAlarmState(6, 0),
                                                             CtcAlarmState(0xFFFF, 3)]
    tarvish.set_ctc_alarm_thresholds([CtcAlarmThreshold(9, 10, 0xFFFFFFFF)])
    assert tarvish.get_ctc_alarm_thresholds([9]) == [CtcAlarmThreshold(9, 10, 0xFFFFFFFF)]
    assert tarvish.get_ctc_alarm_states([]) == []
    assert onu.state()["ctc"]["alarm_states"] == {"5": 1, "65535": 3}


def test_ctc_statistics_period_fetch_and_clear(onu: Onu) -> None:
    assert tarvish.get_ctc_stats_period() is None
    tarvish.set_ctc_stats_period(15)
    assert tarvish.get_ctc_stats_period() == 15
    assert tarvish.get_ctc_stats(0, [0, 2]) == [CtcStatistic(0, 0, 16), CtcStatistic(2, 0, 48)]
    assert tarvish.get_ctc_stats(0, [0]) == [CtcStatistic(0, 0, 32)]
    tarvish.clear_ctc_stats()
    assert tarvish.get_ctc_stats(0, [0]) == [CtcStatistic(0, 0, 16)]
    tarvish.set_ctc_stats_period(None)
    assert tarvish.get_ctc_stats_period() is None


def test_queues_and_burst_capacities(onu: Onu, sim_profile: object) -> None:
    tarvish.set_link_queue(3, 9, bytes(range(1, 9)))
    assert tarvish.get_link_queue(3) == tarvish.LinkQueue(9, bytes(range(1, 9)))
    assert tarvish.get_link_queue(4, table_size=8) == tarvish.LinkQueue(0, bytes(8))
    with pytest.raises(tarvish.ArgumentError, match="8 bytes"):
        tarvish.set_link_queue(3, 9, bytes(4))
    tarvish.set_burst_caps(7, [100, 200, 0xFFFF])
    assert tarvish.get_burst_caps(7) == [100, 200, 0xFFFF]
    assert tarvish.get_burst_caps(8) == []
    assert onu.state()["queues"]["burst_cap"] == {"7": [100, 200, 0xFFFF]}


def test_shapers_add_read_delete(onu: Onu) -> None:
    first = tarvish.add_shaper(1000, 2000, 3)
    second = tarvish.add_shaper(0xFFFFFFFF, 0, 0xFFFF)
    assert (first, second) == (1, 2)
    assert tarvish.get_shaper(second) == tarvish.Shaper(2, 0xFFFFFFFF, 0, 0xFFFF)
    tarvish.delete_shaper(first)
    assert set(onu.state()["shapers"]) == {"2"}
    with pytest.raises(tarvish.DriverRefused) as refused:
        tarvish.get_shaper(first)
    assert (refused.value.code, refused.value.command) == (5, Command.SHAPER)


def test_transmitter_takes_the_links_down_and_up(onu: Onu) -> None:
    tarvish.set_tx_power(0, 1234)
    tarvish.set_silence(0, 1)
    assert tarvish.get_llid(0) == 0xFFFF
    tarvish.set_silence(0, 0)
    tarvish.set_laser_enable(0, 0)
    assert tarvish.get_mpcp_status(0) == 0
    tarvish.set_laser_enable(0, 1)
    assert tarvish.get_llid(0) == 1
    assert onu.state()["transmitter"] == {"power": 1234, "laser": 1, "silence": 0}


def test_keys_mode_and_material_never_shown(onu: Onu) -> None:
    tarvish.set_key_mode(1, 2, 0x0304)
    key = bytes.fromhex("5ec2e75ec2e75ec2e75ec2e75ec2e7aa")
    tarvish.set_key_data(3, 4, 0, key, 0)  # selector 4 uses key index 3
    assert tarvish.get_key_inuse(4) == 3
    assert onu.state()["keys"]["mode"] == {"first": 1, "second": 2, "third": 0x0304}
    assert key.hex() not in onu.path.read_text()
    with pytest.raises(tarvish.ArgumentError) as short:
        tarvish.set_key_data(3, 4, 0, key[:15], 0)
    assert key[:15].hex() not in str(short.value) and repr(key[:15]) not in str(short.value)


def test_pid(onu: Onu) -> None:
    tarvish.set_pid(-2147483648)
    assert onu.state()["pid"] == -2147483648
