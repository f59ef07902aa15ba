"""The wheel, built offline from pyproject.toml, installed into a fresh virtual environment."""

from __future__ import annotations

import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import tarvish
from conftest import build_dir, simulated_environment
from test_docs import examples


def test_the_wheel_installs_and_runs_the_example(tmp_path: Path) -> None:
    python = Path(__file__).resolve().parents[1]
    source = tmp_path / "src"  # the build leaves its byproducts in a copy, not in the tree
    source.mkdir()
    shutil.copy(python / "pyproject.toml", source)
    shutil.copytree(python / "tarvish", source / "tarvish", ignore=shutil.ignore_patterns("__pycache__"))
    subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(tmp_path / "dist"),
                    str(source)], check=True, capture_output=True)
    [wheel] = (tmp_path / "dist").glob("*.whl")
    assert wheel.name == f"tarvish-{tarvish.VERSION}-py3-none-any.whl"
    names = zipfile.ZipFile(wheel).namelist()
    assert {"tarvish/py.typed", "tarvish/testing.py", "tarvish/_operations.py"} <= set(names)

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index", "-q", str(wheel)],
                   check=True, capture_output=True)

    (tmp_path / "onu_tour.py").write_text(examples()["onu_tour.py"])
    env = simulated_environment(tmp_path, TARVISH_LIBRARY=str(build_dir() / "libtarvish.so.1"))
    env.pop("PYTHONPATH", None)
    where = subprocess.run([str(venv / "bin" / "python"), "-c", "import tarvish; print(tarvish.__file__)"],
                           cwd=tmp_path, env=env, capture_output=True, text=True, check=True)
    assert Path(where.stdout.strip()).is_relative_to(venv)
    got = subprocess.run([str(venv / "bin" / "python"), "onu_tour.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, check=False)
    assert got.returncode == 0, got.stderr
    assert got.stdout == examples()["onu_tour.output"]
