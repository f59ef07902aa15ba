"""A dormant trace attached to and detached from a running program.

The program (attach_loop.c) sends eponStack_CtlSetPid(N), N = 1, 2, ...,
until its standard input ends, and tells its last N on request, so every
line names the exchange it is about. Every wait is for a condition (a line
in the file, a descriptor gone, a message on standard error), never a fixed
sleep. On the target, the program runs under the emulator; the wrapper is a
script of the host either way.
"""

from __future__ import annotations

import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

STAGE = Path(os.environ.get("TARVISH_TEST_STAGE", "/nonexistent"))
LOOP = os.environ.get("TARVISH_TEST_LOOP", "")
EMULATOR = shlex.split(os.environ.get("TARVISH_TEST_EMULATOR", ""))
BUSYBOX = os.environ.get("TARVISH_TEST_BUSYBOX") or None
STRACE = shutil.which("strace")
REPLAY = os.environ.get("TARVISH_TEST_REPLAY") or None
ROOT = os.geteuid() == 0
NOBODY = 65534
WAIT = 30  # seconds, the bound of every wait for a condition

if not LOOP:
    pytest.skip("TARVISH_TEST_LOOP is not set: run through ctest", allow_module_level=True)

SHELLS = ["sh"] + (["busybox"] if BUSYBOX else [])


def wait_for(condition, what):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.01)
    pytest.fail(f"{what}: not within {WAIT} s")


class Daemon:
    """The loop, started with the layers preloaded, its standard input a pipe."""

    def __init__(self, work: Path, env: dict[str, str], layers=("trace", "sim"), user: int | None = None,
                 under: list[str] | None = None):
        libs = {"trace": STAGE / "lib/libtarvish-trace.so", "sim": STAGE / "lib/libtarvish-sim.so"}
        preload = " ".join(str(libs[name]) for name in layers)
        environ = {k: v for k, v in os.environ.items() if not k.startswith("TARVISH_") and k != "LD_PRELOAD"}
        environ.update(env)
        argv = [LOOP]
        if under is not None:
            argv = under + argv  # a wrapper preloads
        elif EMULATOR:
            argv = EMULATOR + ["-E", f"LD_PRELOAD={preload}"] + argv
        else:
            environ["LD_PRELOAD"] = preload
        self.err = open(work / "daemon.err", "w+b")
        self.proc = subprocess.Popen(argv, env=environ, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, user=user)
        words = self.line().split()
        assert words[:2] == ["ready", "1"], words
        self.pid = int(words[2])

    def line(self) -> str:
        return self.proc.stdout.readline().decode()

    def at(self) -> int:
        """The last N the program sent."""
        self.proc.stdin.write(b"\n")
        self.proc.stdin.flush()
        words = self.line().split()
        assert words[0] == "at", words
        return int(words[1])

    def fork(self) -> tuple[int, int]:
        """A child's ten exchanges: its open descriptors before and after them."""
        self.proc.stdin.write(b"fork\n")
        self.proc.stdin.flush()
        words = self.line().split()
        assert words[0] == "child", words
        return int(words[1]), int(words[2])

    def end(self) -> tuple[int, int]:
        """The last N and the loop's nanoseconds; the program's status checked."""
        self.proc.stdin.close()
        words = self.line().split()
        assert self.proc.wait(timeout=WAIT) == 0
        assert words[0] == "end", words
        return int(words[1]), int(words[2])

    def stderr(self) -> str:
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def targets(self) -> list[str]:
        """What the program's descriptors are."""
        fds, found = Path(f"/proc/{self.pid}/fd"), []
        for fd in os.listdir(fds):
            try:
                found.append(os.readlink(fds / fd))
            except FileNotFoundError:
                pass  # closed meanwhile
        return found

    def holds(self, path: Path) -> bool:
        return str(path) in self.targets()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


@pytest.fixture
def control(tmp_path: Path) -> Path:
    path = tmp_path / "control"
    path.mkdir(mode=0o755)
    path.chmod(0o755)
    return path


