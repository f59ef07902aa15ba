"""The lab on one PC: scenarios, faults by count and by chance, several ONUs, recordings as tests."""

from __future__ import annotations

import ctypes
import errno
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import tarvish
from tarvish import Command
from tarvish.testing import Onu, Rule, replay, tool

pytest_plugins = ["pytester"]

LLID_OF_LINK_0 = "import tarvish; print(tarvish.get_llid(0))"
# Python starts programs through vfork, and the child's closing of every descriptor reaches
# the interposer's record of this process's device (test_a_vfork_child_leaves_the_device_open):
# the programs here keep the descriptors, so that this process keeps its device.


def llid_in(env: dict[str, str]) -> int:
    """Link 0's LLID, as another program running against the ONU of `env` sees it."""
    got = subprocess.run([sys.executable, "-c", LLID_OF_LINK_0], env=env, capture_output=True, text=True,
                         check=True, close_fds=False)
    return int(got.stdout)


def outcomes(call: object, times: int) -> list[str]:
    """What each of `times` calls gave: its answer, or the errno or refusal code that stopped it."""
    seen = []
    for _ in range(times):
        try:
            seen.append(str(call()))  # type: ignore[operator]
        except tarvish.DriverRefused as refused:
            seen.append(f"refused {refused.code}")
        except OSError as failed:
            seen.append(errno.errorcode[failed.errno or 0])
    return seen


def down(llid: int) -> dict[str, object]:
    return {"links": {"0": {"registered": False}}} if llid < 0 else {"links": {"0": {"registered": True, "llid": llid}}}


# Scenarios

@pytest.mark.onu(scenario={"steps": [
    {"after": {"command": "llid", "count": 3}, "state": down(-1)},
    {"after": {"command": "EPON_CMD_LLID", "count": 5}, "state": down(7)},
    {"after": {"command": Command.MPCP_STATUS.value, "count": 1}, "state": down(-1)},
]})
def test_a_flap_by_exchanges_lands_after_the_exchanges_it_names(onu: Onu) -> None:
    assert [tarvish.get_llid(0) for _ in range(6)] == [1, 1, 1, 0xFFFF, 0xFFFF, 7]
    # The next step waits for its own count, and the one after it, in order.
    assert tarvish.get_mpcp_status(0) == 2
    assert tarvish.get_llid(0) == 0xFFFF


@pytest.mark.onu(scenario={"steps": [
    {"at": 0.3, "state": down(-1)},
    {"at": 0.8, "state": down(2)},
]})
def test_a_polling_program_sees_a_timed_flap_in_order(onu: Onu) -> None:
    started = time.monotonic()
    seen: list[tuple[float, int]] = []
    while time.monotonic() - started < 1.2:
        seen.append((time.monotonic() - started, tarvish.get_llid(0)))
        time.sleep(0.01)
    phases = [llid for i, (_, llid) in enumerate(seen) if i == 0 or seen[i - 1][1] != llid]
    assert phases == [1, 0xFFFF, 2]
    # Never before its time (counted from the first exchange, which came after `started`).
    assert min(t for t, llid in seen if llid == 0xFFFF) >= 0.3
    assert min(t for t, llid in seen if llid == 2) >= 0.8
    assert onu.state()["links"]["0"] == {"llid": 2, "registered": True}


@pytest.mark.onu(scenario={"steps": [
    {"after": {"command": "llid", "count": 2}, "state": down(-1)},
    {"after": {"command": "llid", "count": 4}, "state": down(9)},
]})
def test_the_steps_and_the_count_are_shared_by_the_programs_on_the_onu(onu: Onu) -> None:
    # This process and two others take turns; the count is theirs together.
    assert tarvish.get_llid(0) == 1
    assert llid_in(onu.env) == 1
    assert tarvish.get_llid(0) == 0xFFFF
    assert llid_in(onu.env) == 0xFFFF
    assert tarvish.get_llid(0) == 9


@pytest.mark.onu(state={"stats": {"pon": {"rx_frames": 10}}}, scenario={"steps": [
    {"after": {"command": "pid", "count": 1}, "increase": {"stats": {"pon": {"rx_frames": 5}},
                                                         "ctc": {"alarm_states": {"7": 1}}}},
    {"after": {"command": "pid", "count": 2}, "state": {"ctc": {"alarm_states": {"7": 0}}},
     "increase": {"stats": {"pon": {"rx_frames": 18446744073709551615}}}},
]})
def test_increases_add_to_what_the_onu_holds_and_wrap_as_counters(onu: Onu) -> None:
    tarvish.set_pid(1)
    assert onu.state()["stats"]["pon"]["rx_frames"] == 15
    assert tarvish.get_ctc_alarm_states([7]) == [tarvish.CtcAlarmState(7, 1)]
    tarvish.set_pid(2)
    assert onu.state()["stats"]["pon"]["rx_frames"] == 14  # 15 + 2**64 - 1
    assert tarvish.get_ctc_alarm_states([7]) == [tarvish.CtcAlarmState(7, 0)]


@pytest.mark.onu(scenario={"steps": [{"after": {"command": "llid", "count": 1}, "state": down(-1)}]},
                 fail={Command.LLID: (errno.EIO, "3")})
