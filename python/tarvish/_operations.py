"""Every exported operation of libtarvish as a typed function.

Arguments are checked before the call as the library would refuse them, and for
what a C type cannot hold; a refused argument raises ArgumentError (or
ArgumentTypeError) and nothing is sent. Results follow the library's
convention: -22 raises ArgumentError, a failed ioctl DeviceError (an OSError
with the errno), a driver's refusal 1..255 DriverRefused.
"""

from __future__ import annotations

import ctypes
import sys
from collections.abc import Sequence
from typing import Any

from . import profile as _profile
from ._library import load
from .errors import ArgumentError, ArgumentTypeError, DeviceError, DriverRefused
from .header import (
    BATCH_MAX,
    BURST_CAP_MAX,
    KEY_SIZE,
    LOG_LEVEL_MAX,
    PERS_BLOCK_SIZE,
    PERS_FIELD_COUNT,
    Command,
    Counter,
    CtcAlarmState,
    CtcAlarmThreshold,
    CtcStatistic,
    Holdover,
    LinkQueue,
    Op,
    PersField,
    Shaper,
    StatsKind,
)

_lib, _path = load()
_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = (ctypes.c_void_p,)
_ORDER = sys.byteorder  # multi-byte values travel in host order

_U8, _U16, _U32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32


def library_path() -> str:
    """The file of libtarvish that was loaded (symbolic links resolved)."""
    return _path


def library() -> ctypes.CDLL:
    """The loaded library, every function's prototype set: for what this layer does not
    offer (another operation byte, say). Its results are the raw ints."""
    return _lib


# --- Arguments ---------------------------------------------------------------


def _uint(name: str, value: object, bits: int) -> int:
    if not isinstance(value, int):
        raise ArgumentTypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value < 1 << bits:
        raise ArgumentError(f"{name} {value} is out of range 0..{(1 << bits) - 1}")
    return int(value)


def _u8(name: str, value: object) -> int:
    return _uint(name, value, 8)


def _u16(name: str, value: object) -> int:
    return _uint(name, value, 16)


def _u32(name: str, value: object) -> int:
    return _uint(name, value, 32)


def _bytes(name: str, value: object, length: int | None = None) -> bytes:
    # The message never shows the bytes: key material passes here.
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise ArgumentTypeError(f"{name} must be bytes, not {type(value).__name__}")
    data = bytes(value)
    if length is not None and len(data) != length:
        raise ArgumentError(f"{name} must be {length} bytes, got {len(data)}")
    return data


def _sequence(name: str, value: object, limit: int) -> Sequence[Any]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise ArgumentTypeError(f"{name} must be a sequence, not {type(value).__name__}")
    if len(value) > limit:
        raise ArgumentError(f"{name}: {len(value)} entries, at most {limit}")
    return value


def _items(name: str, value: object, limit: int, kind: type[Any]) -> Sequence[Any]:
    # Each item an instance of `kind`: anything else is told, never an AttributeError.
    items = _sequence(name, value, limit)
    for i, item in enumerate(items):
        if not isinstance(item, kind):
            raise ArgumentTypeError(f"{name}[{i}] must be a {kind.__name__}, not {type(item).__name__}")
    return items


def _array(ctype: Any, values: Sequence[int]) -> ctypes.Array[Any]:
    # Never empty: the library refuses a null address even for a count of 0.
    array: ctypes.Array[Any] = (ctype * max(len(values), 1))(*values)
    return array


def _kind(kind: object) -> StatsKind:
    if isinstance(kind, int) and kind in {k.value for k in StatsKind}:
        return StatsKind(kind)
    raise ArgumentError(f"statistics kind {kind!r} is none of 1 (PON), 2 (link), 3 (LIF)")


# --- Results -----------------------------------------------------------------


def _flush() -> None:
    # The library's lines sit in C's stdio buffer: after Python's own, in order.
    sys.stdout.flush()
    _libc.fflush(None)


def _done(rc: int, function: str, command: Command) -> None:
    if rc == 0:
        return
    error = ctypes.get_errno()
    _flush()
    if rc == -22:
        raise ArgumentError(f"{function}: refused by the library's argument tests; nothing was sent")
    if 1 <= rc <= 255:
        found = _profile.current()
        raise DriverRefused(rc, function, command, found.refusal_name(command, rc) if found else None)
    raise DeviceError(error, function, command, rc)


