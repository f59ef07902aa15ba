"""Finding, checking and binding libtarvish.so.1."""

from __future__ import annotations

import ctypes
import os
import struct
from pathlib import Path
from typing import Any

MAJOR = 1
SONAME = f"libtarvish.so.{MAJOR}"

u8, u16, u32, i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32
_int, _void = ctypes.c_int, ctypes.c_void_p
P = ctypes.POINTER

# Every exported function: (result, argument types), as the header declares them.
_PROTOTYPES: dict[str, tuple[Any, tuple[Any, ...]]] = {
    "tarvish_getLogLevel": (u32, ()),
    "tarvish_setLogLevel": (_int, (u32,)),
    "tarvish_logLevelIsEnabled": (_int, (u32,)),
    "UDumpData": (None, (_void, u16)),
    "EponStatckCtlInit": (_int, ()),
    "eponStack_CtlSetPid": (_int, (i32,)),
    "eponStack_CtlCfgPers": (_int, (u8, P(u8))),
    "eponStack_CtlSetPersField": (_int, (u32, P(u8))),
    "eponStack_CtlLoadPers": (_int, (u8,)),
    "eponStack_CtlCfgDebug": (_int, (u8, P(u8))),
    "eponStack_CtlCfgReport": (_int, (u8, P(u8))),
    "eponStack_CfgLinkNum": (_int, (u8, P(u8))),
    "eponStack_CtlCfgFec": (_int, (u8, P(u8))),
    "eponStack_CtlCfgProtectSwitch": (_int, (u8, P(u16))),
    "eponStack_CtlCfgHoldover": (_int, (u8, P(u16), P(u8))),
    "eponStack_CtlCfgLosCheckTime": (_int, (u8, P(u8))),
    "eponStack_CfgL2PonState": (_int, (u8, P(u8))),
    "eponStack_CtlCfgRegister": (_int, (u8, u32, u8, P(u32))),
    "eponStack_CtlGetLLID": (_int, (u8, P(u16))),
    "eponStack_CtlGetLinkMpcpStatus": (_int, (u8, P(u8))),
    "eponStack_CtlPonStatsGet": (_int, (_void, u8)),
    "eponStack_CtlLinkStatsGet": (_int, (_void, u8)),
    "eponStack_CtlLifStatsGet": (_int, (_void, u8)),
    "eponStack_DumpStats": (_int, (u8,)),
    "eponStack_StatsGather": (_int, (u8,)),
    "eponStack_CtlCfgCtcAlarmState": (_int, (u8, P(u16), u8, P(u8))),
    "eponStack_CtlCfgCtcAlarmThreshold": (_int, (u8, P(u16), u8, P(u32), P(u32))),
    "eponStack_CtlCfgCtcStatsPeriod": (_int, (u8, P(u8), P(u32))),
    "eponStack_CtlGetCtcStats": (_int, (u8, P(u8), u8, P(u32))),
    "eponStack_CtlClearCtcStats": (_int, ()),
    "eponStack_CtlCfgLinkQueue": (_int, (u8, u8, _void, P(u8))),
    "eponStack_CtCfgBurstCap": (_int, (u8, u8, P(u16), P(u8))),
    "eponStack_CtlCfgShaper": (_int, (u8, P(u32), P(u32), P(u16), P(u8))),
    "eponStack_CtlDelShaper": (_int, (u8,)),
    "eponStack_CtlSetTxPower": (_int, (u8, u16)),
    "eponStack_CtlSetLaserEnable": (_int, (u8, u8)),
    "eponStack_CtlSetSilence": (_int, (u8, u8)),
    "eponStack_CtlGetKeyInuse": (_int, (u8, P(u8))),
    "eponStack_CtlSetKeyMode": (_int, (u8, u8, u16)),
    "eponStack_CtlSetKeyData": (_int, (u8, u8, u8, _void, u8)),
}


