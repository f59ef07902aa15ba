"""pytest plugin: every test that asks for the `onu` fixture gets its own simulated ONU.

Run pytest under the simulator, which must be preloaded into the process with a
state file (see docs/python.md):

    tarvish-sim -- /usr/bin/python3 -m pytest -p tarvish.testing

The simulator reads its settings once per process, and its state file on every
exchange. So the fixture gives each test a fresh ONU by rewriting that one file
before the test; a test that needs fault settings (`@pytest.mark.onu(fail=...,
refuse=..., absent=...)`) runs in a pytest process of its own, started with those
settings and a state file of its own, and its outcome is reported here.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

import tarvish

from .header import Command

FORMAT = {"format": "tarvish-sim-state", "version": 1}
_CHILD = "TARVISH_TESTING_NODE"  # set in a test's own process: the node it runs
_REPORTS = "TARVISH_TESTING_REPORTS"  # where that process writes its reports
_SETTINGS = ("TARVISH_SIM_FAIL", "TARVISH_SIM_REFUSE", "TARVISH_SIM_ABSENT")
_config: pytest.Config | None = None


@dataclass(frozen=True)
class Faults:
    """The simulator's fault settings: a command's ioctl fails with an errno, the
    driver refuses a command with a code, or the device is absent."""

    fail: Mapping[Command, int] = field(default_factory=dict)
    refuse: Mapping[Command, int] = field(default_factory=dict)
    absent: bool = False

    def __bool__(self) -> bool:
        return bool(self.fail or self.refuse or self.absent)

    def environment(self) -> dict[str, str]:
        """The settings as the preloaded simulator reads them; empty ones are left out."""
        env = {}
        for name, table in (("TARVISH_SIM_FAIL", self.fail), ("TARVISH_SIM_REFUSE", self.refuse)):
            if table:
                env[name] = ",".join(f"{int(c)}:{v}" for c, v in sorted(table.items()))
        if self.absent:
            env["TARVISH_SIM_ABSENT"] = "1"
        return env

    @classmethod
    def of(cls, fail: Mapping[Any, int] | None = None, refuse: Mapping[Any, int] | None = None,
           absent: bool = False) -> Faults:
        """Faults from a marker's arguments: commands as Command, codes or EPON_CMD_ names."""
        return cls(_table(fail or {}, "fail", 4095), _table(refuse or {}, "refuse", 255), bool(absent))

    @classmethod
    def in_force(cls) -> Faults:
        """The settings this process's simulator was started with."""
        tables = []
        for name, limit in (("TARVISH_SIM_FAIL", 4095), ("TARVISH_SIM_REFUSE", 255)):
            given = {}
            for item in os.environ.get(name, "").split(","):
                code, _, value = item.partition(":")
                if code.isdigit() and value.isdigit():  # the simulator ignores any other item too
                    given[int(code)] = int(value)
            tables.append(_table(given, name, limit))
        return cls(tables[0], tables[1], os.environ.get("TARVISH_SIM_ABSENT") == "1")


def _command(key: Any) -> Command:
    if isinstance(key, str):
        name = key.removeprefix("EPON_CMD_")
        if name in Command.__members__:
            return Command[name]
        raise ValueError(f"unknown command {key!r}")
    return Command(key)


def _table(given: Mapping[Any, int], what: str, limit: int) -> dict[Command, int]:
    table = {}
    for key, value in given.items():
        if not isinstance(value, int) or not 1 <= value <= limit:
            raise ValueError(f"{what}: {value!r} for {key!r} is not 1..{limit}")
        table[_command(key)] = value
    return table


def _settings(item: pytest.Item) -> tuple[Any, Faults]:
    marker = item.get_closest_marker("onu")
    if marker is None:
        return None, Faults()
    if marker.args:
        raise ValueError("onu marker: give its settings by name (state=, fail=, refuse=, absent=)")
    kwargs = dict(marker.kwargs)
    unknown = set(kwargs) - {"state", "fail", "refuse", "absent"}
    if unknown:
        raise ValueError(f"onu marker: unknown settings {', '.join(sorted(unknown))}")
    state = kwargs.pop("state", None)
    if not (state is None or isinstance(state, (str, Mapping))):
        raise ValueError(f"onu marker: state must be a dict or JSON text, not {type(state).__name__}")
    return state, Faults.of(**kwargs)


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

    def __init__(self, path: Path, start: Mapping[str, Any] | str | None, faults: Faults) -> None:
        self.path = path
        self.start = start
        self.faults = faults
        trace = os.environ.get("TARVISH_TRACE_FILE")
        self._trace = Path(trace) if trace and os.environ.get("TARVISH_TRACE_FORMAT") == "json" else None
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
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        return any(line.rstrip().endswith("/libtarvish-sim.so") for line in maps)


_HOW = "run pytest under the simulator: tarvish-sim -- /usr/bin/python3 -m pytest -p tarvish.testing"


@pytest.fixture
def onu(request: pytest.FixtureRequest) -> Iterator[Onu]:
    """A fresh simulated ONU for this test: `@pytest.mark.onu(state=...)` gives its
    starting state (a dict or JSON text; the defaults otherwise)."""
    path = os.environ.get("TARVISH_SIM_STATE")
    if not simulator_preloaded():
        pytest.fail(f"the simulator is not preloaded: {_HOW}", pytrace=False)
    if not path:
        pytest.fail(f"the simulator has no state file (TARVISH_SIM_STATE): {_HOW}", pytrace=False)
    start, asked = _settings(request.node)
    faults = Faults.in_force()
    if asked and asked != faults:
        pytest.fail(f"this process runs with {faults}, the test asks for {asked}", pytrace=False)
    level = tarvish.get_log_level()
    device = Onu(Path(path), start, faults)
    device.reset()
    yield device
    tarvish.set_log_level(level)  # the library's one process-wide setting


def pytest_configure(config: pytest.Config) -> None:
    global _config
    _config = config
    config.addinivalue_line(
        "markers",
        "onu(state=None, fail=None, refuse=None, absent=False): the test's simulated ONU, "
        "its starting state and fault settings; a test with faults runs in a process of its own",
    )


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        try:
            _settings(item)
        except ValueError as e:
            raise pytest.UsageError(f"{item.nodeid}: {e}") from None


def _own_process(item: pytest.Item, faults: Faults) -> list[pytest.TestReport]:
    config = item.config
    with tempfile.TemporaryDirectory(prefix="tarvish-onu.") as tmp:
        state, reports = Path(tmp) / "onu.json", Path(tmp) / "reports.jsonl"
        state.write_text(_document(None), encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if k not in _SETTINGS}
        env.update(faults.environment())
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
    _, faults = _settings(item)
    if not faults or os.environ.get(_CHILD) == item.nodeid:
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for report in _own_process(item, faults):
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


__all__ = ["FORMAT", "Faults", "Onu", "onu", "simulator_preloaded"]
