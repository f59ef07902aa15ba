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
