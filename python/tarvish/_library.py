"""Finding, checking and binding libtarvish.so.1."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import Any

from elftools.elf.elffile import ELFFile  # type: ignore[import]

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
    """The DT_SONAME of the ELF shared object at `path`, from its dynamic segment."""
    with open(path, "rb") as f:
        for segment in ELFFile(f).iter_segments():
            if segment["p_type"] == "PT_DYNAMIC":
                for tag in segment.iter_tags("DT_SONAME"):
                    return str(tag.soname)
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
