"""The exchange trace as a caller's program meets it.

Runs trace_exchanges with libtarvish-trace.so stacked over libtarvish-sim.so
(LLID failing with EIO, FEC refused with 3, a register read outside the
simulated file refused) and checks every line, in text and as JSON Lines,
against what the program saw: without a profile, with the simulator's (its
names, its statistics layout), and with the statistics fetch refused too.
Checks that the key's bytes appear nowhere in any trace; that the trace's own
failing writes leave the caller's errno alone; that a profile that does not
load is told once and the trace goes on without it; and that with the trace
alone, on a host without the device, the program runs exactly as it does
without it while the trace tells why nothing was exchanged.
On the target every run goes through the emulator.

The build names (systest.cmake): PROGRAM, FORKS, TRACE, SIM, PROFILE, EMULATOR.
"""
import base64
import datetime
import json
import os
import re
import shlex
import subprocess

import pytest

# Every byte at least 0x40, so that every 32-bit word of it is a ten-digit
# decimal that cannot turn up by chance.
KEY = bytes.fromhex("c3a5f1e7b9d4a2e8f6c1b7d3e5a9f4c2")
# EPON_CMD_LLID fails with EIO (5 on every target), EPON_CMD_FEC is refused with 3.
FAULTS = {"TARVISH_SIM_FAIL": "5:5", "TARVISH_SIM_REFUSE": "9:3"}
DEVICE = "/dev/epon_stack_shell"
ERRNO_NAMES = {2: "ENOENT", 5: "EIO"}



def check(ok, what):
    assert ok, what
    return ok


class Hex:
    """A field the table shows in hexadecimal: padded to its width in text, a number in JSON."""

    def __init__(self, value, width):
        self.value, self.width = value, width

    def text(self):
        return f"0x{self.value:0{2 * self.width}x}"


class Named:
    """A number the profile may name: N(name) in text; N and KEY_name in JSON."""

    def __init__(self, value, name):
        self.value, self.name = value, name

    def text(self):
        return f"{self.value}({self.name})" if self.name else str(self.value)


def text_value(v):
    return v.text() if isinstance(v, (Hex, Named)) else str(v)


def json_object(values):
    out = {}
    for key, v in values.items():
        if isinstance(v, Named):
            out[key] = v.value
            out[key + "_name"] = v.name
        else:
            out[key] = v.value if isinstance(v, Hex) else v
    return out


class Runner:
    def __init__(self, program, emulator):
        self.program = program
        self.emulator = shlex.split(emulator)

    def command(self, preload=(), env=None, program=None):
        """The argv and environment of one run of `program` (default: the exchanges)."""
        env = dict(env or {})
        if preload:
            env["LD_PRELOAD"] = " ".join(preload)
        # A zone far from UTC shows a trace that writes local time.
        env.setdefault("TZ", "Asia/Kolkata")
        base = {k: v for k, v in os.environ.items() if not k.startswith("TARVISH_") and k != "LD_PRELOAD"}
        argv = program or [self.program, KEY.hex()]
        if self.emulator:
            # The emulator hands its environment on; only the preloaded
            # layers must not load into the emulator itself. (-E would split
            # a value at its commas.)
            preloaded = env.pop("LD_PRELOAD", None)
            argv = list(self.emulator) + (["-E", f"LD_PRELOAD={preloaded}"] if preloaded else []) + argv
        base.update(env)
        return argv, base

    def run(self, preload=(), env=None, program=None):
        argv, base = self.command(preload, env, program)
        start = datetime.datetime.now(datetime.timezone.utc)
        proc = subprocess.Popen(argv, env=base, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=120)
        end = datetime.datetime.now(datetime.timezone.utc)
        return proc.pid, proc.returncode, out.decode(), err.decode(), (start, end)


def program_results(stdout):
    """name -> {key: value} from the program's own lines."""
    results = {}
    for line in stdout.splitlines():
        words = line.split()
        if words and "=" in line and "=" not in words[0]:
            results[words[0]] = dict(w.split("=", 1) for w in words[1:])
    return results