def _call(name: str, *args: Any) -> int:
    rc: int = getattr(_lib, name)(*args)
    return rc


# --- Log level and diagnostics -----------------------------------------------


def get_log_level() -> int:
    level: int = _lib.tarvish_getLogLevel()
    return level


def set_log_level(level: int) -> None:
    """Set the process-wide log level, 0..3."""
    level = _u32("level", level)
    if level >= LOG_LEVEL_MAX or _lib.tarvish_setLogLevel(level) != 0:
        raise ArgumentError(f"log level {level} is out of range 0..{LOG_LEVEL_MAX - 1}")


def log_level_enabled(level: int) -> bool:
    """Whether messages of `level` are printed. A level of 4 or more prints the
    library's assertion line and answers all the same."""
    enabled = _call("tarvish_logLevelIsEnabled", _u32("level", level)) != 0
    _flush()
    return enabled


def dump_data(data: bytes) -> None:
    """The library's hex dump of `data` on standard output."""
    raw = _bytes("data", data)
    _u16("size", len(raw))
    _lib.UDumpData(ctypes.create_string_buffer(raw, max(len(raw), 1)), len(raw))
    _flush()


# --- Channel -----------------------------------------------------------------


def open_channel() -> None:
    """Open the device unless it is open; every operation does so itself. Raises
    DeviceError with the open's errno when it fails (the library printed a line)."""
    if _lib.EponStatckCtlInit() != 0:
        error = ctypes.get_errno()
        _flush()
        raise DeviceError(error, "open_channel", None, -22)


def set_pid(pid: int) -> None:
    if not isinstance(pid, int):
        raise ArgumentTypeError(f"pid must be an int, not {type(pid).__name__}")
    if not -(1 << 31) <= pid < 1 << 31:
        raise ArgumentError(f"pid {pid} is out of range of a 32-bit signed int")
    _done(_call("eponStack_CtlSetPid", pid), "set_pid", Command.PID)


# --- Pers block --------------------------------------------------------------


class _PersRow(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("id", _U32), ("name", ctypes.c_char_p), ("offset", _U16), ("length", _U8)]


_PERS_FIELDS = tuple(
    PersField(row.id, row.name.decode(), row.offset, row.length)
    for row in (_PersRow * PERS_FIELD_COUNT).in_dll(_lib, "PersMoPara")
)


def pers_fields() -> tuple[PersField, ...]:
    """The named fields of the Pers block, by field number, from the library's table."""
    return _PERS_FIELDS


def get_pers() -> bytes:
    block = (_U8 * PERS_BLOCK_SIZE)()
    _done(_call("eponStack_CtlCfgPers", Op.GET, block), "get_pers", Command.PERS)
    return bytes(block)


def set_pers(block: bytes) -> None:
    data = (_U8 * PERS_BLOCK_SIZE).from_buffer_copy(_bytes("block", block, PERS_BLOCK_SIZE))
    _done(_call("eponStack_CtlCfgPers", Op.SET, data), "set_pers", Command.PERS)


def set_pers_field(field: int | str, value: bytes | int) -> None:
    """Change one named field (by number or name) to `value`: bytes of the field's
    length as they lie, or an int of 1, 2 or 4 bytes written in host order."""
    if isinstance(field, str):
        row = next((f for f in _PERS_FIELDS if f.name == field), None)
        if row is None:
            raise ArgumentError(f"no Pers field named {field!r}")
    else:
        index = _u32("field", field)
        if index >= PERS_FIELD_COUNT:
            raise ArgumentError(f"field {index} is out of range 0..{PERS_FIELD_COUNT - 1}")
        row = _PERS_FIELDS[index]
    if isinstance(value, int) and row.length in (1, 2, 4):
        raw = _uint(row.name, value, 8 * row.length).to_bytes(row.length, _ORDER)
    else:
        raw = _bytes(row.name, value, row.length)
    data = (_U8 * row.length).from_buffer_copy(raw)
    _done(_call("eponStack_CtlSetPersField", row.id, data), "set_pers_field", Command.PERS)


def load_pers(selector: int) -> None:
    _done(_call("eponStack_CtlLoadPers", _u8("selector", selector)), "load_pers", Command.LOAD_PERS)


# --- Scalar settings ---------------------------------------------------------


def _setting(name: str, function: str, command: Command, op: Op, value: ctypes.Array[Any]) -> list[int]:
    _done(_call(name, op, value), function, command)
    return list(value)


