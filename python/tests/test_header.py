"""The package's constants and enumerations are the header's, read from tarvish.h itself."""

from __future__ import annotations

import enum
import re

import pytest

from tarvish import header
from conftest import SOURCE

TEXT = (SOURCE / "include" / "tarvish.h").read_text()

# Each C enumeration, the prefix its members share, and the package's class.
ENUMS: list[tuple[str, str, type[enum.IntEnum]]] = [
    ("EponStackOp", "EPON_OP_", header.Op),
    ("EponStackCmd", "EPON_CMD_", header.Command),
    ("EponStatsKind", "EPON_STATS_", header.StatsKind),
    ("EponShaperAction", "EPON_SHAPER_", header.ShaperAction),
]


def c_enum(name: str, prefix: str) -> dict[str, int]:
    body = re.search(rf"^typedef enum {name} \{{(.*?)^\}} {name};", TEXT, re.M | re.S)
    assert body, f"no enum {name} in tarvish.h"
    members = re.findall(r"^\s*(\w+) = (\d+),?", body.group(1), re.M)
    assert members and all(m.startswith(prefix) for m, _ in members), members
    return {m.removeprefix(prefix): int(v) for m, v in members}


def test_every_numeric_macro_is_a_constant_of_the_same_value_and_no_other() -> None:
    macros = {n: int(v) for n, v in re.findall(r"^#define TARVISH_(\w+) (\d+)$", TEXT, re.M)}
    constants = {n: v for n, v in vars(header).items()
                 if n.isupper() and isinstance(v, int) and not isinstance(v, bool)}
    # The minor and patch numbers are in the version string, beside the major one.
    major, minor, patch = (int(p) for p in header.VERSION.split("."))
    assert constants | {"VERSION_MINOR": minor, "VERSION_PATCH": patch} == macros
    assert major == header.VERSION_MAJOR


@pytest.mark.parametrize("c_name,prefix,cls", ENUMS, ids=[c for c, _, _ in ENUMS])
def test_each_enumeration_has_the_header_s_members_and_values(c_name: str, prefix: str,
                                                             cls: type[enum.IntEnum]) -> None:
    assert {m.name: m.value for m in cls} == c_enum(c_name, prefix)


def test_every_enumeration_of_the_header_is_in_the_package() -> None:
    declared = set(re.findall(r"^typedef enum (\w+) \{", TEXT, re.M))
    assert declared == {c for c, _, _ in ENUMS}