@pytest.fixture
def daemon(tmp_path, control):
    started = []

    def start(**kw):
        env = {"TARVISH_TRACE": "dormant", "TARVISH_TRACE_CONTROL": str(control), **kw.pop("env", {})}
        d = Daemon(tmp_path, env, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


def wrapper(shell: str, *args: str, user: int | None = None) -> subprocess.CompletedProcess:
    script = str(STAGE / "bin/tarvish-trace")
    argv = [BUSYBOX, "sh", script] if shell == "busybox" else [script]
    return subprocess.run(argv + list(args), capture_output=True, text=True, user=user, timeout=WAIT)


def exchanges_in(path: Path, form: str) -> list[tuple[int, int]]:
    """(N, duration in ns) of each SetPid the file tells."""
    found = []
    for line in path.read_text().splitlines():
        if form == "text":
            words = dict(w.split("=", 1) for w in line.split() if "=" in w)
            assert words.get("cmd") == "EPON_CMD_PID", line
            seconds = line.rsplit(" ", 1)[1]
            assert seconds.startswith("<") and seconds.endswith(">"), line
            found.append((int(words["pid"]), round(float(seconds[1:-1]) * 1e9)))
            continue
        obj = json.loads(line)
        if form == "record":
            if "format" in obj:
                continue  # the header
            assert obj["event"] == "ioctl", obj
            assert obj["duration_ns"] == obj["trace"]["duration_ns"]
            obj = obj["trace"]
        assert obj["command"] == "EPON_CMD_PID", obj
        found.append((obj["fields"]["pid"], obj["duration_ns"]))
    return found


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("form", ["text", "json", "record"])
def test_attach_then_detach(daemon, tmp_path, control, shell, form):
    d = daemon()
    out = tmp_path / f"out.{form}"
    option = [f"--record={out}"] if form == "record" else [f"--output={out}"] + (["--json"] if form == "json" else [])
    before = d.at()
    done = wrapper(shell, f"--attach={d.pid}", *option)
    assert (done.returncode, done.stderr) == (0, "")
    wait_for(lambda: len(exchanges_in(out, form)) > 0, "the first line after the attach")
    done = wrapper(shell, f"--detach={d.pid}")
    assert (done.returncode, done.stderr) == (0, "")
    assert not (control / str(d.pid)).exists()
    wait_for(lambda: not d.holds(out), "the file closed after the detach")
    closed = d.at()
    wait_for(lambda: d.at() > closed + 50, "exchanges after the detach")
    last, loop_ns = d.end()

    seen = exchanges_in(out, form)
    numbers = [n for n, _ in seen]
    # Every exchange while attached, in order; none before the attach, none after the close.
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
    assert before < numbers[0] and numbers[-1] <= closed < last
    assert all(0 <= ns <= loop_ns for _, ns in seen)
    assert d.stderr() == ""
    if form == "record" and REPLAY and not EMULATOR:
        replayed = subprocess.run([REPLAY, "--against-sim", str(out)], capture_output=True, text=True, timeout=WAIT)
        assert replayed.returncode == 0, replayed.stderr


@pytest.mark.parametrize("form", ["text", "record"])
def test_a_child_forked_while_attached_is_not_traced(daemon, tmp_path, form):
    """The attach is the parent's: the child's exchanges make no line, and the child closes
    the file it inherited at its first one."""
    d = daemon()
    out = tmp_path / "out"
    assert wrapper("sh", f"--attach={d.pid}", f"--{'record' if form == 'record' else 'output'}={out}").returncode == 0
    wait_for(lambda: len(exchanges_in(out, form)) > 0, "a line")
    before, after = d.fork()
    assert after == before - 1
    assert wrapper("sh", f"--detach={d.pid}").returncode == 0
    wait_for(lambda: not d.holds(out), "the detach")
    d.end()
    assert all(n > 0 for n, _ in exchanges_in(out, form))


@pytest.mark.parametrize("shell", SHELLS)
def test_watch_on_standard_error_until_interrupted(daemon, tmp_path, control, shell):
    """Without a FILE the lines come to the wrapper's standard error; an interrupt detaches."""
    d = daemon()
    script = str(STAGE / "bin/tarvish-trace")
    argv = ([BUSYBOX, "sh", script] if shell == "busybox" else [script]) + [f"--attach={d.pid}"]
    watcher = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env={**os.environ, "TMPDIR": str(tmp_path)})
    try:
        ready, _, _ = select.select([watcher.stderr], [], [], WAIT)
        line = watcher.stderr.readline().decode() if ready else ""
        assert " ioctl " in line and "cmd=EPON_CMD_PID" in line, line
        watcher.send_signal(signal.SIGINT)
        assert watcher.wait(timeout=WAIT) == 0
    finally:
        watcher.kill()
    assert not (control / str(d.pid)).exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("tarvish-watch.")] == []
    wait_for(lambda: not any("tarvish-watch." in t for t in d.targets()), "the FIFO closed")
    d.end()


