"""Each result of the library's convention raises its exception; a refused argument sends nothing."""

from __future__ import annotations

import errno
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import tarvish
from tarvish import Command, CtcAlarmState, CtcAlarmThreshold, StatsKind
from tarvish.testing import Onu


@pytest.mark.onu(refuse={Command.REGISTER: 7})
def test_a_refusal_raises_driver_refused_named_by_the_profile(onu: Onu, sim_profile: object) -> None:
    with pytest.raises(tarvish.DriverRefused) as refused:
        tarvish.read_registers(0x1000, 1)
    e = refused.value
    assert (e.code, e.command, e.operation, e.name) == (7, Command.REGISTER, "read_registers", "address")
    assert str(e) == "read_registers: EPON_CMD_REGISTER refused by the driver with code 7 (address)"
    assert isinstance(e, tarvish.TarvishError) and not isinstance(e, OSError)


@pytest.mark.onu(refuse={"EPON_CMD_SHAPER": 2, Command.FEC: 200})
def test_a_refusal_without_a_name_shows_the_code(onu: Onu, sim_profile: object,
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    with pytest.raises(tarvish.DriverRefused, match=r"code 2 \(operation\)$"):  # the profile's "any"
        tarvish.add_shaper(1, 2, 3)
    with pytest.raises(tarvish.DriverRefused, match=r"code 200$"):
        tarvish.get_fec(0)
    monkeypatch.setenv("TARVISH_PROFILE", str(onu.path.parent / "no-such-profile.json"))
    with pytest.warns(UserWarning, match="no-such-profile"), pytest.raises(tarvish.DriverRefused) as refused:
        tarvish.add_shaper(1, 2, 3)
    assert refused.value.name is None


@pytest.mark.onu(refuse={Command.FEC: 200})
@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_a_profile_that_is_no_file_is_warned_about(onu: Onu, monkeypatch: pytest.MonkeyPatch, kind: str) -> None:
    # A FIFO nobody writes to, or an endless device, never hangs the
    # refusal nor runs out of memory: a warning, and the code alone.
    tarvish.get_llid(0)  # the simulator has read its own profile
    path = onu.path.parent / "profile.fifo" if kind == "fifo" else Path("/dev/zero")
    if kind == "fifo":
        os.mkfifo(path)
    monkeypatch.setenv("TARVISH_PROFILE", str(path))
    with pytest.warns(UserWarning, match=f"TARVISH_PROFILE={path} not used: .*not a regular file"):
        with pytest.raises(tarvish.DriverRefused, match=r"code 200$"):
            tarvish.get_fec(0)


@pytest.mark.onu(fail={Command.LLID: errno.EIO})
def test_a_failed_ioctl_raises_oserror_with_the_errno(onu: Onu, capfd: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(OSError) as failed:
        tarvish.get_llid(0)
    e = failed.value
    assert isinstance(e, tarvish.DeviceError) and isinstance(e, tarvish.TarvishError)
    assert (e.errno, e.command, e.function, e.result) == (errno.EIO, Command.LLID, "get_llid", -1)
    assert "Input/output error" in capfd.readouterr().out  # the library's own error line
    assert tarvish.get_mpcp_status(0) == 2  # only that command fails


@pytest.mark.onu(absent=True)
def test_an_absent_device(onu: Onu) -> None:
    with pytest.raises(tarvish.DeviceError) as unopened:
        tarvish.open_channel()
    assert unopened.value.errno == errno.ENOENT
    # The library's failed open leaves no descriptor: the ioctl fails on it.
    with pytest.raises(tarvish.DeviceError) as failed:
        tarvish.get_llid(0)
    assert failed.value.errno == errno.EBADF
    assert onu.faults.absent


Call = Callable[[], Any]

# Each is refused before the call; the error type, and the text that names the fault.
REFUSED: list[tuple[str, Call, type[Exception], str]] = [
    ("link above 8 bits", lambda: tarvish.get_llid(256), tarvish.ArgumentError, "link 256 is out of range 0..255"),
    ("negative selector", lambda: tarvish.set_tx_power(-1, 0), tarvish.ArgumentError, "selector -1"),
    ("value above 16 bits", lambda: tarvish.set_tx_power(0, 65536), tarvish.ArgumentError, "value 65536"),
    ("not an int", lambda: tarvish.get_llid("0"), tarvish.ArgumentTypeError, "link must be an int"),  # type: ignore[arg-type]
    ("pid beyond 32 bits", lambda: tarvish.set_pid(1 << 31), tarvish.ArgumentError, "pid"),
    ("Pers block short", lambda: tarvish.set_pers(bytes(99)), tarvish.ArgumentError, "100 bytes, got 99"),
    ("Pers field 13", lambda: tarvish.set_pers_field(13, b"\0"), tarvish.ArgumentError, "field 13"),
    ("Pers field unknown", lambda: tarvish.set_pers_field("mtu", b"\0"), tarvish.ArgumentError, "'mtu'"),
    ("Pers field too wide", lambda: tarvish.set_pers_field("available", 256), tarvish.ArgumentError, "available"),
    ("Pers field bytes short", lambda: tarvish.set_pers_field("PonMac", b"\0" * 5), tarvish.ArgumentError,
     "6 bytes, got 5"),
    ("100 alarms", lambda: tarvish.get_ctc_alarm_states(range(100)), tarvish.ArgumentError, "at most 99"),
    ("alarm id above 16 bits", lambda: tarvish.set_ctc_alarm_states([CtcAlarmState(65536, 0)]),
     tarvish.ArgumentError, "alarm id 65536"),
    ("100 statistics", lambda: tarvish.get_ctc_stats(0, [0] * 100), tarvish.ArgumentError, "at most 99"),
    ("statistics kind 4", lambda: tarvish.stats_raw(4, 1, 12), tarvish.ArgumentError, "kind 4"),  # type: ignore[arg-type]
    ("key of 17 bytes", lambda: tarvish.set_key_data(0, 0, 0, bytes(17), 0), tarvish.ArgumentError, "16 bytes"),
    ("key as text", lambda: tarvish.set_key_data(0, 0, 0, "k" * 16, 0), tarvish.ArgumentTypeError,  # type: ignore[arg-type]
     "key must be bytes"),
    ("log level 4", lambda: tarvish.set_log_level(4), tarvish.ArgumentError, "0..3"),
    ("queue table unsized", lambda: tarvish.get_link_queue(0), tarvish.ArgumentError, "table_size"),
    ("register value above 32 bits", lambda: tarvish.write_registers(0x1000, [1 << 32]), tarvish.ArgumentError,
     "value 4294967296"),
    # Items of the wrong type are argument errors, not AttributeErrors.
    ("alarm state as text", lambda: tarvish.set_ctc_alarm_states(["a"]), tarvish.ArgumentTypeError,  # type: ignore[list-item]
     "must be a CtcAlarmState, not str"),
    ("alarm state as an int", lambda: tarvish.set_ctc_alarm_states([5]), tarvish.ArgumentTypeError,  # type: ignore[list-item]
     "must be a CtcAlarmState, not int"),
    ("alarm threshold as an int", lambda: tarvish.set_ctc_alarm_thresholds([2**40]),  # type: ignore[list-item]
     tarvish.ArgumentTypeError, "must be a CtcAlarmThreshold, not int"),
    ("alarm threshold above 32 bits",
     lambda: tarvish.set_ctc_alarm_thresholds([CtcAlarmThreshold(1, 2**40, 0)]), tarvish.ArgumentError,
     "first threshold 1099511627776"),
]


@pytest.mark.parametrize("call,error,text", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_an_argument_refused_before_the_call_sends_nothing(onu: Onu, monkeypatch: pytest.MonkeyPatch,
                                                           call: Call, error: type[Exception], text: str) -> None:
    monkeypatch.delenv("TARVISH_PROFILE", raising=False)
    tarvish.open_channel()
    before = onu.path.read_bytes()
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        call()
    assert issubclass(error, tarvish.TarvishError) and issubclass(error, (ValueError, TypeError))
    assert onu.exchanges() == []
    assert onu.path.read_bytes() == before


def test_the_library_s_own_refusal_raises_argument_error(onu: Onu) -> None:
    # Unreachable through the typed functions, which check first: the raw call with a null address.
    from tarvish._operations import _done

    rc = tarvish.library().eponStack_CtlGetLLID(0, None)
    assert rc == -22
    with pytest.raises(tarvish.ArgumentError, match="nothing was sent"):
        _done(rc, "get_llid", Command.LLID)
    assert onu.exchanges() == []


def test_a_statistics_count_of_100_goes_out_without_an_address(onu: Onu) -> None:
    # The library sends it; the driver judges it (the simulator refuses a count above 99 with 4).
    with pytest.raises(tarvish.DriverRefused) as refused:
        tarvish.stats_raw(StatsKind.PON, 100, 12)
    assert refused.value.code == 4
    [sent] = onu.exchanges()
    assert sent["command"] == "EPON_CMD_STATS" and sent["result"] == 4
