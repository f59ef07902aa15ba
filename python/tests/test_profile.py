"""Statistics decoded by a driver profile's rules, or refused with the key path."""

from __future__ import annotations

import copy
import json
import re
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

import tarvish
from tarvish import Counter, Profile, ProfileError, StatsKind
from tarvish.testing import Onu

from conftest import PROFILE, SOURCE

SIM = json.loads(PROFILE.read_text())


def pon(change: Callable[[dict[str, Any]], object]) -> Profile:
    """The simulator's profile, its PON statistics changed by `change`."""
    doc = copy.deepcopy(SIM)
    change(doc["statistics"]["pon"])
    return Profile(doc, "test.json")


def test_counters_without_numbers_are_numbered_by_position(onu: Onu, tmp_path: Path) -> None:
    doc = copy.deepcopy(SIM)
    for counter in doc["statistics"]["pon"]["counters"]:
        del counter["number"]
    path = tmp_path / "positional.json"
    path.write_text(json.dumps(doc))
    tarvish.gather_stats(0)
    counters = tarvish.stats(StatsKind.PON, 10, profile=Profile.load(str(path)))
    assert [c.name for c in counters] == [c["name"] for c in doc["statistics"]["pon"]["counters"]]
    assert counters[0] == Counter(0, 1200, "rx_frames")


def test_positional_entries_of_another_driver() -> None:
    second = Profile.load(str(SOURCE / "tests" / "tools" / "second-profile.json"))
    layout = second.stats_layout(StatsKind.LINK)
    assert layout is not None and layout.counters == {0: "grants", 1: "reports"}
    entry = (7).to_bytes(4, sys.byteorder) + (1).to_bytes(4, sys.byteorder)  # low word first
    assert layout.decode(entry, 1) == Counter(1, 1 << 32 | 7, "reports")
    assert second.stats_layout(StatsKind.LIF) is None  # a kind the driver does not serve


CASES = SOURCE / "tests" / "profile" / "cases"


def shared_cases() -> list[tuple[str, str]]:
    """The profiles the C++ reader is held to as well: file name and the key path of its refusal, "-" for none."""
    rows = [line.split() for line in (CASES / "cases.txt").read_text().splitlines()
            if line.strip() and not line.startswith("#")]
    return [(row[0], row[1]) for row in rows]


def test_every_shared_case_is_listed() -> None:
    assert sorted(p.name for p in CASES.glob("*.json")) == sorted(name for name, _ in shared_cases())


@pytest.mark.parametrize("name,path", shared_cases(), ids=[name for name, _ in shared_cases()])
def test_each_shared_case_is_accepted_or_refused_with_its_key_path(name: str, path: str) -> None:
    profile = Profile.load(str(CASES / name))
    kinds = [k for k in StatsKind if k.profile_name in json.loads((CASES / name).read_text())["statistics"]]
    if path == "-":
        assert all(profile.stats_layout(k) is not None for k in kinds)
        return
    with pytest.raises(ProfileError, match="^" + re.escape(f"{CASES / name}: {path}: ")):
        for kind in kinds:
            profile.stats_layout(kind)


def _set(key: str, value: object) -> Callable[[dict[str, Any]], object]:
    return lambda part: part.__setitem__(key, value)


def test_a_refused_kind_sends_nothing(onu: Onu) -> None:
    with pytest.raises(ProfileError):
        tarvish.stats(StatsKind.PON, 3, profile=pon(_set("entry_size", 2000)))
    assert onu.exchanges() == []