def test_attach_again_moves_the_lines(daemon, tmp_path):
    """A second attach replaces the first: the first file is closed, the second written."""
    d = daemon()
    first, second = tmp_path / "first.log", tmp_path / "second.log"
    assert wrapper("sh", f"--attach={d.pid}", f"--output={first}").returncode == 0
    wait_for(lambda: first.stat().st_size > 0, "lines in the first file")
    assert wrapper("sh", f"--attach={d.pid}", f"--output={second}", "--json").returncode == 0
    wait_for(lambda: second.exists() and second.stat().st_size > 0 and not d.holds(first), "the move")
    assert wrapper("sh", f"--detach={d.pid}").returncode == 0
    wait_for(lambda: not d.holds(second), "the detach")
    last_first = exchanges_in(first, "text")[-1][0]
    assert exchanges_in(second, "json")[0][0] > last_first
    d.end()


@pytest.mark.skipif(bool(EMULATOR) or not (STAGE / "bin/tarvish-sim").exists(), reason="tarvish-sim, natively")
@pytest.mark.parametrize("started", ["tarvish-sim --trace-dormant", "tarvish-trace --dormant"])
def test_started_dormant_by_a_wrapper(daemon, tmp_path, started):
    tool, option = started.split()
    under = [str(STAGE / "bin" / tool), option, "--"]
    if tool == "tarvish-trace":
        under = [str(STAGE / "bin/tarvish-sim"), "--"] + under
    d = daemon(env={"TARVISH_TRACE": ""}, layers=(), under=under)
    out = tmp_path / "out.log"
    assert wrapper("sh", f"--attach={d.pid}", f"--output={out}").returncode == 0
    wait_for(lambda: out.stat().st_size > 0, "a line")
    assert wrapper("sh", f"--detach={d.pid}").returncode == 0
    wait_for(lambda: not d.holds(out), "the detach")
    d.end()


INIT = Path(os.environ.get("TARVISH_TEST_SOURCE", Path(__file__).resolve().parents[2])) / \
    "packaging/openwrt/files/onud.init"


def test_the_procd_example_starts_the_daemon_dormant():
    """The OpenWrt init script, with procd's calls stubbed, gives the daemon the dormant trace's
    settings and nothing else."""
    stubs = 'procd_open_instance() { :; }; procd_close_instance() { :; }\n' \
            'procd_set_param() { [ "$1" = env ] && { shift; printf "%s\\n" "$@"; }; :; }\n'
    script = f'{stubs}. "{INIT}"\nTRACE="{STAGE}/lib/libtarvish-trace.so"\nstart_service\n'
    env = dict(line.split("=", 1) for line in subprocess.run(["sh", "-c", script], capture_output=True, text=True,
                                                              check=True).stdout.splitlines())
    assert env.pop("TARVISH_TRACE") == "dormant" and env.pop("LD_PRELOAD") == f"{STAGE}/lib/libtarvish-trace.so"
    assert env == {}


