"""Statistics decoded by a driver profile's rules, or refused with the key path."""

from __future__ import annotations

import copy
import json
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


def _set(key: str, value: object) -> Callable[[dict[str, Any]], object]:
    return lambda part: part.__setitem__(key, value)


REFUSED: list[tuple[str, Callable[[dict[str, Any]], object], str]] = [
    ("entry size 0", _set("entry_size", 0), r"statistics\.pon\.entry_size:"),
    ("a field past the entry", lambda p: p["entry"][2].update(at=10), r"statistics\.pon\.entry\.2\.at: 10 \+ 4"),
    ("overlapping fields", lambda p: p["entry"][1].update(at=2), r"statistics\.pon\.entry\.1:"),
    ("a role twice", lambda p: p["entry"][2].update(role="high"), r"statistics\.pon\.entry\.2:"),
    ("a value beside high and low", lambda p: (p["entry"].append({"at": 12, "width": 4, "role": "value"}),
                                                p.update(entry_size=16)), r"statistics\.pon\.entry:"),
    ("a high word alone", lambda p: p["entry"].pop(), r"statistics\.pon\.entry:"),
    ("an unknown role", lambda p: p["entry"][0].update(role="index"), r"statistics\.pon\.entry\.0:"),
    ("a counter without a name", lambda p: p["counters"][3].pop("name"), r"statistics\.pon\.counters\.3\.name:"),
    ("two counters of one name", lambda p: p["counters"][1].update(name="rx_frames"),
     r"statistics\.pon\.counters\.1:"),
    ("two counters of one number", lambda p: p["counters"][1].update(number=0), r"statistics\.pon\.counters\.1:"),
    ("a number past the counter field", lambda p: (p["entry"][0].update(width=1), p["counters"][2].update(number=256)),
     r"statistics\.pon\.counters\.2\.number:"),
    ("a number where entries are positional", lambda p: (p["entry"].pop(0), p["counters"][1].update(number=5)),
     r"statistics\.pon\.counters\.1\.number:"),
    ("100 counters", lambda p: p.update(counters=[{"name": f"c{i}"} for i in range(100)]),
     r"statistics\.pon\.counters:"),
]


@pytest.mark.parametrize("change,path", [(c, p) for _, c, p in REFUSED], ids=[what for what, _, _ in REFUSED])
def test_a_kind_against_the_rules_is_refused_by_its_key_path(change: Callable[[dict[str, Any]], object],
                                                             path: str) -> None:
    with pytest.raises(ProfileError, match=r"^test\.json: " + path):
        pon(change).stats_layout(StatsKind.PON)


def test_a_refused_kind_sends_nothing(onu: Onu) -> None:
    with pytest.raises(ProfileError):
        tarvish.stats(StatsKind.PON, 3, profile=pon(_set("entry_size", 2000)))
    assert onu.exchanges() == []
