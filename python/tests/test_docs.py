"""The examples of docs/python.md, run as a reader would run them."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

from conftest import SOURCE, simulated_environment

DOC = SOURCE / "docs" / "python.md"


def examples() -> dict[str, str]:
    """Each fenced block after a `<!-- file: NAME -->` line, by NAME."""
    found = re.findall(r"^<!-- file: (\S+) -->\n```\w*\n(.*?)^```$", DOC.read_text(), re.M | re.S)
    return dict(found)


def test_the_example_prints_what_the_document_shows(tmp_path: Path) -> None:
    files = examples()
    (tmp_path / "onu_tour.py").write_text(files["onu_tour.py"])
    got = subprocess.run([sys.executable, "onu_tour.py"], cwd=tmp_path, env=simulated_environment(tmp_path),
                         capture_output=True, text=True, check=False)
    assert got.returncode == 0, got.stderr
    assert got.stdout == files["onu_tour.output"]


def test_the_example_tests_pass(tmp_path: Path) -> None:
    (tmp_path / "test_onu_example.py").write_text(examples()["test_onu_example.py"])
    got = subprocess.run([sys.executable, "-m", "pytest", "-p", "tarvish.testing", "-p", "no:cacheprovider",
                          "-q", "test_onu_example.py"], cwd=tmp_path, env=simulated_environment(tmp_path),
                         capture_output=True, text=True, check=False)
    assert got.returncode == 0, got.stdout + got.stderr
    assert got.stdout.splitlines()[-1].startswith("4 passed")
