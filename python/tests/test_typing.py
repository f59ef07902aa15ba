"""mypy --strict over the package, its tests and the document's examples; the versions agree."""

from __future__ import annotations

import ctypes
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import tarvish
from tarvish._library import _PROTOTYPES
from conftest import SOURCE
from test_docs import examples


def test_mypy_strict_is_clean(tmp_path: Path) -> None:
    python = Path(__file__).resolve().parents[1]
    for name, text in examples().items():
        if name.endswith(".py"):
            (tmp_path / name).write_text(text)
    got = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                          str(python / "tarvish"), str(python / "tests"), *map(str, tmp_path.glob("*.py"))],
                         capture_output=True, text=True, check=False)
    assert got.returncode == 0, got.stdout + got.stderr
    assert "Success: no issues found" in got.stdout


def test_the_package_s_version_is_the_header_s() -> None:
    header = (SOURCE / "include" / "tarvish.h").read_text()
    parts = [re.search(rf"^#define TARVISH_VERSION_{p} (\d+)$", header, re.M) for p in ("MAJOR", "MINOR", "PATCH")]
    assert tarvish.VERSION == ".".join(m.group(1) for m in parts if m)
    assert tarvish.VERSION_MAJOR == int(tarvish.VERSION.split(".")[0])


C_TYPES = {"uint8_t": ctypes.c_uint8, "uint16_t": ctypes.c_uint16, "uint32_t": ctypes.c_uint32,
           "int32_t": ctypes.c_int32, "int": ctypes.c_int}


def c_type(declaration: str) -> Any:
    """The ctypes type of a parameter (name and all) or result as the header declares it."""
    words = [w for w in declaration.replace("*", " * ").split() if w != "const"]
    if "*" in words:
        return ctypes.c_void_p if words[0] == "void" else ctypes.POINTER(C_TYPES[words[0]])
    return None if words[0] == "void" else C_TYPES[words[0]]


def test_every_exported_function_is_bound_as_the_header_declares_it() -> None:
    header = (SOURCE / "include" / "tarvish.h").read_text()
    declared = {}
    for result, name, params in re.findall(r"^(int|void|uint32_t) (\w+)\(([^)]*)\);", header, re.M):
        args = [] if params.strip() == "void" else params.split(",")
        declared[name] = (c_type(result), tuple(c_type(a) for a in args))
    exported = set(re.findall(r"^\s+(\w+);$", (SOURCE / "src" / "tarvish.map").read_text(), re.M))
    assert set(declared) == exported - {"PersMoPara"}
    assert _PROTOTYPES == declared
    # And each is reached by a typed function.
    operations = (Path(tarvish.__file__).parent / "_operations.py").read_text()
    assert [n for n in declared if f'"{n}"' not in operations and f"_lib.{n}(" not in operations] == []
