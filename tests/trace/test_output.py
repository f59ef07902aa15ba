"""Where the trace's lines go, with the trace stacked over the simulator.

A FIFO nobody reads: the program finishes, and standard error says so once.
A reader that comes late is told first how many lines were lost; one that
goes away leaves the program alive (SIGPIPE never reaches it) and the next
reader is told the lines lost meanwhile, in text and in JSON. Eight threads
writing lines of 99 entries (over 4 KiB in JSON) to one FIFO, and to
standard error being a pipe, read or never read: every line whole, the
program finishes, and its standard error's flags are its own. A host that
takes every descriptor above 2 (close loop, close_range, dup2 over them)
and opens its own files: they hold its bytes alone, and the trace's lines
still reach the trace file.
On the target every run goes through the emulator.

The build names (systest.cmake): WRITERS, DESCRIPTORS, TRACE, SIM, EMULATOR.
"""
import json
import os
import re
import select
import subprocess
import time

import pytest
from systest import wait_until
from test_trace import DEVICE, TEXT_CLOSE, TEXT_IOCTL, TEXT_OPEN, Runner, check

TEXT_LOST = re.compile(r"(\S+) pid=(\d+) +lost +lines=(\d+)$")
PIPE_BUF = 4096


def lost_in(line, form):
    """The lines a `lost` line tells, or None for another line."""
    if form == "text":
        m = TEXT_LOST.match(line)
        return int(m.group(3)) if m else None
    obj = json.loads(line)
    if obj.get("call") != "lost":
        return None
    check(set(obj) == {"time", "pid", "call", "lines"}, f"json lost line: keys {sorted(obj)}")
    return obj["lines"]


def call_of(line, form):
    if form == "json":
        return json.loads(line).get("call")
    for call, pattern in (("ioctl", TEXT_IOCTL), ("open", TEXT_OPEN), ("close", TEXT_CLOSE), ("lost", TEXT_LOST)):
        if pattern.match(line):
            return call
    return None


def read_lines(fd, want, timeout):
    """Up to `want` whole lines from the non-blocking `fd` within `timeout` seconds."""
    data = b""
    end = time.monotonic() + timeout
    while data.count(b"\n") < want and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            data += os.read(fd, 65536)
    return data.decode(errors="replace").splitlines()[:want]


def finish(proc, what, timeout=120):
    """The program's exit status and output; None when it hung (then killed)."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        check(False, f"{what}: the program hung")
        return None
    return proc.returncode, out.decode(errors="replace"), (err or b"").decode(errors="replace")


def holds_open(pid, path):
    """Whether process `pid` has `path` open."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == os.path.realpath(path):
                return True
        except OSError:
            pass
    return False