def get_debug(first: int = 0, second: int = 0) -> tuple[int, int]:
    """Sends the two debug bytes (a get sends them too) and returns the driver's two."""
    v = _setting("eponStack_CtlCfgDebug", "get_debug", Command.DEBUG, Op.GET,
                 (_U8 * 2)(_u8("first", first), _u8("second", second)))
    return v[0], v[1]


def set_debug(first: int, second: int) -> None:
    _setting("eponStack_CtlCfgDebug", "set_debug", Command.DEBUG, Op.SET,
             (_U8 * 2)(_u8("first", first), _u8("second", second)))


def get_report() -> int:
    return _setting("eponStack_CtlCfgReport", "get_report", Command.REPORT, Op.GET, (_U8 * 1)())[0]


def set_report(value: int) -> None:
    _setting("eponStack_CtlCfgReport", "set_report", Command.REPORT, Op.SET, (_U8 * 1)(_u8("value", value)))


def get_link_num() -> int:
    return _setting("eponStack_CfgLinkNum", "get_link_num", Command.LINK_NUM, Op.GET, (_U8 * 1)())[0]


def set_link_num(value: int) -> None:
    _setting("eponStack_CfgLinkNum", "set_link_num", Command.LINK_NUM, Op.SET, (_U8 * 1)(_u8("value", value)))


def get_fec(first: int = 0) -> tuple[int, int, int]:
    """Sends `first` (the first FEC byte) and returns the driver's three bytes."""
    v = _setting("eponStack_CtlCfgFec", "get_fec", Command.FEC, Op.GET, (_U8 * 3)(_u8("first", first)))
    return v[0], v[1], v[2]


def set_fec(first: int, second: int, third: int) -> None:
    _setting("eponStack_CtlCfgFec", "set_fec", Command.FEC, Op.SET,
             (_U8 * 3)(_u8("first", first), _u8("second", second), _u8("third", third)))


def get_protect_switch() -> int:
    return _setting("eponStack_CtlCfgProtectSwitch", "get_protect_switch", Command.PROTECT_SWITCH, Op.GET,
                    (_U16 * 1)())[0]


def set_protect_switch(value: int) -> None:
    _setting("eponStack_CtlCfgProtectSwitch", "set_protect_switch", Command.PROTECT_SWITCH, Op.SET,
             (_U16 * 1)(_u16("value", value)))


def get_holdover() -> Holdover:
    v16, v8 = _U16(), _U8()
    _done(_call("eponStack_CtlCfgHoldover", Op.GET, ctypes.byref(v16), ctypes.byref(v8)),
          "get_holdover", Command.HOLDOVER)
    return Holdover(v16.value, v8.value)


def set_holdover(value16: int, value8: int) -> None:
    v16, v8 = _U16(_u16("value16", value16)), _U8(_u8("value8", value8))
    _done(_call("eponStack_CtlCfgHoldover", Op.SET, ctypes.byref(v16), ctypes.byref(v8)),
          "set_holdover", Command.HOLDOVER)


def get_los_check_time() -> tuple[int, int]:
    """The two 16-bit LOS check times."""
    raw = bytes(_setting("eponStack_CtlCfgLosCheckTime", "get_los_check_time", Command.LOS_CHECK_TIME, Op.GET,
                         (_U8 * 4)()))
    return int.from_bytes(raw[:2], _ORDER), int.from_bytes(raw[2:], _ORDER)


def set_los_check_time(first: int, second: int) -> None:
    raw = _u16("first", first).to_bytes(2, _ORDER) + _u16("second", second).to_bytes(2, _ORDER)
    _setting("eponStack_CtlCfgLosCheckTime", "set_los_check_time", Command.LOS_CHECK_TIME, Op.SET,
             (_U8 * 4).from_buffer_copy(raw))


def get_l2_pon_state() -> tuple[int, int]:
    v = _setting("eponStack_CfgL2PonState", "get_l2_pon_state", Command.L2_PON_STATE, Op.GET, (_U8 * 2)())
    return v[0], v[1]


def set_l2_pon_state(first: int, second: int) -> None:
    _setting("eponStack_CfgL2PonState", "set_l2_pon_state", Command.L2_PON_STATE, Op.SET,
             (_U8 * 2)(_u8("first", first), _u8("second", second)))


# --- Registers ---------------------------------------------------------------


