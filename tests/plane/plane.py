"""OpenWrt's management plane for tests: ubusd, rpcd under the simulator, and uhttpd.

The daemons come from a prefix that shared/third_party/openwrt/build.sh made. Their
configuration, plugin and ACL folders are fixed inside it at build time, so a
`Prefix` is taken whole by one test session at a time (a lock beside it) and reset
before each plane starts. Everything a plane creates at run time (its socket,
logs, the simulated ONU's state) lives in a run folder of its own.
"""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

DEADLINE = 20.0  # seconds a daemon has to come up or to go
ANONYMOUS = "0" * 32  # rpcd's unauthenticated session
SOCKET = "ubus.sock"  # relative to the run folder: a socket's path is short-limited

# As OpenWrt ships it: without a login, a session may only log in.
UNAUTHENTICATED = {
    "unauthenticated": {
        "description": "Access controls for unauthenticated requests",
        "read": {"ubus": {"session": ["access", "login"]}},
    }
}


class PlaneError(Exception):
    """A daemon did not start or stop as it should."""


class UbusError(Exception):
    """`ubus call` failed with a ubus status."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(f"ubus status {status}: {message}")
        self.status = status


class RpcError(Exception):
    """A JSON-RPC error answer, such as rpcd's -32002 Access denied."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(f"JSON-RPC error {code}: {message}")
        self.code = code
        self.message = message


Alive = Mapping[str, "subprocess.Popen[bytes]"]  # processes by name that must not end meanwhile


def wait_until(condition: Callable[[], bool], what: str, alive: Alive | None = None,
               timeout: float = DEADLINE) -> None:
    """Polls `condition` until it holds; fails at once if a process in `alive` has ended."""
    deadline = time.monotonic() + timeout
    pause = 0.005
    while not condition():
        for name, process in (alive or {}).items():
            if process.poll() is not None:
                raise PlaneError(f"{what}: {name} ended with status {process.returncode}")
        if time.monotonic() > deadline:
            raise PlaneError(f"{what}: not within {timeout} s")
        time.sleep(pause)
        pause = min(pause * 2, 0.1)


def _socket_inodes(pid: int) -> set[str]:
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def listens_on_unix(pid: int) -> bool:
    """Whether process `pid` holds a listening Unix socket (ubusd's is its only one)."""
    with open("/proc/net/unix") as table:
        next(table)
        listening = {f[6] for f in map(str.split, table) if len(f) >= 7 and int(f[3], 16) & 0x10000}
    return bool(listening & _socket_inodes(pid))


def listens_on_loopback(pid: int, port: int) -> bool:
    """Whether process `pid` holds a socket listening on 127.0.0.1:`port`."""
    local = f"0100007F:{port:04X}" if socket.htonl(1) != 1 else f"7F000001:{port:04X}"
    with open("/proc/net/tcp") as table:
        next(table)
        listening = {f[9] for f in map(str.split, table) if f[1] == local and f[3] == "0A"}
    return bool(listening & _socket_inodes(pid))


def _start_time(pid: int) -> str | None:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
    return found


def password_hash(password: str) -> str:
    """A SHA-512 crypt hash, as rpcd checks a login's password; the password goes on stdin."""
    done = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode(),
                          capture_output=True, check=True)
    return done.stdout.decode().strip()


@dataclass
class Login:
    username: str
    password_hash: str
    read: Sequence[str]
    write: Sequence[str]

    def section(self) -> str:
        lines = ["config login", f"\toption username '{self.username}'",
                 f"\toption password '{self.password_hash}'"]
        lines += [f"\tlist read '{group}'" for group in self.read]
        lines += [f"\tlist write '{group}'" for group in self.write]
        return "\n".join(lines) + "\n"


