"""pytest plugin for the system tests: programs started as a user starts them, under the
simulator, the trace or the replay, each test in a directory of its own.

ctest runs a module through run.sh with `-p systest`; systest.cmake's tarvish_systest()
names the build's products in the environment as TARVISH_SYSTEST_<NAME>.

Fixtures:

    built     (session) the products: `built.tool` is TARVISH_SYSTEST_TOOL, "" where the build
              left it out; a name ctest did not set fails the test (skipped outside ctest)
    programs  a Programs in this test's own directory, through the target's emulator where
              TARVISH_SYSTEST_EMULATOR names one

Waiting is on a condition (`wait_until`), never a fixed sleep.
"""

from __future__ import annotations

import contextlib
import os
import shlex
import subprocess
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

_PREFIX = "TARVISH_SYSTEST_"


class Built:
    """The build's products as ctest names them."""

    def __getattr__(self, name: str) -> str:
        value = os.environ.get(_PREFIX + name.upper())
        if value is None:
            if not any(k.startswith(_PREFIX) for k in os.environ):
                pytest.skip("no TARVISH_SYSTEST_ settings: run through ctest")
            pytest.fail(f"{_PREFIX}{name.upper()} is not set: systest.cmake's caller names no {name.upper()}")
        return value


def clean_environment(path: str = "") -> dict[str, str]:
    """This process's environment without a preloaded layer or any TARVISH_ setting, so a
    program sees only what its test gives it; `path` goes before PATH."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVISH_") and k != "LD_PRELOAD"}
    if path:
        env["PATH"] = path + ":" + env.get("PATH", "")
    return env


@dataclass
class Ran:
    """A finished program: status and both outputs (decoded, undecodable bytes replaced)."""

    returncode: int
    stdout: str
    stderr: str


class Programs:
    """Starts programs in `work` with a clean environment plus each run's own settings."""

    def __init__(self, work: Path, emulator: Sequence[str] = (), path: str = "") -> None:
        self.work = work
        self.emulator = list(emulator)
        self.path_first = path

    def path(self, name: str) -> str:
        return str(self.work / name)

    def command(self, argv: Sequence[str], env: Mapping[str, str] | None = None,
                preload: Sequence[str] = (), emulated: bool = True) -> tuple[list[str], dict[str, str]]:
        """The argv and environment that start `argv` with `env` and the `preload`ed layers:
        on a target the emulator takes them as -E settings, so they reach the program alone."""
        given = dict(env or {})
        if preload:
            given["LD_PRELOAD"] = " ".join(preload)
        base = clean_environment(self.path_first)
        if emulated and self.emulator:
            sets = [x for k, v in given.items() for x in ("-E", f"{k}={v}")]
            return self.emulator + sets + list(argv), base
        base.update(given)
        return list(argv), base

    def run(self, argv: Sequence[str], env: Mapping[str, str] | None = None, preload: Sequence[str] = (),
            input: bytes | str | None = None, stdin: Any = subprocess.DEVNULL, emulated: bool = True,
            timeout: float = 300) -> Ran:
        """Runs a program to its end; `input` is its standard input, else `stdin`."""
        argv, environ = self.command(argv, env, preload, emulated)
        if isinstance(input, str):
            input = input.encode()
        kw: dict[str, Any] = {"input": input} if input is not None else {"stdin": stdin}
        done = subprocess.run(argv, env=environ, cwd=self.work, capture_output=True, timeout=timeout, **kw)
        return Ran(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"))

    def start(self, argv: Sequence[str], env: Mapping[str, str] | None = None, preload: Sequence[str] = (),
              emulated: bool = True, **popen: Any) -> subprocess.Popen[bytes]:
        """Starts a program and leaves it running, in a session of its own (for os.killpg)."""
        argv, environ = self.command(argv, env, preload, emulated)
        popen.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(argv, env=environ, cwd=self.work, start_new_session=True, **popen)

    # The wrappers, from the staged tree on `path`, as a user types them.
    @staticmethod
    def under_sim(*options: str) -> list[str]:
        return ["tarvish-sim", *options, "--"]

    @staticmethod
    def under_trace(*options: str) -> list[str]:
        return ["tarvish-trace", *options, "--"]

    @staticmethod
    def under_replay(recording: str, *options: str) -> list[str]:
        return ["tarvish-replay", *options, recording, "--"]


def wait_until(condition: Callable[[], Any], what: str, timeout: float = 60) -> Any:
    """Polls `condition` until it holds (its value is returned); fails naming `what` at the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{timeout} s and still not {what}")
        time.sleep(0.02)


@contextlib.contextmanager
def case(**what: Any) -> Iterator[None]:
    """Names the row of a table a failed assertion came from."""
    try:
        yield
    except AssertionError as e:
        raise AssertionError(f"{', '.join(f'{k}={v!r}' for k, v in what.items())}: {e}") from None


@pytest.fixture(scope="session")
def built() -> Built:
    return Built()


@pytest.fixture
def programs(tmp_path: Path) -> Programs:
    emulator = shlex.split(os.environ.get(_PREFIX + "EMULATOR", ""))
    return Programs(tmp_path, emulator, os.environ.get(_PREFIX + "BIN", ""))