def test_the_program_s_errno_survives_the_exchanges_that_succeed(onu: Onu) -> None:
    tarvish.get_mpcp_status(0)  # the channel opened
    for _ in range(2):  # the step applied after the first
        ctypes.set_errno(errno.ERANGE)
        tarvish.get_llid(0)
        assert ctypes.get_errno() == errno.ERANGE


@pytest.mark.parametrize("step,message", [
    ({"at": 1, "state": {"links": {"8": {"llid": 2}}}}, "steps.0.state.links.8: key out of range 0..7"),
    ({"at": 1, "state": {"transmitter": {"laser": 256}}}, "steps.0.state.transmitter.laser: 256 is out of range"),
    ({"at": 1, "increase": {"links": {"0": {"registered": True}}}},
     "steps.0.increase.links.0.registered: true or false cannot be increased"),
    ({"at": 1, "state": {"format": "tarvish-sim-state"}}, "steps.0.state.format: unknown key"),
    ({"after": {"command": "nope", "count": 1}, "state": {}}, 'steps.0.after.command: unknown command "nope"'),
    ({"after": {"command": "llid", "count": 0}, "state": {}}, "steps.0.after.count: expected an integer 1 or more"),
    ({"at": 1, "after": {"command": "llid", "count": 1}, "state": {}}, 'steps.0: expected one of "at"'),
    ({"at": 1}, 'steps.0: expected "state"'),
])
def test_a_step_that_fits_no_state_file_is_refused_before_any_test(
        pytester: pytest.Pytester, step: dict[str, object], message: str) -> None:
    scenario = json.dumps({"steps": [step]})
    pytester.makepyfile(test_inner=f"import pytest\n@pytest.mark.onu(scenario={scenario!r})\n"
                                   "def test_never_runs(onu):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "tarvish.testing", "-p", "no:cacheprovider")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([f"*test_never_runs*{message}*"])


# Faults by count and by chance

@pytest.mark.parametrize("when,expected", [
    pytest.param(3, ["1", "1", "EIO", "1", "1"], marks=pytest.mark.onu(fail={Command.LLID: (errno.EIO, 3)})),
    pytest.param("4-", ["1", "1", "1", "ETIMEDOUT", "ETIMEDOUT"],
                 marks=pytest.mark.onu(fail={"EPON_CMD_LLID": Rule(errno.ETIMEDOUT, "4-")})),
    pytest.param("2", ["1", "refused 9", "1", "1", "1"], marks=pytest.mark.onu(refuse={Command.LLID: (9, "2")})),
    # A failure outranks a refusal of the same exchange.
    pytest.param("2-", ["1", "EIO", "refused 9", "refused 9", "refused 9"],
                 marks=pytest.mark.onu(fail={Command.LLID: (errno.EIO, 2)}, refuse={Command.LLID: (9, "2-")})),
])
def test_counted_faults_land_on_the_exchanges_they_name(onu: Onu, when: object, expected: list[str]) -> None:
    tarvish.get_mpcp_status(0)  # another command's exchanges count apart
    assert outcomes(lambda: tarvish.get_llid(0), 5) == expected


def chance_run(seed: int, *extra: str) -> list[int]:
    """The LLID exchanges (from 1) that failed in 60, under tarvish-sim --fail=LLID:30% --seed=SEED."""
    sim = tool("tarvish-sim")
    assert sim is not None
    script = ("import tarvish\nfailed = []\nfor n in range(1, 61):\n    try:\n        tarvish.get_llid(0)\n"
              "    except OSError:\n        failed.append(n)\n    except tarvish.DriverRefused:\n        pass\n"
              "print(failed)\n")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("TARVISH_SIM_")}
    got = subprocess.run([str(sim), "--fail=LLID:30%", *extra, f"--seed={seed}", "--", sys.executable, "-c", script],
                         env=env, capture_output=True, text=True, check=True, close_fds=False)
    failed: list[int] = json.loads(got.stdout.splitlines()[-1])
    return failed


def test_faults_by_chance_the_same_seed_the_same_exchanges() -> None:
    first = chance_run(7)
    assert chance_run(7) == first
    assert chance_run(8) != first
    assert 5 <= len(first) <= 40  # about 18 of 60
    # A refusal by chance of the same command, from the same seed, falls elsewhere.
    assert chance_run(7, "--refuse=LLID=3:30%") == first