class Output:
    def __init__(self, built, work):
        self.args = built
        self.work = str(work)
        self.runner = Runner(built.writers, built.emulator)
        self.stacked = [built.trace, built.sim]

    def start(self, env, program, stderr=subprocess.PIPE):
        argv, environ = self.runner.command(self.stacked, env, program)
        return subprocess.Popen(argv, env=environ, stdout=subprocess.PIPE, stderr=stderr)

    def fifo(self, name):
        path = os.path.join(self.work, name)
        if os.path.exists(path):
            os.remove(path)
        os.mkfifo(path)
        return path

    def nobody_reads(self):
        path = self.fifo("unread.fifo")
        proc = self.start({"TARVISH_TRACE_FILE": path}, [self.args.writers, "paced", "20", "5"])
        done = finish(proc, "a FIFO nobody reads")
        if done:
            rc, _, err = done
            check(rc == 0, f"a FIFO nobody reads: exit {rc}")
            told = err.splitlines()
            check(len(told) == 1 and told[0].startswith("tarvish-trace: ") and path in told[0] and "no reader" in told[0],
                  f"a FIFO nobody reads: standard error {err!r}")

    def readers_come_and_go(self, form):
        what = f"readers that come and go ({form})"
        path = self.fifo(f"readers.{form}.fifo")
        env = {"TARVISH_TRACE_FILE": path, "TARVISH_TRACE_FORMAT": form}
        proc = self.start(env, [self.args.writers, "paced", "600", "10"])
        told = b""

        def no_reader():
            # The trace found no reader: it tries again only after a pause, losing the lines meanwhile.
            nonlocal told
            if select.select([proc.stderr], [], [], 0)[0]:
                told += os.read(proc.stderr.fileno(), 65536)
            return b"no reader" in told

        for reader in ("a reader that comes late", "the next reader"):
            if reader == "a reader that comes late":
                wait_until(no_reader, f"{what}: the trace told of no reader")
            else:
                # The trace closes the FIFO at the write its reader left, which loses that line.
                wait_until(lambda: not holds_open(proc.pid, path), f"{what}: the trace saw its reader go")
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            lines = read_lines(fd, 3, 30)
            os.close(fd)
            if not check(len(lines) == 3, f"{what}: {reader} read {lines}"):
                break
            lost = lost_in(lines[0], form)
            check(lost is not None and lost >= 1, f"{what}: {reader}'s first line tells no lines lost: {lines[0]!r}")
            check([call_of(line, form) for line in lines[1:]] == ["ioctl", "ioctl"],
                  f"{what}: {reader}'s lines after the lost ones: {lines[1:]}")
        done = finish(proc, what)
        if done:
            check(done[0] == 0, f"{what}: exit {done[0]} (-13 is SIGPIPE)")

    def check_whole(self, data, what, rounds):
        lines = data.decode(errors="replace").split("\n")
        check(lines[-1] == "", f"{what}: the last line is not whole: {lines[-1][:80]!r}")
        seen = told = 0
        longest = 0
        for n, line in enumerate(lines[:-1]):
            try:
                obj = json.loads(line)
            except ValueError:
                check(False, f"{what}: line {n + 1} is not whole: {line[:80]!r}...{line[-80:]!r}")
                continue
            if obj.get("call") == "lost":
                told += obj["lines"]
            elif obj.get("call") == "ioctl":
                seen += 1
                longest = max(longest, len(line) + 1)
                entries = obj.get("buffer", {}).get("entries", [])
                check(len(entries) == 99, f"{what}: line {n + 1} has {len(entries)} entries")
        # The lost lines may be the library's opens too, one per thread at most.
        check(seen + told <= 8 * rounds + 8, f"{what}: {seen} lines and {told} lost of {8 * rounds} and the opens")
        return seen, longest

    def threads(self, where):
        rounds = 40
        program = [self.args.writers, "threads", "8", str(rounds)]
        env = {"TARVISH_TRACE_FORMAT": "json"}

        if where == "fifo":
            self.threads_fifo(program, env, rounds)
        elif where == "stderr":
            self.threads_stderr(program, env, rounds)
        else:
            self.threads_unread_stderr(program, env, rounds)

    def threads_fifo(self, program, env, rounds):
        """A FIFO the trace opens, read all along."""
        path = self.fifo("threads.fifo")
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        proc = self.start(dict(env, TARVISH_TRACE_FILE=path), program)
        data = b""
        while True:
            ready, _, _ = select.select([fd], [], [], 0.1)
            chunk = os.read(fd, 65536) if ready else b""
            data += chunk
            if not chunk and proc.poll() is not None:
                break
        os.close(fd)
        done = finish(proc, "eight threads to a FIFO")
        if done:
            check(done[0] == 0, f"eight threads to a FIFO: exit {done[0]}")
        seen, longest = self.check_whole(data, "eight threads to a FIFO", rounds)
        check(seen > 0 and longest > PIPE_BUF, f"eight threads to a FIFO: {seen} lines, the longest {longest} bytes")

    def threads_stderr(self, program, env, rounds):
        """Standard error a pipe, read all along."""
        done = finish(self.start(env, program), "eight threads to standard error")
        if done:
            rc, out, err = done
            check(rc == 0, f"eight threads to standard error: exit {rc}")
            seen, _ = self.check_whole(err.encode(), "eight threads to standard error", rounds)
            check(seen > 0, "eight threads to standard error: no line")
            self.check_flags(out, "eight threads to standard error")

    def threads_unread_stderr(self, program, env, rounds):
        """Standard error a pipe nobody reads until the program has ended."""
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        proc = self.start(env, program, stderr=write_end)
        os.close(write_end)
        done = finish(proc, "eight threads to an unread standard error")
        data = b""
        try:
            while chunk := os.read(read_end, 65536):
                data += chunk
        except BlockingIOError:
            pass
        os.close(read_end)
        if done:
            check(done[0] == 0, f"eight threads to an unread standard error: exit {done[0]}")
            self.check_flags(done[1], "eight threads to an unread standard error")
        self.check_whole(data, "eight threads to an unread standard error", rounds)

    def check_flags(self, out, what):
        m = re.search(r"stderr_flags before=(-?\d+) after=(-?\d+)", out)
        if check(m, f"{what}: no flags printed: {out!r}"):
            check(m.group(1) == m.group(2) and not int(m.group(1)) & os.O_NONBLOCK,
                  f"{what}: standard error's flags {m.group(1)} before, {m.group(2)} after")

    def descriptors(self):
        files = os.path.join(self.work, "descriptors")
        os.makedirs(files, exist_ok=True)
        path = os.path.join(self.work, "descriptors.trace")
        if os.path.exists(path):
            os.remove(path)
        proc = self.start({"TARVISH_TRACE_FILE": path}, [self.args.descriptors, DEVICE, files])
        done = finish(proc, "a host that takes every descriptor")
        if not done:
            return
        rc, out, err = done
        check(rc == 0 and out == "" and err == "", f"a host that takes every descriptor: exit {rc}: {out}{err}")
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
        calls = [call_of(line, "text") for line in lines]
        check(None not in calls, f"a host that takes every descriptor: lines not the trace's: "
                                 f"{[line for line, call in zip(lines, calls) if call is None][:3]}")
        # Three exchanges for each of three ways, each an open, an ioctl and a close.
        check(calls == ["open", "ioctl", "close"] * 9,
              f"a host that takes every descriptor: the trace file has {calls}")


@pytest.fixture
def output(built, tmp_path):
    return Output(built, tmp_path)


def test_nobody_reads(output):
    output.nobody_reads()


@pytest.mark.parametrize("form", ["text", "json"])
def test_readers_come_and_go(output, form):
    output.readers_come_and_go(form)


@pytest.mark.parametrize("where", ["fifo", "stderr", "unread_stderr"])
def test_threads(output, where):
    output.threads(where)


def test_descriptors(output):
    output.descriptors()