def refusal_name(profile, command, result):
    if not profile or not result:
        return None
    refusals = profile.get("refusals", {})
    return refusals.get(command, {}).get(str(result)) or refusals.get("any", {}).get(str(result))


def statistics(profile, kind, count, seen):
    """The entries a fetch answered, decoded from the program's bytes by the profile."""
    if profile is None:
        return "unknown"
    layout = profile["statistics"][kind]
    size = layout["entry_size"]
    names = {c["number"]: c["name"] for c in layout["counters"]}
    data = bytes.fromhex(seen["bytes"])
    entries = []
    for i in range(min(count, len(layout["counters"]))):
        entry = data[i * size:(i + 1) * size]
        parts = {"counter": i, "value": 0, "high": 0, "low": 0}
        for f in layout["entry"]:
            parts[f["role"]] = int.from_bytes(entry[f["at"]:f["at"] + f["width"]], seen["order"])
        value = parts["value"] or (parts["high"] << 32 | parts["low"])
        entries.append({"counter": Named(parts["counter"], names.get(parts["counter"])), "value": value})
    return entries


def expected(seen, profile):
    """The lines in order: dicts with "call" and what the line must tell.

    An exchange's entries: None for no buffer, a list of dicts, ("secret", N)
    for key material never read, or "unknown" for the driver's layout
    without a profile. A refused or failed exchange answers no entries."""

    def ioctl(command, code, op, fields, entries=None, shape=None, ret=0, error=0, result=0):
        answered = None if ret else Named(result, refusal_name(profile, command, result))
        return dict(call="ioctl", command=command, code=code, op=op, fields=fields, entries=entries,
                    shape=shape, ret=ret, errno=error, result=answered)

    status = int(seen["mpcp"]["status"])
    status_name = profile["mpcp_status"].get(str(status)) if profile else None
    caps = [{"capacity": c} for c in (100, 200, 300)]
    thresholds = [{"alarm": 257, "first": 1000, "second": 10}, {"alarm": 514, "first": 2000, "second": 20}]
    registers = [{"value": Hex(0x00ab0001, 4)}, {"value": Hex(0x0000cd00, 4)}]
    at_file = {"address": Hex(0x1000, 4), "count": 2}
    stats_rc = int(seen["pon_stats"]["rc"])
    return [
        dict(call="open", flags="O_RDWR", fd="library"),
        ioctl("EPON_CMD_MPCP_STATUS", 8, "get", {"link": 0, "status": Named(status, status_name)}),
        ioctl("EPON_CMD_BURST_CAP", 15, "set", {"selector": 1, "count": 3}, caps),
        ioctl("EPON_CMD_BURST_CAP", 15, "get", {"selector": 1, "count": 3}, caps),
        ioctl("EPON_CMD_CTC_ALARM_THRESHOLD", 21, "set", {"count": 2}, thresholds),
        ioctl("EPON_CMD_CTC_ALARM_THRESHOLD", 21, "get", {"count": 2}, thresholds),
        ioctl("EPON_CMD_KEY_DATA", 18, "set", {"second": 2, "first": 1, "third": 3, "fifth": 5}, ("secret", 16)),
        # A failed ioctl answers nothing: no LLID, no result byte.
        ioctl("EPON_CMD_LLID", 5, "get", {"link": 0}, ret=-1, error=5),
        # A refusal is an answer: the record's out fields as the driver left them.
        ioctl("EPON_CMD_FEC", 9, "get", {"link": 0, "upstream": 0, "downstream": 0}, result=3),
        ioctl("EPON_CMD_REGISTER", 2, "set", at_file, registers, shape="block"),
        ioctl("EPON_CMD_REGISTER", 2, "get", at_file, registers, shape="block"),
        # Refused: the caller's array holds what it held, which never travelled.
        ioctl("EPON_CMD_REGISTER", 2, "get", {"address": Hex(0x10, 4), "count": 2}, [], shape="block", result=7),
        ioctl("EPON_CMD_PID", 27, "set", {"pid": -2147483648}),
        ioctl("EPON_CMD_STATS_GATHER", 13, "set", {"selector": 1}),
        ioctl("EPON_CMD_STATS", 4, "get", {"kind": 1, "count": 3},
              statistics(profile, "pon", 3, seen["pon_stats"]) if stats_rc == 0 else [], result=stats_rc),
        # The child's line tells the child's process id.
        dict(ioctl("EPON_CMD_MPCP_STATUS", 8, "get", {"link": 0, "status": Named(status, status_name)}),
             pid="child"),
        dict(call="open", flags="O_RDWR|O_NONBLOCK", fd="own"),
        dict(call="close", fd="own"),
    ]


