"""The few facts of a driver profile (docs/profile.md) this package uses: refusal
names, statistics entry layouts and the queue table's size. Reading is tolerant:
a part that is missing or malformed is treated as not given."""

from __future__ import annotations

import json
import os
import sys
import warnings
from dataclasses import dataclass
from typing import Any

from .header import Command, Counter, StatsKind

_ROLES = ("counter", "value", "high", "low")
_ORDER = sys.byteorder  # entry fields are in host order


@dataclass(frozen=True)
class EntryField:
    role: str  # counter, value, high or low
    at: int
    width: int  # 1, 2 or 4 bytes, host order


@dataclass(frozen=True)
class StatsLayout:
    entry_size: int
    fields: tuple[EntryField, ...]
    counters: dict[int, str]  # number to name; empty when the profile lists none

    def decode(self, entry: bytes, index: int) -> Counter:
        got = {f.role: int.from_bytes(entry[f.at : f.at + f.width], _ORDER) for f in self.fields}
        number = got.get("counter", index)
        value = got["value"] if "value" in got else got.get("high", 0) << 32 | got.get("low", 0)
        return Counter(number, value, self.counters.get(number))


def _dict(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _int(value: Any) -> int | None:
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, str) and value.isdigit():
        return int(value)
    return None


class Profile:
    def __init__(self, document: Any, source: str = "") -> None:
        self.source = source
        self._doc = _dict(document)

    @classmethod
    def load(cls, path: str) -> Profile:
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f), path)

    def refusal_name(self, command: Command, code: int) -> str | None:
        refusals = _dict(self._doc.get("refusals"))
        for key in (command.c_name, "any"):
            name = _dict(refusals.get(key)).get(str(code))
            if isinstance(name, str):
                return name
        return None

    def stats_layout(self, kind: StatsKind) -> StatsLayout | None:
        part = _dict(_dict(self._doc.get("statistics")).get(kind.profile_name))
        size = _int(part.get("entry_size"))
        fields = []
        for item in part.get("entry", []) if isinstance(part.get("entry"), list) else []:
            at, width, role = _int(_dict(item).get("at")), _int(_dict(item).get("width")), _dict(item).get("role")
            if at is None or width not in (1, 2, 4) or role not in _ROLES:
                return None
            fields.append(EntryField(role, at, width))
        if not size or not fields or any(f.at + f.width > size for f in fields):
            return None
        roles = {f.role for f in fields}
        if "value" not in roles and not {"high", "low"} <= roles:
            return None
        counters = {}
        for c in part.get("counters", []) if isinstance(part.get("counters"), list) else []:
            number, name = _int(_dict(c).get("number")), _dict(c).get("name")
            if number is not None and isinstance(name, str):
                counters[number] = name
        return StatsLayout(size, tuple(fields), counters)

    def queue_table_size(self) -> int | None:
        size = _int(_dict(self._doc.get("capacities")).get("queue_table"))
        return size if size and size > 0 else None


_warned: set[str] = set()


def current() -> Profile | None:
    """The profile TARVISH_PROFILE names, read afresh; None when unset or unreadable
    (an unreadable one is warned about once per path)."""
    path = os.environ.get("TARVISH_PROFILE")
    if not path:
        return None
    try:
        return Profile.load(path)
    except (OSError, ValueError) as e:
        if path not in _warned:
            _warned.add(path)
            warnings.warn(f"TARVISH_PROFILE={path} not used: {e}", stacklevel=2)
        return None
