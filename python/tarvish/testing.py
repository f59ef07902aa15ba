"""pytest plugin: every test that asks for the `onu` fixture gets its own simulated ONU.

Run pytest under the simulator, which must be preloaded into the process with a
state file (see docs/python.md):

    tarvish-sim -- /usr/bin/python3 -m pytest -p tarvish.testing

The simulator reads its settings once per process, and its state file on every
exchange. So the fixture gives each test a fresh ONU by rewriting that one file
before the test; a test that needs fault settings (`@pytest.mark.onu(fail=...,
refuse=..., absent=...)`) or a scenario runs in a pytest process of its own,
started with those settings and a state file of its own, and its outcome is
reported here. `count=N` gives a test N ONUs, each with the environment a
program needs to run against it; `replay()` runs a program against a recording.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

import tarvish

from .header import Command

FORMAT = {"format": "tarvish-sim-state", "version": 1}
_CHILD = "TARVISH_TESTING_NODE"  # set in a test's own process: the node it runs
_REPORTS = "TARVISH_TESTING_REPORTS"  # where that process writes its reports
_SETTINGS = ("TARVISH_SIM_FAIL", "TARVISH_SIM_REFUSE", "TARVISH_SIM_ABSENT", "TARVISH_SIM_SEED",
             "TARVISH_SIM_SCENARIO", "TARVISH_SIM_PROGRESS")
# The exchanges a fault hits, as tarvish-sim takes them: the Nth, the Nth and after, by chance.
_WHEN = re.compile(r"[1-9][0-9]*-?|[0-9]{1,3}(?:\.[0-9]{1,4})?%")


def _when(when: str) -> bool:
    return bool(_WHEN.fullmatch(when)) and (not when.endswith("%") or 0 < float(when[:-1]) <= 100)
_config: pytest.Config | None = None


@dataclass(frozen=True)
class Rule:
    """A fault on some of a command's exchanges only: `when` is "N" (the Nth, from 1),
    "N-" (the Nth and every one after it) or "P%" (each by chance, from the seed)."""

    value: int
    when: str


@dataclass(frozen=True)
class Faults:
    """The simulator's fault settings: a command's ioctl fails with an errno, the
    driver refuses a command with a code (on every exchange, or as a `Rule` says),
    or the device is absent; `seed` decides the faults by chance."""

    fail: Mapping[Command, int | Rule] = field(default_factory=dict)
    refuse: Mapping[Command, int | Rule] = field(default_factory=dict)
    absent: bool = False
    seed: int = 0

    def __bool__(self) -> bool:
        return bool(self.fail or self.refuse or self.absent)

    def environment(self) -> dict[str, str]:
        """The settings as the preloaded simulator reads them; empty ones are left out."""
        env = {}
        for name, table in (("TARVISH_SIM_FAIL", self.fail), ("TARVISH_SIM_REFUSE", self.refuse)):
            if table:
                env[name] = ",".join(f"{int(c)}:{v.value}:{v.when}" if isinstance(v, Rule) else f"{int(c)}:{v}"
                                     for c, v in sorted(table.items()))
        if self.absent:
            env["TARVISH_SIM_ABSENT"] = "1"
        if self.seed:
            env["TARVISH_SIM_SEED"] = str(self.seed)
        return env

    @classmethod
    def of(cls, fail: Mapping[Any, Any] | None = None, refuse: Mapping[Any, Any] | None = None,
           absent: bool = False, seed: int = 0) -> Faults:
        """Faults from a marker's arguments: commands as Command, codes or EPON_CMD_ names; each
        value a number, or (number, WHEN) for some exchanges only, WHEN as in `Rule` (an int: the Nth)."""
        if not isinstance(seed, int) or not 0 <= seed < 1 << 64:
            raise ValueError(f"seed: {seed!r} is not 0..2**64-1")
        return cls(_table(fail or {}, "fail", 4095), _table(refuse or {}, "refuse", 255), bool(absent), seed)

    @classmethod
    def in_force(cls) -> Faults:
        """The settings this process's simulator was started with."""
        tables = []
        for name, limit in (("TARVISH_SIM_FAIL", 4095), ("TARVISH_SIM_REFUSE", 255)):
            given: dict[int, Any] = {}
            for item in os.environ.get(name, "").split(","):
                code, _, rest = item.partition(":")
                value, _, when = rest.partition(":")
                if code.isdigit() and value.isdigit() and (not when or _when(when)):
                    given[int(code)] = (int(value), when) if when else int(value)  # the simulator ignores others too
            tables.append(_table(given, name, limit))
        seed = os.environ.get("TARVISH_SIM_SEED", "")
        return cls(tables[0], tables[1], os.environ.get("TARVISH_SIM_ABSENT") == "1",
                   int(seed) if seed.isdigit() else 0)