class _LinkMap(ctypes.Structure):
    # The leading members of struct link_map, as <link.h> documents them.
    _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]


def _loaded_path(lib: ctypes.CDLL, asked: str) -> str:
    """The file the dynamic linker mapped for `lib`, which a bare soname does not tell."""
    try:
        dlinfo = ctypes.CDLL(None).dlinfo
    except AttributeError:  # glibc before 2.34 keeps it in libdl
        dlinfo = ctypes.CDLL("libdl.so.2").dlinfo
    link_map = ctypes.POINTER(_LinkMap)()
    rtld_di_linkmap = 2
    if dlinfo(ctypes.c_void_p(lib._handle), rtld_di_linkmap, ctypes.byref(link_map)) != 0:
        return asked
    name = link_map.contents.l_name
    return os.fsdecode(name) if name else asked


def soname(path: str) -> str | None:
    """The DT_SONAME of the ELF shared object at `path`, from its dynamic segment: read
    here, with the standard library alone (pyelftools is rarely on a device)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or len(data) < 64 or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    word = "Q" if wide else "I"

    def read(fmt: str, at: int) -> tuple[int, ...]:
        if at < 0 or at + struct.calcsize(order + fmt) > len(data):
            raise ValueError("truncated")
        return struct.unpack_from(order + fmt, data, at)

    try:
        phoff, = read(word, 32 if wide else 28)
        phentsize, phnum = read("HH", 54 if wide else 42)
        # Program headers: (type, offset, virtual address, size in the file).
        segments = []
        for i in range(phnum):
            at = phoff + i * phentsize
            if wide:
                kind, _, offset, vaddr, _, filesz = read("IIQQQQ", at)
            else:
                kind, offset, vaddr, _, filesz = read("IIIII", at)
            segments.append((kind, offset, vaddr, filesz))
        dynamic = next(((o, n) for kind, o, _, n in segments if kind == 2), None)  # PT_DYNAMIC
        if dynamic is None:
            return None
        tags: dict[int, int] = {}
        entry = struct.calcsize(order + word + word)
        for at in range(dynamic[0], dynamic[0] + dynamic[1] - entry + 1, entry):
            tag, value = read(word + word, at)
            if tag == 0:  # DT_NULL
                break
            tags.setdefault(tag, value)
        if 14 not in tags or 5 not in tags:  # DT_SONAME, DT_STRTAB
            return None
        # The string table by its address, in the loaded segment that holds it.
        strtab = next((o + tags[5] - v for kind, o, v, n in segments if kind == 1 and v <= tags[5] < v + n), None)
        if strtab is None:
            return None
        start = strtab + tags[14]
        end = data.find(b"\0", start)
        return data[start:end].decode() if 0 <= start < len(data) and end >= 0 else None
    except (ValueError, struct.error, UnicodeDecodeError):
        return None


def _candidates() -> list[str]:
    given = os.environ.get("TARVISH_LIBRARY")
    if given:
        return [given]
    # Installed by CMake under LIBDIR/python3/dist-packages/tarvish: the
    # library is three levels up from the package's own directory.
    installed = Path(__file__).resolve().parent.parents[2] / SONAME
    return ([str(installed)] if installed.is_file() else []) + [SONAME]


def load() -> tuple[ctypes.CDLL, str]:
    """The first candidate that loads, bound and checked: the library and its file."""
    failures = []
    for candidate in _candidates():
        try:
            lib = ctypes.CDLL(candidate, use_errno=True)
        except OSError as e:
            failures.append(str(e))
            continue
        path = os.path.realpath(_loaded_path(lib, candidate))
        # The library exports no version function: its soname carries the major version.
        found = soname(path)
        if found != SONAME:
            raise ImportError(f"{path}: soname {found or 'missing'}; this package needs {SONAME}")
        for name, (result, args) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = result, args
        return lib, path
    raise ImportError(
        "libtarvish not found (set TARVISH_LIBRARY to its path): " + "; ".join(failures)
    )
