"""The few facts of a driver profile (docs/profile.md) this package uses: refusal
names, statistics entry layouts and the queue table's size. Only those parts are
read. A statistics kind is decoded by the profile's rules or not at all: one that
breaks them raises ProfileError naming its key path. The tools check a whole
profile (`tarvishctl --profile=FILE status`)."""

from __future__ import annotations

import json
import os
import re
import stat
import sys
import warnings
from dataclasses import dataclass
from typing import Any

from .errors import TarvishError
from .header import Command, Counter, StatsKind

_ROLES = ("counter", "value", "high", "low")
FILE_MAX = 256 * 1024  # the most a profile file holds, as profile/profile.hpp has it
_NAME = re.compile(r"[A-Za-z0-9_.-]{1,31}")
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


def _number(value: Any) -> int | None:
    """An integer as JSON writes one: not a string of digits, not a boolean."""
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _int(value: Any) -> int | None:
    if _number(value) is not None:
        return int(value)
    if isinstance(value, str) and value.isdigit():
        return int(value)
    return None


class ProfileError(TarvishError, ValueError):
    """A part of the driver profile this package needs breaks the profile's rules."""


class Profile:
    def __init__(self, document: Any, source: str = "") -> None:
        self.source = source
        self._doc = _dict(document)

    @classmethod
    def load(cls, path: str) -> Profile:
        """The profile in the file at `path`: a regular file of at most 256 KiB, as
        the tools read it (a FIFO is never waited on). OSError, or ValueError for
        text that is not JSON."""
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                raise ProfileError(f"{path}: not a regular file")
            text = f.read(FILE_MAX + 1)
        if len(text) > FILE_MAX:
            raise ProfileError(f"{path}: larger than {FILE_MAX} bytes")
        return cls(json.loads(text.decode("utf-8")), path)

    def refusal_name(self, command: Command, code: int) -> str | None:
        refusals = _dict(self._doc.get("refusals"))
        for key in (command.c_name, "any"):
            name = _dict(refusals.get(key)).get(str(code))
            if isinstance(name, str):
                return name
        return None

    def stats_layout(self, kind: StatsKind) -> StatsLayout | None:
        """None when the profile does not describe the kind; ProfileError when it
        describes it against the rules."""
        stats = _dict(self._doc.get("statistics"))
        if kind.profile_name not in stats:
            return None
        path = f"statistics.{kind.profile_name}"
        part = stats[kind.profile_name]
        if not isinstance(part, dict):
            raise self._fault(path, "not an object")
        size = _number(part.get("entry_size"))
        if size is None or not 1 <= size <= 1024:
            raise self._fault(f"{path}.entry_size", "not 1..1024")
        entry = part.get("entry")
        if not isinstance(entry, list) or not 1 <= len(entry) <= 4:
            raise self._fault(f"{path}.entry", "not 1 to 4 fields")
        fields: list[EntryField] = []
        for i, item in enumerate(entry):
            where = f"{path}.entry.{i}"
            if not isinstance(item, dict):
                raise self._fault(where, "not an object")
            at, width, role = _number(item.get("at")), _number(item.get("width")), item.get("role")
            if at is None or not 0 <= at <= 1023:
                raise self._fault(f"{where}.at", "not 0..1023")
            if width not in (1, 2, 4):
                raise self._fault(f"{where}.width", "not 1, 2 or 4")
            if role not in _ROLES or any(f.role == role for f in fields):
                raise self._fault(f"{where}.role", f"{role!r} is not counter, value, high or low, or is given twice")
            fields.append(EntryField(role, at, width))
        for i, f in enumerate(fields):
            if f.at + f.width > size:
                raise self._fault(f"{path}.entry.{i}.at", f"{f.at} + {f.width} is past the entry's {size} bytes")
            if any(g.at < f.at + f.width and f.at < g.at + g.width for g in fields[:i]):
                raise self._fault(f"{path}.entry.{i}", "overlaps another field")
        roles = {f.role for f in fields}
        halves = roles & {"high", "low"}
        if ("value" in roles) == bool(halves) or len(halves) == 1:
            raise self._fault(f"{path}.entry", "needs a value field, or both high and low")
        listed = part.get("counters")
        if not isinstance(listed, list) or len(listed) > 99:
            raise self._fault(f"{path}.counters", "not 0 to 99 counters")
        width = next((f.width for f in fields if f.role == "counter"), None)
        counters: dict[int, str] = {}
        for i, c in enumerate(listed):
            where = f"{path}.counters.{i}"
            if not isinstance(c, dict):
                raise self._fault(where, "not an object")
            name = c.get("name")
            number = _number(c.get("number", i))  # a counter's position, unless it says otherwise
            if not isinstance(name, str) or not _NAME.fullmatch(name) or name in counters.values():
                raise self._fault(f"{where}.name", f"{name!r} is missing, not a name or given twice")
            if (number is None or not 0 <= number < 1 << 32 or number in counters
                    or (width is None and number != i) or (width and number >= 1 << 8 * width)):
                raise self._fault(f"{where}.number", f"{number} cannot be this counter's number")
            counters[number] = name
        return StatsLayout(size, tuple(fields), counters)

    def _fault(self, path: str, what: str) -> ProfileError:
        return ProfileError(f"{self.source or 'profile'}: {path}: {what}")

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