def _command(key: Any) -> Command:
    if isinstance(key, str):
        name = key.removeprefix("EPON_CMD_")
        if name in Command.__members__:
            return Command[name]
        raise ValueError(f"unknown command {key!r}")
    return Command(key)


def _table(given: Mapping[Any, Any], what: str, limit: int) -> dict[Command, int | Rule]:
    table: dict[Command, int | Rule] = {}
    for key, value in given.items():
        when: Any = None
        if isinstance(value, Rule):
            value, when = value.value, value.when
        elif isinstance(value, tuple) and len(value) == 2:
            value, when = value
        if when is not None:
            when = str(when) if isinstance(when, (int, str)) and not isinstance(when, bool) else ""
            if not _when(when):
                raise ValueError(f"{what}: {value!r} for {key!r}: WHEN is N (the Nth exchange), "
                                 "'N-' (the Nth and after) or 'P%' (by chance, above 0)")
        if not isinstance(value, int) or not 1 <= value <= limit:
            raise ValueError(f"{what}: {value!r} for {key!r} is not 1..{limit}")
        table[_command(key)] = Rule(value, when) if when is not None else value
    return table


@dataclass(frozen=True)
class _Marker:
    """What a test's `onu` marker asks for."""

    states: tuple[Any, ...] = (None,)  # each ONU's starting state
    faults: Faults = Faults()
    scenario: str | None = None  # the scenario file's JSON text
    count: int | None = None  # None: one ONU, not a list

    def own_process(self) -> bool:
        return bool(self.faults) or self.scenario is not None


_MARKER_SETTINGS = ("state", "fail", "refuse", "absent", "seed", "scenario", "count")


def _state(state: Any) -> Any:
    if not (state is None or isinstance(state, (str, Mapping))):
        raise ValueError(f"onu marker: state must be a dict or JSON text, not {type(state).__name__}")
    return state


def _settings(item: pytest.Item) -> _Marker:
    marker = item.get_closest_marker("onu")
    if marker is None:
        return _Marker()
    if marker.args:
        raise ValueError(f"onu marker: give its settings by name ({'=, '.join(_MARKER_SETTINGS)}=)")
    kwargs = dict(marker.kwargs)
    unknown = set(kwargs) - set(_MARKER_SETTINGS)
    if unknown:
        raise ValueError(f"onu marker: unknown settings {', '.join(sorted(unknown))}")
    count = kwargs.pop("count", None)
    if count is not None and (not isinstance(count, int) or isinstance(count, bool) or count < 1):
        raise ValueError(f"onu marker: count must be an int 1 or more, not {count!r}")
    state = kwargs.pop("state", None)
    if isinstance(state, (list, tuple)) and count is not None:
        if len(state) != count:
            raise ValueError(f"onu marker: {len(state)} states for {count} ONUs")
        states = tuple(_state(s) for s in state)
    else:
        states = (_state(state),) * (count or 1)
    scenario = kwargs.pop("scenario", None)
    if isinstance(scenario, os.PathLike):
        scenario = Path(scenario).read_text(encoding="utf-8")
    elif isinstance(scenario, Mapping):
        scenario = json.dumps(scenario)
    elif not (scenario is None or isinstance(scenario, str)):
        raise ValueError(f"onu marker: scenario must be a dict, JSON text or a path, not {type(scenario).__name__}")
    if scenario is not None and (why := _refused_scenario(scenario)):
        raise ValueError(f"onu marker: scenario: {why}")
    return _Marker(states, Faults.of(**kwargs), scenario, count)


