"""The header's enumerations, sizes and the structured answers.

The constants and enumerations restate tarvish.h; tests/test_header.py holds them to it."""

from __future__ import annotations

import enum
from dataclasses import dataclass

VERSION = "1.0.0"  # the library version this package was made with
VERSION_MAJOR = 1
PERS_BLOCK_SIZE = 100
PERS_FIELD_COUNT = 13
BATCH_MAX = 99  # entries in one CTC alarm or statistics batch
BURST_CAP_MAX = 8  # values in the burst capacity packing buffer
LOG_LEVEL_MAX = 4  # one more than the highest log level
KEY_SIZE = 16  # bytes of key material the driver reads


class Op(enum.IntEnum):
    """The record's operation byte."""

    SET = 1
    GET = 2


class Command(enum.IntEnum):
    """Command codes, the ioctl request numbers; `c_name` is the header's name."""

    PERS = 0
    DEBUG = 1
    REGISTER = 2
    REPORT = 3
    STATS = 4
    LLID = 5
    LINK_NUM = 6
    LINK_QUEUE = 7
    MPCP_STATUS = 8
    FEC = 9
    PROTECT_SWITCH = 10
    TX_POWER = 11
    STATS_DUMP = 12
    STATS_GATHER = 13
    SILENCE = 14
    BURST_CAP = 15
    KEY_INUSE = 16
    KEY_MODE = 17
    KEY_DATA = 18
    SHAPER = 19
    CTC_ALARM_STATE = 20
    CTC_ALARM_THRESHOLD = 21
    CTC_STATS_PERIOD = 22
    CTC_STATS = 23
    HOLDOVER = 25
    LOS_CHECK_TIME = 26
    PID = 27
    LOAD_PERS = 28
    L2_PON_STATE = 29
    LASER_ENABLE = 30

    @property
    def c_name(self) -> str:
        return f"EPON_CMD_{self.name}"


class StatsKind(enum.IntEnum):
    """Statistics kind, byte 2 of a statistics fetch; `profile_name` as a profile keys it."""

    PON = 1
    LINK = 2
    LIF = 3

    @property
    def profile_name(self) -> str:
        return self.name.lower()


class ShaperAction(enum.IntEnum):
    DEL = 0
    ADD = 1


@dataclass(frozen=True)
class PersField:
    """One named field of the Pers block, as the library's PersMoPara table gives it."""

    id: int
    name: str
    offset: int
    length: int


@dataclass(frozen=True)
class Holdover:
    value16: int
    value8: int


@dataclass(frozen=True)
class Shaper:
    shaper_id: int
    first: int
    second: int
    third: int


@dataclass(frozen=True)
class CtcAlarmState:
    alarm_id: int
    state: int


@dataclass(frozen=True)
class CtcAlarmThreshold:
    alarm_id: int
    first: int
    second: int


@dataclass(frozen=True)
class CtcStatistic:
    """One fetched CTC counter: the two 32-bit words the driver answered."""

    stat_id: int
    first: int
    second: int


@dataclass(frozen=True)
class LinkQueue:
    value: int
    table: bytes


@dataclass(frozen=True)
class Counter:
    """A statistics entry decoded by a driver profile; `name` None where it gives none."""

    number: int
    value: int
    name: str | None
