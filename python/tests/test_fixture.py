"""The onu fixture: a fresh ONU per test, a state to start from, faults in a process of their own."""

from __future__ import annotations

import errno
import json
import os
import textwrap

import pytest

import tarvish
from tarvish import Command
from tarvish.testing import Onu

pytest_plugins = ["pytester"]


# The next two run in this order: the first's changes must not reach the second.
def test_isolation_first_changes_the_onu(onu: Onu) -> None:
    assert tarvish.add_shaper(1, 2, 3) == 1
    tarvish.set_laser_enable(0, 0)
    tarvish.set_log_level(3)
    assert "shapers" in onu.state()


def test_isolation_second_sees_the_defaults(onu: Onu) -> None:
    assert "shapers" not in onu.state()
    with pytest.raises(tarvish.DriverRefused):
        tarvish.get_shaper(1)
    assert tarvish.add_shaper(4, 5, 6) == 1
    assert tarvish.get_llid(0) == 1
    assert tarvish.get_log_level() == 0


@pytest.mark.onu(state={"shapers": {"3": {"first": 10, "second": 20, "third": 30}}, "pid": 5})
def test_a_state_given_as_a_dict(onu: Onu) -> None:
    assert tarvish.get_shaper(3) == tarvish.Shaper(3, 10, 20, 30)
    assert tarvish.add_shaper(1, 1, 1) == 1  # the lowest free id


@pytest.mark.onu(state='{"format": "tarvish-sim-state", "version": 1, "transmitter": {"silence": 1}}')
def test_a_state_given_as_json(onu: Onu) -> None:
    assert tarvish.get_llid(0) == 0xFFFF


def test_the_state_changed_between_calls(onu: Onu) -> None:
    tarvish.write_registers(0x1000, [7])
    onu.update({"transmitter": {"laser": 0}, "registers": {"0x1004": 8}})
    assert tarvish.get_llid(0) == 0xFFFF
    assert tarvish.read_registers(0x1000, 2) == [7, 8]
    onu.write({"links": {"0": {"llid": 9, "registered": True}}})
    assert tarvish.get_llid(0) == 9 and tarvish.read_registers(0x1000, 1) == [0]
    onu.reset()
    assert tarvish.get_llid(0) == 1


def test_a_linked_state_file_stays_a_link(onu: Onu) -> None:
    # Written through a link, the file it names is replaced, under its
    # lock (the simulator's), and the link stays.
    target = onu.path.parent / "target.json"
    target.write_text(onu.path.read_text())
    link = onu.path.parent / "link.json"
    link.symlink_to(target.name)
    linked = Onu(link, None, onu.faults)
    linked.write({"pid": 7})
    assert link.is_symlink() and os.readlink(link) == "target.json"
    assert json.loads(target.read_text())["pid"] == 7
    assert (onu.path.parent / "target.json.lock").exists()
    assert not (onu.path.parent / "link.json.lock").exists()


def test_exchanges_are_this_test_s(onu: Onu) -> None:
    tarvish.get_llid(1)
    tarvish.set_tx_power(0, 5)
    assert [(x["command"], x["result"]) for x in onu.exchanges()] == [("EPON_CMD_LLID", 0),
                                                                      ("EPON_CMD_TX_POWER", 0)]


@pytest.mark.onu(state={"pid": 42}, fail={Command.SHAPER: errno.ENOSPC}, refuse={Command.FEC: 9})
def test_a_test_with_faults_has_a_process_and_state_of_its_own(onu: Onu) -> None:
    assert os.environ["TARVISH_SIM_STATE"] == str(onu.path)
    assert onu.state()["pid"] == 42
    assert onu.faults.fail == {Command.SHAPER: errno.ENOSPC} and onu.faults.refuse == {Command.FEC: 9}
    with pytest.raises(OSError) as failed:
        tarvish.add_shaper(1, 2, 3)
    assert failed.value.errno == errno.ENOSPC
    assert tarvish.get_llid(0) == 1


def test_a_test_s_own_process_reports_its_outcome(pytester: pytest.Pytester) -> None:
    # One passes, one fails, one skips, each under faults; each outcome must arrive here as it was.
    pytester.makepyfile(test_inner=textwrap.dedent("""
        import errno, pytest, tarvish

        @pytest.mark.onu(fail={"EPON_CMD_LLID": errno.EIO})
        def test_passes(onu):
            with pytest.raises(OSError):
                tarvish.get_llid(0)

        @pytest.mark.onu(refuse={"EPON_CMD_LLID": 3})
        def test_fails(onu):
            assert tarvish.get_llid(0) == 1, "refused, so never reached"

        @pytest.mark.onu(absent=True)
        def test_skips(onu):
            pytest.skip("on purpose")
    """))
    result = pytester.runpytest_subprocess("-p", "tarvish.testing", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, failed=1, skipped=1)
    result.stdout.fnmatch_lines(["*DriverRefused*code 3*"])


@pytest.mark.parametrize("marker,message", [
    ('refuse={"EPON_CMD_LLID": 256}', "256 for 'EPON_CMD_LLID' is not 1..255"),
    ('fail={"EPON_CMD_NONE": 5}', "unknown command 'EPON_CMD_NONE'"),
    ("fail={24: 5}", "24 is not a valid Command"),
    ("state=[1]", "state must be a dict or JSON text, not list"),
    ("faults=True", "unknown settings faults"),
])
def test_a_bad_marker_is_refused_before_any_test(pytester: pytest.Pytester, marker: str, message: str) -> None:
    pytester.makepyfile(test_inner=f"import pytest\n@pytest.mark.onu({marker})\ndef test_never_runs(onu):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "tarvish.testing", "-p", "no:cacheprovider")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([f"*test_never_runs*{message}*"])


def test_without_the_simulator_the_fixture_says_how(pytester: pytest.Pytester,
                                                    monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("LD_PRELOAD")
    pytester.makepyfile(test_inner="def test_needs_onu(onu):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "tarvish.testing", "-p", "no:cacheprovider")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*not preloaded*tarvish-sim -- /usr/bin/python3 -m pytest*"])


def test_faults_in_force_read_from_the_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    from tarvish.testing import Faults

    monkeypatch.setenv("TARVISH_SIM_FAIL", "5:5,19:28")
    monkeypatch.setenv("TARVISH_SIM_REFUSE", "9:3")
    monkeypatch.delenv("TARVISH_SIM_ABSENT", raising=False)
    faults = Faults.in_force()
    assert faults == Faults({Command.LLID: 5, Command.SHAPER: 28}, {Command.FEC: 3}, False)
    assert faults.environment() == {"TARVISH_SIM_FAIL": "5:5,19:28", "TARVISH_SIM_REFUSE": "9:3"}