def check_time(stamp, window, where):
    try:
        t = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return check(False, f"{where}: time {stamp!r} is not ISO 8601 UTC with microseconds")
    slack = datetime.timedelta(seconds=2)
    check(window[0] - slack <= t <= window[1] + slack, f"{where}: time {stamp} is not the time of the run")


def check_duration(seconds, window, where):
    """The time the layer below took: within the run's own."""
    check(seconds is not None and 0 <= seconds <= (window[1] - window[0]).total_seconds(),
          f"{where}: duration {seconds!r} s, the run took {(window[1] - window[0]).total_seconds()} s")


def errno_text(error):
    return f"{ERRNO_NAMES[error]}({error})" if error else "0"


class Descriptors:
    """The device's descriptors as the open lines tell them, for the lines after."""

    def __init__(self):
        self.fds = {}

    def opened(self, exp, ret, where):
        if check(ret >= 0, f"{where}: the open failed ({ret})"):
            self.fds[exp["fd"]] = ret

    def check(self, role, fd, where):
        check(fd == self.fds.get(role), f"{where}: descriptor {fd}, the {role} open's is {self.fds.get(role)}")


TEXT_IOCTL = re.compile(
    r"(\S+) pid=(\d+) +ioctl fd=(-?\d+) +cmd=(\S+) +op=(\S+) +ret=(-?\d+) +errno=(\S+) +result=(\S+)(?: +(.*?))?"
    r" <(\d+\.\d{6})>$")
TEXT_OPEN = re.compile(r"(\S+) pid=(\d+) +open +path=(\S+) flags=(\S+) ret=(-?\d+) errno=(\S+) <(\d+\.\d{6})>$")
TEXT_CLOSE = re.compile(r"(\S+) pid=(\d+) +close fd=(-?\d+)$")
WORD = re.compile(r'(\w+)=("[^"]*"|\[[^\]]*\]|\S+)')


def text_entries(entries):
    return "[" + " ".join("{" + " ".join(f"{k}={text_value(v)}" for k, v in e.items()) + "}"
                          for e in entries) + "]"


def process_ids(pid, stdout):
    """The program's and its child's process ids, as the lines must tell them."""
    return {"program": pid, "child": int(program_results(stdout)["child"]["pid"])}


def same_output(a, b):
    """The program's lines alike but for its child's process id."""
    mask = re.compile(r"^child pid=\d+", re.M)
    return mask.sub("child pid=N", a) == mask.sub("child pid=N", b)


