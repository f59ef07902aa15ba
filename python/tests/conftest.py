"""Paths the build passes to the tests, and the simulator's own profile."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("TARVISH_TEST_SOURCE", Path(__file__).resolve().parents[2]))
PROFILE = SOURCE / "sim" / "profile.json"


@pytest.fixture
def sim_profile(monkeypatch: pytest.MonkeyPatch) -> Path:
    """TARVISH_PROFILE set to the simulator's profile for this test."""
    monkeypatch.setenv("TARVISH_PROFILE", str(PROFILE))
    return PROFILE


def build_dir() -> Path:
    path = os.environ.get("TARVISH_TEST_BUILD")
    if not path:
        pytest.skip("TARVISH_TEST_BUILD (the CMake build tree) is not set: run through ctest")
    return Path(path)


def plain_environment(**extra: str) -> dict[str, str]:
    """This environment without the simulator, the trace, the library's path or this
    source tree's package: a program started with it finds everything on its own."""
    drop = ("LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "TARVISH_LIBRARY")
    env = {k: v for k, v in os.environ.items() if k not in drop and not k.startswith("TARVISH_SIM_")
           and not k.startswith("TARVISH_TRACE_")}
    env.update(extra)
    return env


def simulated_environment(work: Path, **extra: str) -> dict[str, str]:
    """This environment, simulator preloaded, with a fresh ONU of its own and no faults."""
    state = work / "onu.json"
    state.write_text('{"format": "tarvish-sim-state", "version": 1}')
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVISH_SIM_")}
    env.update(TARVISH_SIM_STATE=str(state), **extra)
    return env