def test_programs_at_once_share_one_count_and_each_step_once(tmp_path: Path) -> None:
    # 4 programs of 50 exchanges each, at once: the 100th to 200th of the tree fail, and the
    # step after the 100th adds to the pid once.
    sim = tool("tarvish-sim")
    assert sim is not None
    (tmp_path / "scenario.json").write_text(json.dumps(
        {"steps": [{"after": {"command": "llid", "count": 100}, "increase": {"pid": 1}}]}))
    script = ("import tarvish\nfailed = 0\nfor _ in range(50):\n    try:\n        tarvish.get_llid(0)\n"
              "    except OSError:\n        failed += 1\nprint(failed)\n")
    programs = " & ".join(f"'{sys.executable}' -c '{script}' > {i}.out" for i in range(4))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("TARVISH_SIM_")}
    subprocess.run([str(sim), "--fail=LLID:100-", f"--scenario={tmp_path}/scenario.json", f"--state={tmp_path}/onu.json",
                    "--", "sh", "-c", programs + "; wait"], cwd=tmp_path, env=env, check=True, capture_output=True,
                   close_fds=False)
    # The library's error lines come first on standard output; the count last.
    assert sum(int((tmp_path / f"{i}.out").read_text().splitlines()[-1]) for i in range(4)) == 101
    assert json.loads((tmp_path / "onu.json").read_text())["pid"] == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["0.out", "1.out", "2.out", "3.out", "onu.json",
                                                          "onu.json.lock", "scenario.json"]


@pytest.mark.onu(fail={Command.LLID: (errno.EIO, "30%")}, seed=7)
def test_the_marker_s_seed_decides_as_tarvish_sim_s(onu: Onu) -> None:
    seen = outcomes(lambda: tarvish.get_llid(0), 60)
    assert [n for n, outcome in enumerate(seen, 1) if outcome == "EIO"] == chance_run(7)


def test_a_vfork_child_leaves_the_device_open(onu: Onu) -> None:
    # In a program of its own, whose device the fault would leave unusable.
    script = ("import subprocess, sys, tarvish\ntarvish.get_llid(0)\n"
              "subprocess.run([sys.executable, '-c', 'pass'], check=True)\nprint(tarvish.get_llid(0))\n")
    got = subprocess.run([sys.executable, "-c", script], env=onu.env, capture_output=True, text=True,
                         check=False, close_fds=False)
    assert got.returncode == 0, got.stdout + got.stderr


def test_a_test_in_a_process_of_its_own_leaves_this_process_s_device_usable(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(test_inner=textwrap.dedent("""
        import errno, pytest, tarvish

        def test_before(onu):
            assert tarvish.get_llid(0) == 1

        @pytest.mark.onu(fail={"EPON_CMD_FEC": errno.EIO})
        def test_own_process(onu):
            assert tarvish.get_llid(0) == 1

        def test_after(onu):
            assert tarvish.get_llid(0) == 1
    """))
    result = pytester.runpytest_subprocess("-p", "tarvish.testing", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=3)


# Several ONUs

@pytest.mark.onu(count=3, state=[{"pid": 10}, {"pid": 11}, {"pid": 12}])
def test_each_onu_is_its_own(onu: list[Onu]) -> None:
    assert len({device.path for device in onu}) == 3
    assert [device.state()["pid"] for device in onu] == [10, 11, 12]
    # A program per ONU at once, each changing its own.
    programs = [subprocess.Popen([sys.executable, "-c", f"import tarvish; tarvish.set_pid({100 + i})"],
                                 env=device.env, close_fds=False) for i, device in enumerate(onu)]
    assert [p.wait() for p in programs] == [0, 0, 0]
    assert [device.state()["pid"] for device in onu] == [100, 101, 102]
    onu[2].update(down(-1))
    assert [llid_in(device.env) for device in onu] == [1, 1, 0xFFFF]
    assert tarvish.get_llid(0) == 1  # this process's is the first


@pytest.mark.onu(count=2, fail={Command.LLID: (errno.EIO, 1)})
def test_each_onu_counts_its_own_exchanges(onu: list[Onu]) -> None:
    with pytest.raises(OSError):
        tarvish.get_llid(0)
    assert tarvish.get_llid(0) == 1
    with pytest.raises(subprocess.CalledProcessError):
        llid_in(onu[1].env)  # the first of its own
    assert llid_in(onu[1].env) == 1


# Recordings as tests

PROGRAM = "import tarvish\nprint(tarvish.get_llid(0))\nprint(tarvish.add_shaper(1000, {second}, 3))\n"


def test_a_recording_replayed_passes_and_fails_when_the_program_changes(onu: Onu, tmp_path: Path) -> None:
    trace = tool("tarvish-trace")
    assert trace is not None
    (tmp_path / "manager.py").write_text(PROGRAM.format(second=2000))
    subprocess.run([str(trace), f"--record={tmp_path}/field.rec", "--", sys.executable, "manager.py"],
                   cwd=tmp_path, env=onu.env, check=True, capture_output=True)

    done = replay(tmp_path / "field.rec", [sys.executable, "manager.py"], cwd=tmp_path)
    assert done.stdout == "1\n1\n"
    assert "2 of 2 recorded exchanges matched" in done.stderr

    (tmp_path / "manager.py").write_text(PROGRAM.format(second=2001))
    with pytest.raises(AssertionError) as differs:
        replay(tmp_path / "field.rec", [sys.executable, "manager.py"], cwd=tmp_path)
    assert "status 3" in str(differs.value)
    assert "EPON_CMD_SHAPER second: recorded 2000, sent 2001" in str(differs.value)
    # What the recording leaves out of the comparison, the replay's options say.
    replay(tmp_path / "field.rec", [sys.executable, "manager.py"], "--ignore=SHAPER.second", cwd=tmp_path)