def check_text(lines, expect, pids, window, form="text"):
    check(len(lines) == len(expect), f"{form}: {len(lines)} lines for {len(expect)} calls")
    columns = set()
    fds = Descriptors()
    for n, (line, exp) in enumerate(zip(lines, expect)):
        where = f"{form} line {n + 1} ({exp.get('command', exp['call'])})"
        pattern = {"ioctl": TEXT_IOCTL, "open": TEXT_OPEN, "close": TEXT_CLOSE}[exp["call"]]
        m = pattern.match(line)
        if not check(m, f"{where}: not in the expected form: {line!r}"):
            continue
        check_time(m.group(1), window, where)
        if exp["call"] != "close":
            check_duration(float(m.group(m.lastindex)), window, where)
        pid = pids[exp.get("pid", "program")]
        check(int(m.group(2)) == pid, f"{where}: pid {m.group(2)}, expected {pid}")
        if exp["call"] == "open":
            got = (m.group(3), m.group(4), m.group(6))
            check(got == (DEVICE, exp["flags"], "0"), f"{where}: {got}, expected {DEVICE}, {exp['flags']}, errno 0")
            fds.opened(exp, int(m.group(5)), where)
            continue
        if exp["call"] == "close":
            fds.check(exp["fd"], int(m.group(3)), where)
            continue
        fds.check("library", int(m.group(3)), where)
        got = (m.group(4), m.group(5), int(m.group(6)), m.group(7), m.group(8))
        result = "-" if exp["result"] is None else exp["result"].text()
        want = (exp["command"], exp["op"], exp["ret"], errno_text(exp["errno"]), result)
        check(got == want, f"{where}: head {got}, expected {want}")
        words = dict(WORD.findall(m.group(9) or ""))
        want_words = {k: text_value(v) for k, v in exp["fields"].items()}
        if exp["shape"]:
            want_words["shape"] = f'"{exp["shape"]}"'
        entries = exp["entries"]
        if entries is not None:
            address = words.get("buffer", "")
            check(re.fullmatch(r"0x[0-9a-f]+", address), f"{where}: buffer address {address!r}")
            want_words["buffer"] = address
            if entries == "unknown":
                want_words["layout"] = "unknown"
            elif isinstance(entries, tuple):
                want_words.update(bytes=str(entries[1]), withheld=entries[0])
            else:
                want_words["entries"] = text_entries(entries)
        check(words == want_words, f"{where}: words {words}, expected {want_words}")
        columns.add(line.index(" op="))
    check(len(columns) <= 1, f"{form}: the columns do not align ({sorted(columns)})")


def check_json(lines, expect, pids, window):
    check(len(lines) == len(expect), f"json: {len(lines)} lines for {len(expect)} calls")
    fds = Descriptors()
    for n, (line, exp) in enumerate(zip(lines, expect)):
        where = f"json line {n + 1} ({exp.get('command', exp['call'])})"
        try:
            obj = json.loads(line)
        except ValueError as e:
            check(False, f"{where}: not JSON ({e}): {line!r}")
            continue
        check_time(obj.get("time", ""), window, where)
        pid = pids[exp.get("pid", "program")]
        want = {"pid": pid, "call": exp["call"], "ret": 0, "errno": 0, "errno_name": None}
        if exp["call"] == "open":
            want.update(path=DEVICE, flags=exp["flags"])
            fds.opened(exp, obj.get("ret", -1), where)
            want["ret"] = obj.get("ret")
        elif exp["call"] == "close":
            fds.check(exp["fd"], obj.get("fd"), where)
            want = {"pid": pid, "call": "close", "fd": obj.get("fd")}
        else:
            fds.check("library", obj.get("fd"), where)
            result = exp["result"]
            want.update(fd=obj.get("fd"), command=exp["command"], code=exp["code"], op=exp["op"],
                        fields=json_object(exp["fields"]), ret=exp["ret"], errno=exp["errno"],
                        errno_name=ERRNO_NAMES.get(exp["errno"]), result=result and result.value,
                        result_name=result and result.name)
            if exp["shape"]:
                want["shape"] = exp["shape"]
        for key, value in want.items():
            check(obj.get(key, "missing") == value, f"{where}: {key} is {obj.get(key, 'missing')!r}, expected {value!r}")
        if exp["call"] != "close":
            ns = obj.pop("duration_ns", None)
            check_duration(ns / 1e9 if isinstance(ns, int) else None, window, where)
        extra = set(obj) - set(want) - {"time", "buffer"}
        check(not extra, f"{where}: unexpected keys {sorted(extra)}")
        if exp["call"] != "ioctl":
            continue
        buffer, entries = obj.get("buffer"), exp["entries"]
        if entries is None:
            check(buffer is None, f"{where}: a buffer {buffer!r} where the command has none")
        elif check(isinstance(buffer, dict) and isinstance(buffer.get("address"), int) and buffer["address"] > 0,
                   f"{where}: buffer {buffer!r} has no address"):
            got = {k: v for k, v in buffer.items() if k != "address"}
            if entries == "unknown":
                want_buffer = {"layout": "unknown"}
            elif isinstance(entries, tuple):
                want_buffer = {"bytes": entries[1], "withheld": entries[0]}
            else:
                want_buffer = {"entries": [json_object(e) for e in entries]}
            check(got == want_buffer, f"{where}: buffer {got}, expected {want_buffer}")