class Prefix:
    """A prefix build.sh made, taken by this process alone while locked."""

    def __init__(self, path: Path) -> None:
        self.path = path.resolve()
        if not any(self.path.glob(".built-*")):
            raise PlaneError(f"{self.path} is not a prefix shared/third_party/openwrt/build.sh made: "
                             "its configuration and plugin folders are not the tests' to rewrite")
        self.logins: list[Login] = []
        self._lock: int | None = None

    def lock(self, timeout: float = 900.0) -> None:
        """Takes the prefix from any other test session, of this build tree or another."""
        fd = os.open(self.path / ".tarvish-plane.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)

        def taken() -> bool:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False

        try:
            wait_until(taken, f"the lock on {self.path}", timeout=timeout)
        except PlaneError:
            os.close(fd)
            raise
        self._lock = fd

    def unlock(self) -> None:
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    @property
    def rpcd_config(self) -> Path:
        return self.path / "etc/config/rpcd"

    def reset(self, plugins: Iterable[Path], acls: Iterable[Path]) -> None:
        """What rpcd reads, from nothing but this run's plugins, ACL files and logins."""
        plugin_dir = self.path / "lib/rpcd"
        acl_dir = self.path / "share/rpcd/acl.d"
        sessions = self.path / "var/run/rpcd"
        for folder in (plugin_dir, acl_dir, sessions):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
        for plugin in plugins:
            shutil.copy(plugin, plugin_dir)
        for acl in acls:
            shutil.copy(acl, acl_dir)
        (acl_dir / "unauthenticated.json").write_text(json.dumps(UNAUTHENTICATED))
        self.logins = []
        self._write_logins()

    def add_acl(self, name: str, groups: dict[str, Any]) -> None:
        """An ACL file of the test's own; rpcd reads them at each login."""
        (self.path / "share/rpcd/acl.d" / f"{name}.json").write_text(json.dumps(groups))

    def add_login(self, username: str, password: str, read: Sequence[str] = (),
                  write: Sequence[str] = ()) -> None:
        """A login section holding ACL groups: `read` grants a group's read part, `write` both."""
        if not username.replace("-", "").replace("_", "").isalnum():
            raise ValueError(f"username {username!r}: letters, digits, - and _ only")
        self.logins.append(Login(username, password_hash(password), read, write))
        self._write_logins()

    def _write_logins(self) -> None:
        self.rpcd_config.parent.mkdir(parents=True, exist_ok=True)
        self.rpcd_config.write_text("".join(login.section() + "\n" for login in self.logins))


@dataclass
class Reply:
    status: int
    data: dict[str, Any] | None


class Session:
    """A JSON-RPC session through uhttpd."""

    def __init__(self, plane: Plane, sid: str) -> None:
        self.plane = plane
        self.sid = sid

    def call(self, obj: str, method: str, args: dict[str, Any] | None = None) -> Reply:
        return self.plane.rpc(self.sid, obj, method, args)


class Plane:
    """ubusd, rpcd (under `tarvish-sim`, so it serves a simulated ONU) and uhttpd on
    a private socket and a free loopback port; `stop()` ends them by their pids."""

    def __init__(self, prefix: Prefix, stage: Path, run_dir: Path) -> None:
        self.prefix = prefix
        self.stage = stage
        self.run_dir = run_dir
        self.socket = run_dir / SOCKET
        self.state = run_dir / "onu.json"
        self.port = 0
        self.rpcd_pid = 0
        self._rpcd_start: str | None = None
        self._processes: dict[str, subprocess.Popen[bytes]] = {}
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback only

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/ubus"

    def _spawn(self, name: str, command: list[str | Path]) -> subprocess.Popen[bytes]:
        log = open(self.run_dir / f"{name}.log", "wb")
        with log:
            # Each in a group of its own, so that one left behind can be ended with its children.
            process = subprocess.Popen([str(c) for c in command], cwd=self.run_dir, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self._processes[name] = process
        return process

    def log(self, name: str) -> str:
        path = self.run_dir / f"{name}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def start(self, sim_options: Sequence[str] = (), plugins: Iterable[Path] = (),
              acls: Iterable[Path] = (), objects: Sequence[str] = ()) -> None:
        """Starts the three daemons; rpcd loads `plugins` and serves `objects` too before this returns."""
        self.prefix.reset(plugins, acls)
        self.run_dir.mkdir(parents=True, exist_ok=True)
        for stale in (self.socket, self.state):
            stale.unlink(missing_ok=True)
        (self.run_dir / "ubus-acl.d").mkdir(exist_ok=True)  # not the machine's /usr/share/acl.d
        (self.run_dir / "www").mkdir(exist_ok=True)
        (self.run_dir / "httpd.conf").touch()  # not the machine's /etc/httpd.conf
        try:
            ubusd = self._spawn("ubusd", [self.prefix.path / "sbin/ubusd", "-s", SOCKET, "-A", "ubus-acl.d"])
            wait_until(lambda: listens_on_unix(ubusd.pid), "ubusd listening", {"ubusd": ubusd})
            rpcd = self._spawn("rpcd", [self.stage / "bin/tarvish-sim", f"--state={self.state}", *sim_options,
                                        "--", self.prefix.path / "sbin/rpcd", "-s", SOCKET])
            self.wait_for("session", *objects, alive={"rpcd": rpcd})
            rpcd_pids = [p for p in _children(rpcd.pid) if os.path.basename(os.readlink(f"/proc/{p}/exe")) == "rpcd"]
            if len(rpcd_pids) != 1:
                raise PlaneError(f"rpcd is not the one child of its tarvish-sim: {rpcd_pids}")
            self.rpcd_pid = rpcd_pids[0]
            self._rpcd_start = _start_time(self.rpcd_pid)
            self._start_uhttpd()
        except BaseException as error:
            self.stop()
            logs = "".join(f"\n--- {n}.log\n{self.log(n)}" for n in ("ubusd", "rpcd", "uhttpd"))
            raise PlaneError(f"the plane did not start: {error}{logs}") from error

    def _start_uhttpd(self) -> None:
        # A free port may be taken between asking and binding: uhttpd then ends, and another is tried.
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            uhttpd = self._spawn("uhttpd", [self.prefix.path / "bin/uhttpd", "-f", "-p", f"127.0.0.1:{self.port}",
                                            "-h", "www", "-c", "httpd.conf", "-u", "/ubus", "-U", SOCKET])
            try:
                wait_until(lambda: listens_on_loopback(uhttpd.pid, self.port), "uhttpd listening", {"uhttpd": uhttpd})
                return
            except PlaneError:
                if uhttpd.poll() is None:
                    raise
        raise PlaneError("uhttpd found no free port")

    def stop(self) -> None:
        """SIGTERM to each daemon by its pid, newest first; SIGKILL to its group past the deadline."""
        for process in reversed(self._processes.values()):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(DEADLINE)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)  # still alive, so the group is still its own
                    process.wait()
        self._processes = {}
        # rpcd itself, should its tarvish-sim have left it behind; the start time guards against reuse.
        if self.rpcd_pid and self._rpcd_start and _start_time(self.rpcd_pid) == self._rpcd_start:
            os.kill(self.rpcd_pid, signal.SIGKILL)
        self.rpcd_pid = 0

    def processes(self) -> dict[str, subprocess.Popen[bytes]]:
        """The daemons as started, by name (rpcd's is its tarvish-sim)."""
        return dict(self._processes)

    # --- The bus ------------------------------------------------------------------

    def _ubus(self, *args: str) -> list[str]:
        return [str(self.prefix.path / "bin/ubus"), "-s", SOCKET, *args]  # run in the run folder

    def ubus(self, *args: str, timeout: float = DEADLINE) -> subprocess.CompletedProcess[str]:
        """`ubus -s SOCK ARGS...`, its output captured as text."""
        return subprocess.run(self._ubus(*args), cwd=self.run_dir, capture_output=True, text=True, timeout=timeout)

    def call(self, obj: str, method: str, args: dict[str, Any] | None = None) -> dict[str, Any]:
        """`ubus call OBJ METHOD ARGS`: its answer, or UbusError with its status."""
        done = self.ubus("call", obj, method, json.dumps(args or {}))
        if done.returncode:
            raise UbusError(-done.returncode & 0xFF, done.stderr.strip())
        answer: dict[str, Any] = json.loads(done.stdout) if done.stdout.strip() else {}
        return answer

    def wait_for(self, *objects: str, alive: Alive | None = None) -> None:
        """Until every object is on the bus (ubus's own bounded wait), or a process in `alive` ends."""
        waiter = subprocess.Popen(self._ubus("-t", str(int(DEADLINE)), "wait_for", *objects), cwd=self.run_dir,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: waiter.poll() is not None, f"{' '.join(objects)} on the bus", alive, DEADLINE + 5)
        finally:
            if waiter.poll() is None:
                waiter.kill()
            _, errors = waiter.communicate()
        if waiter.returncode:
            raise PlaneError(f"{' '.join(objects)} not on the bus: {errors.decode(errors='replace').strip()}")

    def sim(self, *command: str | Path, **kwargs: Any) -> subprocess.CompletedProcess[str]:
        """COMMAND under the simulator, on the ONU rpcd serves."""
        return subprocess.run([str(self.stage / "bin/tarvish-sim"), f"--state={self.state}", "--",
                               *map(str, command)], capture_output=True, text=True, timeout=DEADLINE, **kwargs)

    # --- JSON-RPC through uhttpd ----------------------------------------------------

    def rpc(self, sid: str, obj: str, method: str, args: dict[str, Any] | None = None) -> Reply:
        """One JSON-RPC `call`: rpcd's status and answer, or RpcError."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call",
                           "params": [sid, obj, method, args or {}]}).encode()
        request = urllib.request.Request(self.url, body, {"Content-Type": "application/json"})
        with self._opener.open(request, timeout=DEADLINE) as response:
            answer = json.load(response)
        if "error" in answer:
            raise RpcError(answer["error"]["code"], answer["error"]["message"])
        result = answer["result"]
        return Reply(result[0], result[1] if len(result) > 1 else None)

    def login(self, username: str, password: str) -> Session:
        """`session login` through uhttpd, as a web interface logs in."""
        reply = self.rpc(ANONYMOUS, "session", "login", {"username": username, "password": password})
        if reply.status or not reply.data:
            raise UbusError(reply.status, f"login {username} refused")
        return Session(self, reply.data["ubus_rpc_session"])
