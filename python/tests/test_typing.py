"""mypy --strict over the package, its tests and the document's examples; the versions agree."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import tarvish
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
