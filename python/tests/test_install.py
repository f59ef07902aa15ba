"""Where the package finds the library: TARVISH_LIBRARY, its installed tree (moved or not), the soname."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_dir, plain_environment

PROBE = "import tarvish; print(tarvish.library_path()); print(tarvish.__file__); print(tarvish.get_llid(0))"


def run(args: list[str], env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run(args, env=env, capture_output=True, text=True, check=False)


def test_an_installed_tree_moved_elsewhere_uses_its_own_library(tmp_path: Path) -> None:
    build = build_dir()
    subprocess.run([os.environ["TARVISH_TEST_CMAKE"], "--install", str(build), "--prefix", str(tmp_path / "a")],
                   check=True, capture_output=True)
    prefix = tmp_path / "b"
    shutil.move(tmp_path / "a", prefix)
    [package] = prefix.rglob("dist-packages/tarvish")
    [library] = prefix.rglob("libtarvish.so.1")
    assert package.parents[2] == library.parent  # the rule the package follows
    env = plain_environment(PYTHONPATH=str(package.parent))

    got = run([str(prefix / "bin" / "tarvish-sim"), "--", sys.executable, "-c", PROBE], env)
    assert got.returncode == 0, got.stderr
    path, module, llid = got.stdout.splitlines()
    assert path == os.path.realpath(library)
    assert Path(module).parent == package and llid == "1"

    # TARVISH_LIBRARY comes first.
    given = os.path.realpath(build / "libtarvish.so.1")
    got = run([sys.executable, "-c", "import tarvish; print(tarvish.library_path())"],
              {**env, "TARVISH_LIBRARY": given})
    assert got.stdout.strip() == given, got.stderr


def test_without_either_the_dynamic_linker_finds_the_soname() -> None:
    build = build_dir()
    env = plain_environment(PYTHONPATH=str(Path(__file__).resolve().parents[1]), LD_LIBRARY_PATH=str(build))
    got = run([sys.executable, "-c", "import tarvish; print(tarvish.library_path())"], env)
    assert got.stdout.strip() == os.path.realpath(build / "libtarvish.so.1"), got.stderr


@pytest.mark.parametrize("name,library,message", [
    ("missing", "/nonexistent/libtarvish.so.1", "libtarvish not found (set TARVISH_LIBRARY"),
    ("another soname", "stage/lib/libtarvish-sim.so", "soname libtarvish-sim.so; this package needs libtarvish.so.1"),
])
def test_a_library_refused_at_import(name: str, library: str, message: str) -> None:
    path = str(build_dir() / library)
    env = plain_environment(PYTHONPATH=str(Path(__file__).resolve().parents[1]), TARVISH_LIBRARY=path)
    got = run([sys.executable, "-c", "import tarvish"], env)
    assert got.returncode == 1
    assert "ImportError" in got.stderr and message in got.stderr


def test_the_soname_is_read_without_pyelftools(tmp_path: Path) -> None:
    # pyelftools is rarely on a device; the package imports without it.
    blocker = tmp_path / "elftools"
    blocker.mkdir()
    (blocker / "__init__.py").write_text("raise ImportError('pyelftools is not installed here')\n")
    library = os.path.realpath(build_dir() / "libtarvish.so.1")
    env = plain_environment(PYTHONPATH=f"{tmp_path}:{Path(__file__).resolve().parents[1]}", TARVISH_LIBRARY=library)
    got = run([sys.executable, "-c", "import sys, tarvish; print(tarvish.library_path(), 'elftools' in sys.modules)"],
              env)
    assert got.stdout.split() == [library, "False"], got.stderr


@pytest.mark.parametrize("library,soname", [
    ("libtarvish.so.1", "libtarvish.so.1"),
    ("stage/lib/libtarvish-sim.so", "libtarvish-sim.so"),
    ("tests/wrappers/elf-fixtures/mips-linux-gnu-gcc/dep.so", "libtarvish-fixture.so.7"),  # 32-bit big-endian
    ("tests/wrappers/elf-fixtures/arm-linux-gnueabihf-gcc/dep.so", "libtarvish-fixture.so.7"),
    ("tests/wrappers/elf-fixtures/cc/user.so", None),  # no soname
])
def test_the_soname_of_each_class_and_byte_order(library: str, soname: str | None) -> None:
    from tarvish._library import soname as read

    path = build_dir() / library
    if not path.exists():
        pytest.skip(f"{path} is not built here")
    assert read(str(path)) == soname


def test_no_soname_in_what_is_no_elf_file(tmp_path: Path) -> None:
    from tarvish._library import soname as read

    for name, data in [("empty", b""), ("text", b"not an ELF file\n"), ("cut", b"\x7fELF\x02\x01\x01" + bytes(20))]:
        (tmp_path / name).write_bytes(data)
        assert read(str(tmp_path / name)) is None