def test_dormant_keeps_nothing_open(daemon):
    """The program's descriptors with the dormant trace are those it has with the simulator alone."""
    plain, dormant = daemon(layers=("sim",)), daemon()
    held = []
    for d in (plain, dormant):
        d.at()  # past its first look
        held.append(sorted(re.sub(r"\[\d+\]$", "", t) for t in d.targets()))
        d.end()
    assert held[0] == held[1]
    assert dormant.stderr() == ""


def strace_calls(log: Path) -> list[tuple[str, str]]:
    """(system call, its first quoted argument or descriptor) of each successful call."""
    calls = []
    for line in log.read_text().splitlines():
        m = re.match(r"(?:\d+\s+)?(\w+)\((.*)", line)
        if not m:
            continue
        name, rest = m.groups()
        arg = rest.split(",", 1)[0]
        if name.startswith("openat"):
            arg = rest.split(",", 2)[1].strip()
        calls.append((name, arg))
    return calls


@pytest.mark.skipif(not STRACE or bool(EMULATOR), reason="strace, natively")
def test_dormant_writes_nothing_and_opens_nothing(tmp_path, control):
    """Under strace: beside the simulator alone, the dormant trace's only successful file calls
    are the dynamic loader's of its library; its only writes are the program's own. Another
    process is attached meanwhile."""
    (control / "1").write_text(f"output={tmp_path / 'other.log'}\n")
    runs = {}
    for name, layers in (("plain", ("sim",)), ("dormant", ("trace", "sim"))):
        log = tmp_path / f"{name}.strace"
        env = {"TARVISH_TRACE": "dormant", "TARVISH_TRACE_CONTROL": str(control)}
        preload = " ".join(str(STAGE / f"lib/libtarvish-{layer}.so") for layer in layers)
        environ = {k: v for k, v in os.environ.items() if not k.startswith("TARVISH_")}
        environ.update(env, LD_PRELOAD=preload)
        # The loop's first look comes with its first exchange; the end after a few more.
        proc = subprocess.run([STRACE, "-f", "-qq", "-z", "-o", str(log), "-e", "trace=%file,%desc,%memory",
                               "-E", f"LD_PRELOAD={preload}", LOOP], input=b"\n\n\n", capture_output=True,
                              env={k: v for k, v in environ.items() if k != "LD_PRELOAD"}, timeout=WAIT)
        assert proc.returncode == 0, proc.stderr
        runs[name] = strace_calls(log)
    library = str(STAGE / "lib/libtarvish-trace.so")
    opened = lambda calls: {arg for name, arg in calls if name in ("open", "openat", "creat")}
    extra = opened(runs["dormant"]) - opened(runs["plain"]) - {f'"{library}"'}
    assert extra == set()
    writes = [(name, arg) for name, arg in runs["dormant"] if name.startswith(("write", "pwrite"))]
    assert writes and all(arg == "1" for _, arg in writes)
    changes = [c for c in runs["dormant"] if c[0] in ("mkdir", "unlink", "rename", "symlink", "link", "chmod")]
    assert changes == []


def plant(control: Path, pid: int, text: str, mode=0o644, owner=0) -> Path:
    path = control / str(pid)
    path.write_text(text)
    path.chmod(mode)
    os.chown(path, owner, owner)
    return path


@pytest.mark.skipif(not ROOT, reason="a file of another user is made as root")
@pytest.mark.parametrize("case", ["directory of another user", "file of another user", "file others may write",
                                  "a link to a request", "older than the process", "output of another user",
                                  "output a planted link", "recording of another user", "recording a planted link"])
