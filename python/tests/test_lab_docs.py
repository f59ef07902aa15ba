"""The lab's examples in docs/simulator.md and docs/recording.md, run as a reader would run them."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE, build_dir, simulated_environment
from tarvish.testing import tool


def blocks(document: str) -> tuple[dict[str, str], dict[str, tuple[str, str]]]:
    """The fenced block after each `<!-- file: NAME -->` line, and the indented shell session after
    each `<!-- command: NAME -->` line as (command, output), by NAME."""
    text = (SOURCE / "docs" / document).read_text()
    files = dict(re.findall(r"^<!-- file: (\S+) -->\n```\w*\n(.*?)^```$", text, re.M | re.S))
    sessions = {}
    for name, session in re.findall(r"^<!-- command: (\S+) -->\n((?:    .*\n)+)", text, re.M):
        lines = [line[4:] for line in session.splitlines()]
        assert lines[0].startswith("$ ")
        sessions[name] = (lines[0][2:], "".join(line + "\n" for line in lines[1:]))
    return files, sessions


def installed_tools() -> dict[str, str]:
    """This environment with the tree's programs first on PATH and without the simulator this
    process runs under: the examples start their own."""
    sim = tool("tarvish-sim")
    assert sim is not None
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith(("TARVISH_SIM_", "TARVISH_TRACE_"))}
    env["PATH"] = f"{sim.parent}:{env['PATH']}"
    return env


SCENARIOS = ["shape.json", "link-flap.json", "reregistration.json", "alarm.json", "counters.json"]


@pytest.mark.parametrize("name", SCENARIOS)
def test_a_scenario_example_prints_what_the_document_shows(tmp_path: Path, name: str) -> None:
    files, sessions = blocks("simulator.md")
    (tmp_path / name).write_text(files[name])
    # Without a session shown, the file is shown alone: it must play.
    command, output = sessions.get(name, (f"tarvish-sim --scenario={name} -- true", ""))
    got = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=installed_tools(), capture_output=True,
                         text=True, check=False)
    assert (got.returncode, got.stdout) == (0, output), got.stderr


def test_the_documents_scenarios_are_the_ones_tested() -> None:
    files, sessions = blocks("simulator.md")
    assert sorted(files) == sorted(SCENARIOS)
    assert set(sessions) <= set(files)


def test_the_python_lab_example_passes(tmp_path: Path) -> None:
    files, _ = blocks("python.md")
    (tmp_path / "test_lab_example.py").write_text(files["test_lab_example.py"])
    got = subprocess.run([sys.executable, "-m", "pytest", "-p", "tarvish.testing", "-p", "no:cacheprovider", "-q",
                          "test_lab_example.py"], cwd=tmp_path, env=simulated_environment(tmp_path),
                         capture_output=True, text=True, check=False)
    assert got.returncode == 0, got.stdout + got.stderr
    assert got.stdout.splitlines()[-1].startswith("3 passed")


MANAGER = """#!/usr/bin/python3
import tarvish
print("link 0 up" if tarvish.get_llid({link}) != 0xFFFF else "link 0 down")
"""


def test_the_pytest_example_passes_on_its_recording_and_fails_when_the_program_changes(tmp_path: Path) -> None:
    files, _ = blocks("recording.md")
    (tmp_path / "test_field.py").write_text(files["test_field.py"])
    field = tmp_path / "field"
    field.mkdir()
    manager = field / "my-manager"
    manager.write_text(MANAGER.format(link=0))
    manager.chmod(0o755)
    env = installed_tools()
    subprocess.run(["tarvish-sim", "--", "tarvish-trace", f"--record={field}/restart.rec", "--", str(manager)],
                   env=env, check=True, capture_output=True)
    pytest_run = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_field.py"]

    passed = subprocess.run(pytest_run, cwd=tmp_path, env=env, capture_output=True, text=True, check=False)
    assert passed.returncode == 0, passed.stdout + passed.stderr
    manager.write_text(MANAGER.format(link=1))
    failed = subprocess.run(pytest_run, cwd=tmp_path, env=env, capture_output=True, text=True, check=False)
    assert failed.returncode == 1
    assert "EPON_CMD_LLID link: recorded 0, sent 1" in failed.stdout


MANAGER_C = """#include <stdio.h>
#include <tarvish.h>
int main(void)
{
    unsigned short llid = 0;
    int rc = eponStack_CtlGetLLID(LINK, &llid);
    printf("link %d: rc=%d llid=%#x\\n", LINK, rc, llid);
    return rc != 0;
}
"""


def test_the_ctest_example_passes_on_its_recording_and_fails_when_the_program_changes(tmp_path: Path) -> None:
    cmake = os.environ.get("TARVISH_TEST_CMAKE", "")
    library = os.environ.get("TARVISH_LIBRARY", "")
    if not cmake or not library:
        pytest.skip("TARVISH_TEST_CMAKE and TARVISH_LIBRARY are not set: run through ctest")
    build_dir()
    files, _ = blocks("recording.md")
    project, build = tmp_path / "project", tmp_path / "build"
    (project / "field").mkdir(parents=True)
    (project / "manager.c").write_text(MANAGER_C)
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(field C)\nenable_testing()\n"
        "add_executable(my-manager manager.c)\n"
        f"target_include_directories(my-manager PRIVATE {SOURCE}/include)\n"
        f"target_link_libraries(my-manager PRIVATE {library})\n"
        "target_compile_definitions(my-manager PRIVATE LINK=${LINK})\n" + files["CMakeLists.txt"])
    env = installed_tools()
    env["LD_LIBRARY_PATH"] = str(Path(library).parent)
    ctest = str(Path(cmake).parent / "ctest")

    def built(link: int) -> Path:
        subprocess.run([cmake, "-S", project, "-B", build, f"-DLINK={link}"], env=env, check=True, capture_output=True)
        subprocess.run([cmake, "--build", build], env=env, check=True, capture_output=True)
        return build / "my-manager"

    subprocess.run(["tarvish-sim", "--", "tarvish-trace", f"--record={project}/field/restart.rec", "--",
                    str(built(0))], env=env, check=True, capture_output=True)
    passed = subprocess.run([ctest, "--test-dir", build, "--output-on-failure"], env=env, capture_output=True,
                            text=True, check=False)
    assert passed.returncode == 0, passed.stdout
    built(1)
    failed = subprocess.run([ctest, "--test-dir", build, "--output-on-failure"], env=env, capture_output=True,
                            text=True, check=False)
    assert failed.returncode != 0
    assert "mismatch at seq" in failed.stdout