def key_leaks(data):
    """The encodings of the key, or of any 4 consecutive bytes of it, found in `data`."""
    found = []
    text = data.decode("latin-1")
    windows = [KEY[i:i + 4] for i in range(len(KEY) - 3)]
    for w in windows:
        for word in (w, w[::-1]):
            if word in data:
                found.append(f"raw {word.hex()}")
            for sep in ("", " ", ":", ",", ", ", "-"):
                for prefix in ("", "0x"):
                    spelled = sep.join(prefix + f"{b:02x}" for b in word)
                    if re.search(re.escape(spelled), text, re.IGNORECASE):
                        found.append(f"hex {spelled!r}")
            for endian in ("big", "little"):
                if str(int.from_bytes(word, endian)) in text:
                    found.append(f"decimal {int.from_bytes(word, endian)}")
            if re.search(r"\D{1,3}".join(str(b) for b in word), text):
                found.append(f"decimal bytes {list(word)}")
    for i in range(len(KEY) - 7):
        for endian in ("big", "little"):
            if str(int.from_bytes(KEY[i:i + 8], endian)) in text:
                found.append("decimal 64-bit word")
    for spelled in (base64.b64encode(KEY), base64.b64encode(KEY).rstrip(b"="), base64.b16encode(KEY)):
        if spelled.decode() in text:
            found.append(f"base64/16 {spelled.decode()}")
    return found


def fresh(path):
    if os.path.exists(path):
        os.remove(path)
    return path