def read_registers(address: int, count: int) -> list[int]:
    """`count` 32-bit registers from `address`. A count of 100 or more goes out with
    no address, as the library sends it, and answers no values."""
    n = _u8("count", count)
    values = (_U32 * max(n, 1))()
    _done(_call("eponStack_CtlCfgRegister", Op.GET, _u32("address", address), n, values),
          "read_registers", Command.REGISTER)
    return list(values)[:n] if n <= BATCH_MAX else []


def write_registers(address: int, values: Sequence[int]) -> None:
    """Write len(values) registers from `address`; one value travels in the record."""
    items = [_u32("value", v) for v in _sequence("values", values, 255)]
    _done(_call("eponStack_CtlCfgRegister", Op.SET, _u32("address", address), len(items), _array(_U32, items)),
          "write_registers", Command.REGISTER)


# --- Link status -------------------------------------------------------------


def get_llid(link: int) -> int:
    llid = _U16()
    _done(_call("eponStack_CtlGetLLID", _u8("link", link), ctypes.byref(llid)), "get_llid", Command.LLID)
    return llid.value


def get_mpcp_status(link: int) -> int:
    status = _U8()
    _done(_call("eponStack_CtlGetLinkMpcpStatus", _u8("link", link), ctypes.byref(status)),
          "get_mpcp_status", Command.MPCP_STATUS)
    return status.value


# --- Statistics --------------------------------------------------------------

_STATS = {
    StatsKind.PON: "eponStack_CtlPonStatsGet",
    StatsKind.LINK: "eponStack_CtlLinkStatsGet",
    StatsKind.LIF: "eponStack_CtlLifStatsGet",
}


def stats_raw(kind: StatsKind, count: int, entry_size: int) -> list[bytes]:
    """Fetch `count` entries of `kind`, each `entry_size` bytes (the driver's layout), as
    the driver left them in a zeroed array; none for a count of 0 or 100 or more."""
    k, n, size = _kind(kind), _u8("count", count), _u16("entry_size", entry_size)
    if size == 0:
        raise ArgumentError("entry_size must be at least 1")
    moved = n if n <= BATCH_MAX else 0
    array = (_U8 * max(moved * size, 1))()
    _done(_call(_STATS[k], array, n), "stats", Command.STATS)
    raw = bytes(array)
    return [raw[i * size : (i + 1) * size] for i in range(moved)]


def stats(kind: StatsKind, count: int, *, profile: _profile.Profile | None = None) -> list[Counter]:
    """Fetch and decode statistics by the driver profile (`profile`, else TARVISH_PROFILE):
    min(count, the counters it lists) entries. Without a profile that describes the
    kind, raises ArgumentError: use stats_raw with the driver's entry size."""
    k = _kind(kind)
    found = profile or _profile.current()
    layout = found.stats_layout(k) if found else None
    if layout is None:
        raise ArgumentError(f"no driver profile describes {k.profile_name} statistics "
                            "(set TARVISH_PROFILE, or use stats_raw)")
    entries = stats_raw(k, count, layout.entry_size)
    if layout.counters:
        entries = entries[: len(layout.counters)]
    return [layout.decode(e, i) for i, e in enumerate(entries)]


def dump_stats(selector: int) -> None:
    _done(_call("eponStack_DumpStats", _u8("selector", selector)), "dump_stats", Command.STATS_DUMP)


def gather_stats(selector: int) -> None:
    _done(_call("eponStack_StatsGather", _u8("selector", selector)), "gather_stats", Command.STATS_GATHER)


# --- CTC alarms --------------------------------------------------------------


def get_ctc_alarm_states(alarm_ids: Sequence[int]) -> list[CtcAlarmState]:
    ids = [_u16("alarm id", i) for i in _sequence("alarm_ids", alarm_ids, BATCH_MAX)]
    states = (_U8 * max(len(ids), 1))()
    _done(_call("eponStack_CtlCfgCtcAlarmState", Op.GET, _array(_U16, ids), len(ids), states),
          "get_ctc_alarm_states", Command.CTC_ALARM_STATE)
    return [CtcAlarmState(i, s) for i, s in zip(ids, states)]