def test_control_the_layer_ignores(daemon, tmp_path, control, case):
    """Requests nobody but the process's user or root could have made are ignored, with one line."""
    d = daemon()
    out = tmp_path / "out.log"
    victim = tmp_path / "victim"
    victim.write_text("")
    request = f"output={out}\nformat=text\n"
    if case == "directory of another user":
        os.chown(control, NOBODY, NOBODY)
        plant(control, d.pid, request)
    elif case == "file of another user":
        plant(control, d.pid, request, owner=NOBODY)
    elif case == "file others may write":
        plant(control, d.pid, request, mode=0o666)
    elif case == "a link to a request":
        real = plant(control, 999999, request)
        (control / str(d.pid)).symlink_to(real)
    elif case == "older than the process":
        path = plant(control, d.pid, request)
        os.utime(path, (time.time() - 3600, time.time() - 3600))
    elif case == "output of another user":
        out.write_text("")
        os.chown(out, NOBODY, NOBODY)
        plant(control, d.pid, request)
    elif case == "output a planted link":
        out.symlink_to(victim)
        plant(control, d.pid, request)
    elif case == "recording of another user":
        out.write_text("")
        os.chown(out, NOBODY, NOBODY)
        plant(control, d.pid, f"record={out}\n")
    elif case == "recording a planted link":
        out.symlink_to(victim)
        plant(control, d.pid, f"record={out}\n")
    wait_for(lambda: "tarvish-trace: " in d.stderr(), "the layer's line")
    d.at()
    told = d.stderr().splitlines()
    assert len(told) == 1 and (str(control / str(d.pid)) in told[0] or str(out) in told[0]), told
    assert victim.read_text() == ""
    assert not out.exists() or out.is_symlink() or out.read_text() == ""
    assert not d.holds(out) and not d.holds(victim)
    d.end()


def reaches(user: int, path: Path) -> bool:
    """Whether `user` can read `path`: not where the build tree lies in a private directory."""
    return subprocess.run(["test", "-r", str(path)], user=user, timeout=WAIT).returncode == 0


@pytest.mark.skipif(not ROOT, reason="another user's process needs root to start")
@pytest.mark.parametrize("shell", SHELLS)
def test_another_users_process_is_refused(daemon, tmp_path, control, shell):
    if not reaches(NOBODY, STAGE / "bin/tarvish-trace"):
        pytest.skip(f"uid {NOBODY} cannot reach {STAGE}: the build tree lies in a private directory")
    d = daemon()  # root's
    out = tmp_path / "nobody.log"
    done = wrapper(shell, f"--attach={d.pid}", f"--output={out}", user=NOBODY)
    assert done.returncode == 2 and "only its user or root" in done.stderr, done.stderr
    assert os.listdir(control) == [] and not out.exists()
    done = wrapper(shell, f"--detach={d.pid}", user=NOBODY)
    assert done.returncode == 2 and "only its user or root" in done.stderr, done.stderr
    d.end()


@pytest.mark.parametrize("args, status, says", [
    (["--detach=PID"], 1, "not attached"),
    (["--attach=PID", "--output=OUT", "--", "true"], 2, "take no command"),
    (["--attach=abc", "--output=OUT"], 2, "not a process id"),
    (["--attach=PID", "--output=LINK"], 2, "a symbolic link"),
    (["--dormant", "--output=OUT", "--", "true"], 2, "--dormant writes nothing"),
])
def test_wrapper_refuses(daemon, tmp_path, args, status, says):
    d = daemon()
    (tmp_path / "link").symlink_to(tmp_path / "elsewhere")
    words = [a.replace("PID", str(d.pid)).replace("OUT", str(tmp_path / "out")).replace("LINK", str(tmp_path / "link"))
             for a in args]
    done = wrapper("sh", *words)
    assert done.returncode == status and says in done.stderr, done.stderr
    assert not (tmp_path / "elsewhere").exists()
    d.end()


@pytest.mark.parametrize("layers, env, says", [
    (("sim",), {}, "no libtarvish-trace.so"),
    (("trace", "sim"), {"TARVISH_TRACE": "always"}, "not TARVISH_TRACE=dormant"),
])
def test_attach_to_a_process_without_a_dormant_trace(daemon, tmp_path, layers, env, says):
    d = daemon(layers=layers, env=env)
    done = wrapper("sh", f"--attach={d.pid}", f"--output={tmp_path / 'out'}")
    assert done.returncode == 2 and says in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()
    d.end()