def read_lines(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture
def runner(built):
    return Runner(built.program, built.emulator)


@pytest.fixture(scope="session")
def sim_profile(built):
    with open(built.profile) as f:
        return json.load(f)


def under_sim(runner, built, env):
    """The program's own lines under the simulator alone, which the trace must leave alike."""
    _, rc, out, _, _ = runner.run([built.sim], env)
    check(rc == 0, f"under the simulator the program exited {rc}")
    return out


# Each with the statistics fetch's result as the program sees it.
SCENARIOS = {
    "without_profile": (FAULTS, False, "0"),
    "with_profile": (FAULTS, True, "0"),
    "statistics_refused": (dict(FAULTS, TARVISH_SIM_REFUSE="9:3,4:3"), True, "3"),
}


@pytest.mark.parametrize("form", ["text", "json"])
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_exchanges(runner, built, sim_profile, tmp_path, scenario, form):
    faults, profiled, stats_rc = SCENARIOS[scenario]
    env = dict(faults)
    if profiled:
        env["TARVISH_PROFILE"] = built.profile
    # The trace changes nothing the program sees.
    sim_out = under_sim(runner, built, env)
    seen = program_results(sim_out)
    check(seen["pon_stats"]["rc"] == stats_rc, f"the statistics fetch returned {seen['pon_stats']['rc']}")
    expect = expected(seen, sim_profile if profiled else None)
    path = str(tmp_path / f"exchanges.{form}")
    traced = dict(env, TARVISH_TRACE_FILE=path)
    if form == "json":
        traced["TARVISH_TRACE_FORMAT"] = "json"
    pid, rc, out, err, window = runner.run([built.trace, built.sim], traced)
    what = f"{scenario}, {form}"
    check(rc == 0, f"{what}: the program exited {rc}: {err}")
    check(same_output(out, sim_out), f"{what}: the program's lines differ under the trace:\n{out}\nwithout:\n{sim_out}")
    check(err == "", f"{what}: standard error not empty: {err!r}")
    check(os.path.exists(path), f"{what}: no trace file {path}")
    data = read_lines(path)
    leaks = key_leaks(data)
    check(not leaks, f"{what}: the key is in the trace: {leaks}")
    lines = data.decode().splitlines()
    pids = process_ids(pid, out)
    if form == "text":
        check_text(lines, expect, pids, window, what)
    else:
        check_json(lines, expect, pids, window)


def test_full(runner, built):
    """The trace's own write fails (ENOSPC) after the exchange failed with
    EIO: the library must still print EIO's text."""
    plain_out = under_sim(runner, built, FAULTS)
    _, rc, out, err, _ = runner.run([built.trace, built.sim], dict(FAULTS, TARVISH_TRACE_FILE="/dev/full"))
    check(same_output(out, plain_out), f"writing to /dev/full, the program's lines differ:\n{out}\nwithout:\n{plain_out}")
    check(err == "", f"writing to /dev/full, standard error not empty: {err!r}")


def alike(a, b):
    return a[0] == b[0] and same_output(a[1], b[1]) and a[2] == b[2]


def test_without_device(runner, built, tmp_path):
    """Where no device exists, the trace alone changes nothing the program
    sees, its own failing writes included, and tells each failed open."""
    plain_expect = expected(program_results(under_sim(runner, built, FAULTS)), None)
    path = fresh(str(tmp_path / "absent.trace"))
    plain = runner.run()[1:4]
    traced = runner.run([built.trace], {"TARVISH_TRACE_FILE": path})[1:4]
    check(DEVICE in plain[1], f"without a device the library printed no open failure: {plain[1]!r}")
    check(alike(traced, plain), f"with the trace alone: {traced}, without it: {plain}")
    full = runner.run([built.trace], {"TARVISH_TRACE_FILE": "/dev/full"})[1:4]
    check(alike(full, plain), f"with the trace alone writing to /dev/full: {full}, without it: {plain}")
    # Every operation tries the open again; the program's own open comes last.
    opens = ["O_RDWR"] * sum(e["call"] == "ioctl" for e in plain_expect) + ["O_RDWR|O_NONBLOCK"]
    lines = read_lines(path).decode().splitlines() if os.path.exists(path) else []
    check(len(lines) == len(opens), f"without a device: {len(lines)} lines for {len(opens)} opens")
    for n, (line, flags) in enumerate(zip(lines, opens)):
        m = TEXT_OPEN.match(line)
        check(m and (m.group(3), m.group(4), m.group(5), m.group(6)) == (DEVICE, flags, "-1", errno_text(2)),
              f"without a device, line {n + 1}: {line!r}, expected a failed open with {flags}")


def test_profile_not_loaded(runner, built, tmp_path):
    """A profile that does not load: told once, then traced without one. The
    trace alone, as the simulator refuses such a profile too."""
    plain = runner.run()[1:4]
    missing = str(tmp_path / "no-such-profile.json")
    unloaded = fresh(str(tmp_path / "no-profile.text"))
    _, rc, out, err, _ = runner.run([built.trace], {"TARVISH_PROFILE": missing, "TARVISH_TRACE_FILE": unloaded})
    told = err.splitlines()
    check(len(told) == 1 and told[0].startswith("tarvish-trace: ") and missing in told[0],
          f"a profile that does not load: standard error {err!r}")
    check(alike((rc, out, ""), (plain[0], plain[1], "")), f"a profile that does not load: the program's lines differ:\n{out}")
    traced_lines = read_lines(unloaded).decode().splitlines() if os.path.exists(unloaded) else []
    check(len(traced_lines) > 0 and all(TEXT_OPEN.match(line) for line in traced_lines),
          f"a profile that does not load: the failed opens are not traced: {traced_lines[:3]}")


def test_forks(runner, built, tmp_path):
    """A child forked while another thread is in the middle of a line must
    not inherit the lock that thread holds."""
    if runner.emulator:
        pytest.skip("natively only: qemu's user mode itself now and then hangs a child forked beside a running thread")
    path = fresh(str(tmp_path / "forks.trace"))
    _, rc, out, err, _ = runner.run([built.trace], {"TARVISH_TRACE_FILE": path}, [built.forks, DEVICE])
    check(rc == 0, f"forking while the trace writes: exit {rc}: {out}{err}")