def set_ctc_alarm_states(states: Sequence[CtcAlarmState]) -> None:
    items = _items("states", states, BATCH_MAX, CtcAlarmState)
    ids = [_u16("alarm id", s.alarm_id) for s in items]
    values = [_u8("state", s.state) for s in items]
    _done(_call("eponStack_CtlCfgCtcAlarmState", Op.SET, _array(_U16, ids), len(ids), _array(_U8, values)),
          "set_ctc_alarm_states", Command.CTC_ALARM_STATE)


def get_ctc_alarm_thresholds(alarm_ids: Sequence[int]) -> list[CtcAlarmThreshold]:
    ids = [_u16("alarm id", i) for i in _sequence("alarm_ids", alarm_ids, BATCH_MAX)]
    first, second = (_U32 * max(len(ids), 1))(), (_U32 * max(len(ids), 1))()
    _done(_call("eponStack_CtlCfgCtcAlarmThreshold", Op.GET, _array(_U16, ids), len(ids), first, second),
          "get_ctc_alarm_thresholds", Command.CTC_ALARM_THRESHOLD)
    return [CtcAlarmThreshold(i, a, b) for i, a, b in zip(ids, first, second)]


def set_ctc_alarm_thresholds(thresholds: Sequence[CtcAlarmThreshold]) -> None:
    items = _items("thresholds", thresholds, BATCH_MAX, CtcAlarmThreshold)
    ids = [_u16("alarm id", t.alarm_id) for t in items]
    first = [_u32("first threshold", t.first) for t in items]
    second = [_u32("second threshold", t.second) for t in items]
    _done(_call("eponStack_CtlCfgCtcAlarmThreshold", Op.SET, _array(_U16, ids), len(ids),
                _array(_U32, first), _array(_U32, second)),
          "set_ctc_alarm_thresholds", Command.CTC_ALARM_THRESHOLD)


# --- CTC performance statistics ----------------------------------------------


def get_ctc_stats_period() -> int | None:
    """The statistics period; None while disabled."""
    enable, period = _U8(), _U32()
    _done(_call("eponStack_CtlCfgCtcStatsPeriod", Op.GET, ctypes.byref(enable), ctypes.byref(period)),
          "get_ctc_stats_period", Command.CTC_STATS_PERIOD)
    return period.value if enable.value else None


def set_ctc_stats_period(period: int | None) -> None:
    """Enable the statistics with `period`, or disable them with None (or 0)."""
    value = _U32(0 if period is None else _u32("period", period))
    enable = _U8(period is not None)
    _done(_call("eponStack_CtlCfgCtcStatsPeriod", Op.SET, ctypes.byref(enable), ctypes.byref(value)),
          "set_ctc_stats_period", Command.CTC_STATS_PERIOD)


def get_ctc_stats(selector: int, stat_ids: Sequence[int]) -> list[CtcStatistic]:
    ids = [_u8("statistic id", i) for i in _sequence("stat_ids", stat_ids, BATCH_MAX)]
    values = (_U32 * max(2 * len(ids), 1))()
    _done(_call("eponStack_CtlGetCtcStats", _u8("selector", selector), _array(_U8, ids), len(ids), values),
          "get_ctc_stats", Command.CTC_STATS)
    return [CtcStatistic(i, values[2 * n], values[2 * n + 1]) for n, i in enumerate(ids)]


def clear_ctc_stats() -> None:
    _done(_call("eponStack_CtlClearCtcStats"), "clear_ctc_stats", Command.CTC_STATS)


# --- Queues and burst capacity -----------------------------------------------


def _queue_table_size(given: int | None) -> int | None:
    if given is not None:
        return _u16("table_size", given)
    found = _profile.current()
    return found.queue_table_size() if found else None


def get_link_queue(link: int, *, table_size: int | None = None) -> LinkQueue:
    """The queue value and table of `link`. The table's size is the driver's:
    `table_size`, else the profile's; one of them is needed."""
    size = _queue_table_size(table_size)
    if not size:
        raise ArgumentError("the queue table's size is the driver's: give table_size or set TARVISH_PROFILE")
    table, value = (_U8 * size)(), _U8()
    _done(_call("eponStack_CtlCfgLinkQueue", Op.GET, _u8("link", link), table, ctypes.byref(value)),
          "get_link_queue", Command.LINK_QUEUE)
    return LinkQueue(value.value, bytes(table))