def _mapped(name: str) -> Path | None:
    """Where the library `name` mapped into this process lives."""
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        for line in maps:
            path = line.rstrip().partition("/")
            if path[1] and path[2].endswith("/" + name):
                return Path("/" + path[2])
    return None


def tool(name: str) -> Path | None:
    """The installed program `name` (tarvish-sim, tarvish-replay) of the tree whose simulator or
    library this process loaded, else the one on PATH."""
    for library in (_mapped("libtarvish-sim.so"), _mapped("libtarvish.so.1")):
        for directory in library.parents if library else ():
            if (directory / "bin" / name).is_file():
                return directory / "bin" / name
    found = shutil.which(name)
    return Path(found) if found else None


_scenario_checks: dict[tuple[str, str], str] = {}


def _refused_scenario(text: str) -> str:
    """Why the simulator would refuse the scenario `text` (its line), or "" when it would not
    or tarvish-sim is not at hand to tell (the simulator then says so at the test's first exchange)."""
    sim = tool("tarvish-sim")
    profile = os.environ.get("TARVISH_PROFILE", "")
    if sim is None or (text, profile) in _scenario_checks:
        return _scenario_checks.get((text, profile), "")
    with tempfile.TemporaryDirectory(prefix="tarvish-scenario.") as tmp:
        (Path(tmp) / "scenario.json").write_text(text, encoding="utf-8")
        args = [str(sim), f"--scenario={tmp}/scenario.json"] + ([f"--profile={profile}"] if profile else [])
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        run = subprocess.run(args + ["--", "true"], env=env, capture_output=True, text=True, check=False)
    why = run.stderr.strip().replace(f"{tmp}/scenario.json: ", "") if run.returncode else ""
    _scenario_checks[(text, profile)] = why
    return why


def _document(state: Mapping[str, Any] | str | None) -> str:
    if state is None:
        return json.dumps(FORMAT)
    if isinstance(state, str):
        return state
    return json.dumps({**FORMAT, **state}, indent=2)


def _merge(into: dict[str, Any], changes: Mapping[str, Any]) -> None:
    for key, value in changes.items():
        if isinstance(value, Mapping) and isinstance(into.get(key), dict):
            _merge(into[key], value)
        else:
            into[key] = value


class Onu:
    """One test's simulated ONU: its state file and the settings in force."""

    def __init__(self, path: Path, start: Mapping[str, Any] | str | None, faults: Faults,
                 env: Mapping[str, str] | None = None) -> None:
        self.path = path
        self.start = start
        self.faults = faults
        # What a program needs to run against this ONU: subprocess.run(..., env=onu.env).
        self.env = dict(os.environ if env is None else env)
        trace = self.env.get("TARVISH_TRACE_FILE")
        self._trace = Path(trace) if trace and self.env.get("TARVISH_TRACE_FORMAT") == "json" else None
        self._trace_from = 0

    def state(self) -> dict[str, Any]:
        """The state file as it stands. Keys left out take the defaults; the simulator
        writes the whole ONU back at the first exchange that changes it."""
        document: dict[str, Any] = json.loads(self.path.read_text(encoding="utf-8"))
        return document

    def write(self, state: Mapping[str, Any] | str) -> None:
        """Replace the ONU: a dict (format and version added) or a state file's JSON text."""
        text = _document(state)
        # Under the simulator's own lock, written aside and renamed into place, so
        # that no exchange ever reads half a file. A link stands for the file it
        # names, as for the simulator: that file is replaced and its lock taken.
        target = Path(os.path.realpath(self.path))
        with open(f"{target}.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            fd, tmp = tempfile.mkstemp(prefix=target.name + ".", dir=target.parent)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            with contextlib.suppress(FileNotFoundError):
                os.chmod(tmp, target.stat().st_mode & 0o7777)
            os.replace(tmp, target)

    def update(self, changes: Mapping[str, Any]) -> None:
        """Merge `changes` into the state as it stands (objects key by key) and write it back."""
        document = self.state()
        _merge(document, changes)
        self.write(document)

    def reset(self) -> None:
        """Back to the state the test started from."""
        self.write(self.start if self.start is not None else {})
        if self._trace is not None:
            self._trace_from = self._trace.stat().st_size if self._trace.exists() else 0

    def exchanges(self) -> list[dict[str, Any]]:
        """The trace's records of every exchange (ioctl) since the test (or its last
        reset) began, the device's opens and closes left out: needs the JSON trace
        in a file, `tarvish-sim --trace-json=FILE`."""
        if self._trace is None:
            raise RuntimeError("no JSON trace file: run pytest under tarvish-sim --trace-json=FILE")
        with open(self._trace, "rb") as f:
            f.seek(self._trace_from)
            records = [json.loads(line) for line in f.read().splitlines() if line.strip()]
        return [r for r in records if r.get("call") == "ioctl"]


def simulator_preloaded() -> bool:
    """Whether libtarvish-sim.so is mapped into this process."""
    return _mapped("libtarvish-sim.so") is not None


def _another(directory: Path, i: int, faults: Faults) -> dict[str, str]:
    """The environment of the ith ONU of a test, its files in `directory`: this process's
    simulator and settings, with a state file, a count of exchanges and a trace of its own."""
    env = {k: v for k, v in os.environ.items() if k not in _SETTINGS}
    env.update(faults.environment())
    env["TARVISH_SIM_STATE"] = str(directory / f"onu{i}.json")
    if "TARVISH_SIM_SCENARIO" in os.environ:
        env["TARVISH_SIM_SCENARIO"] = os.environ["TARVISH_SIM_SCENARIO"]
    env["TARVISH_SIM_PROGRESS"] = str(directory / f"onu{i}.progress")
    if "TARVISH_TRACE_FILE" in env:
        env["TARVISH_TRACE_FILE"] = str(directory / f"onu{i}.trace")
    return env


_HOW = "run pytest under the simulator: tarvish-sim -- /usr/bin/python3 -m pytest -p tarvish.testing"


@pytest.fixture
def onu(request: pytest.FixtureRequest) -> Iterator[Onu | list[Onu]]:
    """A fresh simulated ONU for this test: `@pytest.mark.onu(state=...)` gives its
    starting state (a dict or JSON text; the defaults otherwise). With `count=N`, a list
    of N ONUs: the first is this process's, each other one a state file of its own that
    programs started with its `env` reach."""
    path = os.environ.get("TARVISH_SIM_STATE")
    if not simulator_preloaded():
        pytest.fail(f"the simulator is not preloaded: {_HOW}", pytrace=False)
    if not path:
        pytest.fail(f"the simulator has no state file (TARVISH_SIM_STATE): {_HOW}", pytrace=False)
    asked = _settings(request.node)
    faults = Faults.in_force()
    if asked.faults and asked.faults != faults:
        pytest.fail(f"this process runs with {faults}, the test asks for {asked.faults}", pytrace=False)
    level = tarvish.get_log_level()
    with tempfile.TemporaryDirectory(prefix="tarvish-onus.") as others:
        devices = [Onu(Path(path), asked.states[0], faults)]
        for i, start in enumerate(asked.states[1:], 1):
            env = _another(Path(others), i, faults)
            devices.append(Onu(Path(env["TARVISH_SIM_STATE"]), start, faults, env))
        for device in devices:
            device.reset()
        yield devices if asked.count is not None else devices[0]
    tarvish.set_log_level(level)  # the library's one process-wide setting


def pytest_configure(config: pytest.Config) -> None:
    global _config
    _config = config
    config.addinivalue_line(
        "markers",
        "onu(state=None, fail=None, refuse=None, absent=False, seed=0, scenario=None, count=None): "
        "the test's simulated ONU (count: a list of that many), its starting state, fault settings and "
        "scenario; a test with faults or a scenario runs in a process of its own",
    )


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        try:
            _settings(item)
        except ValueError as e:
            raise pytest.UsageError(f"{item.nodeid}: {e}") from None


def _own_process(item: pytest.Item, asked: _Marker) -> list[pytest.TestReport]:
    config = item.config
    with tempfile.TemporaryDirectory(prefix="tarvish-onu.") as tmp:
        state, reports = Path(tmp) / "onu.json", Path(tmp) / "reports.jsonl"
        state.write_text(_document(None), encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if k not in _SETTINGS}
        env.update(asked.faults.environment())
        # Counted from the test's first exchange, for every process that shares its state file.
        env["TARVISH_SIM_PROGRESS"] = str(Path(tmp) / "progress")
        if asked.scenario is not None:
            (Path(tmp) / "scenario.json").write_text(asked.scenario, encoding="utf-8")
            env["TARVISH_SIM_SCENARIO"] = str(Path(tmp) / "scenario.json")
        env.update({"TARVISH_SIM_STATE": str(state), _CHILD: item.nodeid, _REPORTS: str(reports)})
        # This package, wherever this process found it.
        here = str(Path(tarvish.__file__).parent.parent)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
        args = [sys.executable, "-m", "pytest", "-p", "tarvish.testing", "-p", "no:cacheprovider", "-q",
                f"--rootdir={config.rootpath}", f"--import-mode={config.option.importmode}"]
        if config.inipath:
            args.append(f"--config-file={config.inipath}")
        run = subprocess.run(args + [item.nodeid], cwd=config.rootpath, env=env,
                             capture_output=True, text=True, check=False)
        lines = reports.read_text(encoding="utf-8").splitlines() if reports.exists() else []
    found = [config.hook.pytest_report_from_serializable(config=config, data=json.loads(line)) for line in lines]
    if not any(r.when == "call" or r.outcome != "passed" for r in found):
        found.append(pytest.TestReport(
            item.nodeid, item.location, {k: 1 for k in item.keywords}, "failed",
            f"the test's own process (status {run.returncode}) reported no result:\n{run.stdout}{run.stderr}",
            "call"))
    return found


@pytest.hookimpl(tryfirst=True)  # type: ignore[misc]  # untyped in pytest 7
def pytest_runtest_protocol(item: pytest.Item, nextitem: pytest.Item | None) -> bool | None:
    asked = _settings(item)
    if not asked.own_process() or os.environ.get(_CHILD) == item.nodeid:
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for report in _own_process(item, asked):
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


def pytest_runtest_logreport(report: pytest.TestReport) -> None:
    path = os.environ.get(_REPORTS)
    if _config is None or not path or report.nodeid != os.environ.get(_CHILD):
        return
    data = _config.hook.pytest_report_to_serializable(config=_config, report=report)
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(data) + "\n")