def set_link_queue(link: int, value: int, table: bytes) -> None:
    """Set the queue value and table of `link`; the driver reads its table's size from
    `table`, so its length must match the profile's where one is set."""
    raw = _bytes("table", table, _queue_table_size(None))
    if not raw:
        raise ArgumentError("table must not be empty")
    v = _U8(_u8("value", value))
    _done(_call("eponStack_CtlCfgLinkQueue", Op.SET, _u8("link", link), (_U8 * len(raw)).from_buffer_copy(raw),
                ctypes.byref(v)),
          "set_link_queue", Command.LINK_QUEUE)


def get_burst_caps(selector: int) -> list[int]:
    caps, count = (_U16 * BURST_CAP_MAX)(), _U8()
    _done(_call("eponStack_CtCfgBurstCap", Op.GET, _u8("selector", selector), caps, ctypes.byref(count)),
          "get_burst_caps", Command.BURST_CAP)
    return list(caps)[: count.value]


def set_burst_caps(selector: int, caps: Sequence[int]) -> None:
    """Set up to 8 burst capacities; more go out as a set of none, as the library sends them."""
    values = [_u16("burst capacity", c) for c in _sequence("caps", caps, 255)]
    count = _U8(len(values))
    _done(_call("eponStack_CtCfgBurstCap", Op.SET, _u8("selector", selector), _array(_U16, values),
                ctypes.byref(count)),
          "set_burst_caps", Command.BURST_CAP)


# --- Shapers -----------------------------------------------------------------


def add_shaper(first: int, second: int, third: int) -> int:
    """Add a shaper; returns the id the driver gave it."""
    a, b, c, shaper_id = _U32(_u32("first", first)), _U32(_u32("second", second)), _U16(_u16("third", third)), _U8()
    _done(_call("eponStack_CtlCfgShaper", Op.SET, ctypes.byref(a), ctypes.byref(b), ctypes.byref(c),
                ctypes.byref(shaper_id)),
          "add_shaper", Command.SHAPER)
    return shaper_id.value


def get_shaper(shaper_id: int) -> Shaper:
    a, b, c, sid = _U32(), _U32(), _U16(), _U8(_u8("shaper_id", shaper_id))
    _done(_call("eponStack_CtlCfgShaper", Op.GET, ctypes.byref(a), ctypes.byref(b), ctypes.byref(c),
                ctypes.byref(sid)),
          "get_shaper", Command.SHAPER)
    return Shaper(sid.value, a.value, b.value, c.value)


def delete_shaper(shaper_id: int) -> None:
    _done(_call("eponStack_CtlDelShaper", _u8("shaper_id", shaper_id)), "delete_shaper", Command.SHAPER)


# --- Transmitter -------------------------------------------------------------


def set_tx_power(selector: int, value: int) -> None:
    _done(_call("eponStack_CtlSetTxPower", _u8("selector", selector), _u16("value", value)),
          "set_tx_power", Command.TX_POWER)


def set_laser_enable(selector: int, value: int) -> None:
    _done(_call("eponStack_CtlSetLaserEnable", _u8("selector", selector), _u8("value", value)),
          "set_laser_enable", Command.LASER_ENABLE)


def set_silence(selector: int, value: int) -> None:
    _done(_call("eponStack_CtlSetSilence", _u8("selector", selector), _u8("value", value)),
          "set_silence", Command.SILENCE)


# --- Link encryption keys ----------------------------------------------------


def get_key_inuse(selector: int) -> int:
    inuse = _U8()
    _done(_call("eponStack_CtlGetKeyInuse", _u8("selector", selector), ctypes.byref(inuse)),
          "get_key_inuse", Command.KEY_INUSE)
    return inuse.value


def set_key_mode(first: int, second: int, third: int) -> None:
    _done(_call("eponStack_CtlSetKeyMode", _u8("first", first), _u8("second", second), _u16("third", third)),
          "set_key_mode", Command.KEY_MODE)


def set_key_data(first: int, second: int, third: int, key: bytes, fifth: int) -> None:
    """Hand 16 bytes of key material to the driver. The material is never shown in a
    message; the copy made for the call is zeroed after it."""
    args = _u8("first", first), _u8("second", second), _u8("third", third)
    last = _u8("fifth", fifth)
    material = (_U8 * KEY_SIZE).from_buffer_copy(_bytes("key", key, KEY_SIZE))
    try:
        rc = _call("eponStack_CtlSetKeyData", *args, material, last)
    finally:
        ctypes.memset(material, 0, KEY_SIZE)
    _done(rc, "set_key_data", Command.KEY_DATA)