def _without_layers(env: Mapping[str, str]) -> dict[str, str]:
    """`env` without the simulator, the trace and their settings, which would answer below the replay."""
    ours = ("/libtarvish-sim.so", "/libtarvish-trace.so")
    out = {k: v for k, v in env.items() if not k.startswith(("TARVISH_SIM_", "TARVISH_TRACE_", "TARVISH_RECORD_"))}
    kept = [e for e in re.split("[: ]", env.get("LD_PRELOAD", "")) if e and not e.endswith(ours)]
    out.pop("LD_PRELOAD", None)
    if kept:
        out["LD_PRELOAD"] = ":".join(kept)
    return out


def replay(recording: str | os.PathLike[str], command: Sequence[str | os.PathLike[str]], *options: str,
           env: Mapping[str, str] | None = None, cwd: str | os.PathLike[str] | None = None,
           timeout: float | None = None) -> subprocess.CompletedProcess[str]:
    """Run `command` under tarvish-replay against `recording` (tarvish-replay's own options,
    such as "--ignore=SHAPER.second", before it) and return the finished process, its output
    captured as text. Raises AssertionError with the replay's report when an exchange differed
    from the recording or the status is not 0."""
    __tracebackhide__ = True
    program = tool("tarvish-replay")
    if program is None:
        raise RuntimeError("tarvish-replay not found beside the simulator or the library, nor on PATH")
    args = [str(program), *options, os.fspath(recording), "--", *(os.fspath(word) for word in command)]
    done = subprocess.run(args, env=_without_layers(os.environ if env is None else env), cwd=cwd,
                          capture_output=True, text=True, check=False, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: status {done.returncode}\n{done.stderr}")
    return done


__all__ = ["FORMAT", "Faults", "Onu", "Rule", "onu", "replay", "simulator_preloaded", "tool"]
