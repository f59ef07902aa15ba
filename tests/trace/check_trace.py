#!/usr/bin/env python3
"""The exchange trace as a caller's program meets it.

Runs trace_exchanges with libtarvish-trace.so stacked over libtarvish-sim.so
(LLID failing with EIO, FEC refused with 3) and checks each line, in text and
as JSON Lines, against what the program saw; checks that the key's bytes
appear nowhere in either trace; and checks that with the trace alone, on a
host without the device, the program runs exactly as it does without it.
On the target every run goes through the emulator, the settings given by -E.
"""
import argparse
import base64
import datetime
import json
import os
import re
import shlex
import subprocess
import sys

# Every byte at least 0x40, so that every 32-bit word of it is a ten-digit
# decimal that cannot turn up by chance.
KEY = bytes.fromhex("c3a5f1e7b9d4a2e8f6c1b7d3e5a9f4c2")
# EPON_CMD_LLID fails with EIO (5 on every target), EPON_CMD_FEC is refused with 3.
FAULTS = {"TARVISH_SIM_FAIL": "5:5", "TARVISH_SIM_REFUSE": "9:3"}
ERRNO_NAMES = {5: "EIO"}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


class Runner:
    def __init__(self, args):
        self.program = args.program
        self.emulator = shlex.split(args.emulator)

    def run(self, preload=(), env=None):
        env = dict(env or {})
        if preload:
            env["LD_PRELOAD"] = " ".join(preload)
        # A zone far from UTC shows a trace that writes local time.
        env.setdefault("TZ", "Asia/Kolkata")
        base = {k: v for k, v in os.environ.items() if not k.startswith("TARVISH_") and k != "LD_PRELOAD"}
        if self.emulator:
            argv = list(self.emulator)
            for name, value in env.items():
                argv += ["-E", f"{name}={value}"]
            argv += [self.program, KEY.hex()]
        else:
            base.update(env)
            argv = [self.program, KEY.hex()]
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


def expected(seen):
    """Per exchange, in order: command, op, ret, errno, result, fields, entries.

    fields: the record's fields shown; entries: None for no buffer, a list of
    dicts, or ("withheld", N) for a buffer of N bytes never read."""
    status = int(seen["mpcp"]["status"])
    caps = [{"capacity": c} for c in (100, 200, 300)]
    thresholds = [{"alarm": 257, "first": 1000, "second": 10}, {"alarm": 514, "first": 2000, "second": 20}]
    ok = (0, 0, 0)
    return [
        ("EPON_CMD_MPCP_STATUS", 8, "get", *ok, {"link": 0, "status": status}, None),
        ("EPON_CMD_BURST_CAP", 15, "set", *ok, {"selector": 1, "count": 3}, caps),
        ("EPON_CMD_BURST_CAP", 15, "get", *ok, {"selector": 1, "count": 3}, caps),
        ("EPON_CMD_CTC_ALARM_THRESHOLD", 21, "set", *ok, {"count": 2}, thresholds),
        ("EPON_CMD_CTC_ALARM_THRESHOLD", 21, "get", *ok, {"count": 2}, thresholds),
        ("EPON_CMD_KEY_DATA", 18, "set", *ok, {"second": 2, "first": 1, "third": 3, "fifth": 5}, ("secret", 16)),
        # A failed ioctl answers nothing: no LLID, no result byte.
        ("EPON_CMD_LLID", 5, "get", -1, 5, None, {"link": 0}, None),
        # A refusal is an answer: the out fields as the driver left them.
        ("EPON_CMD_FEC", 9, "get", 0, 0, 3, {"link": 0, "upstream": 0, "downstream": 0}, None),
    ]


def check_time(stamp, window, where):
    try:
        t = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return check(False, f"{where}: time {stamp!r} is not ISO 8601 UTC with microseconds")
    slack = datetime.timedelta(seconds=2)
    check(window[0] - slack <= t <= window[1] + slack, f"{where}: time {stamp} is not the time of the run")


TEXT_LINE = re.compile(
    r"(\S+) pid=(\d+) +cmd=(\S+) +op=(\S+) +ret=(-?\d+) +errno=(\S+) +result=(\S+)(?: +(.*))?$")
WORD = re.compile(r'(\w+)=("[^"]*"|\[[^\]]*\]|\S+)')


def text_entries(entries):
    return "[" + " ".join("{" + " ".join(f"{k}={v}" for k, v in e.items()) + "}" for e in entries) + "]"


def check_text(lines, expect, pid, window):
    check(len(lines) == len(expect), f"text: {len(lines)} lines for {len(expect)} exchanges")
    columns = set()
    for n, (line, exp) in enumerate(zip(lines, expect)):
        where = f"text line {n + 1} ({exp[0]})"
        m = TEXT_LINE.match(line)
        if not check(m, f"{where}: not in the expected form: {line!r}"):
            continue
        command, _, op, ret, error, result, fields, entries = exp
        check_time(m.group(1), window, where)
        check(int(m.group(2)) == pid, f"{where}: pid {m.group(2)}, the program's is {pid}")
        want_errno = f"{ERRNO_NAMES[error]}({error})" if error else "0"
        got = (m.group(3), m.group(4), int(m.group(5)), m.group(6), m.group(7))
        want = (command, op, ret, want_errno, "-" if result is None else str(result))
        check(got == want, f"{where}: head {got}, expected {want}")
        words = dict(WORD.findall(m.group(8) or ""))
        want_words = {k: str(v) for k, v in fields.items()}
        if entries is not None:
            address = words.get("buffer", "")
            check(re.fullmatch(r"0x[0-9a-f]+", address), f"{where}: buffer address {address!r}")
            want_words["buffer"] = address
            if isinstance(entries, tuple):
                want_words.update(bytes=str(entries[1]), withheld=entries[0])
            else:
                want_words["entries"] = text_entries(entries)
        check(words == want_words, f"{where}: words {words}, expected {want_words}")
        columns.add(line.index(" op="))
    check(len(columns) == 1, f"text: the columns do not align ({sorted(columns)})")


def check_json(lines, expect, pid, window):
    check(len(lines) == len(expect), f"json: {len(lines)} lines for {len(expect)} exchanges")
    for n, (line, exp) in enumerate(zip(lines, expect)):
        where = f"json line {n + 1} ({exp[0]})"
        try:
            obj = json.loads(line)
        except ValueError as e:
            check(False, f"{where}: not JSON ({e}): {line!r}")
            continue
        command, code, op, ret, error, result, fields, entries = exp
        check_time(obj.get("time", ""), window, where)
        want = {"pid": pid, "command": command, "code": code, "op": op, "fields": fields, "ret": ret,
                "errno": error, "errno_name": ERRNO_NAMES.get(error), "result": result}
        for key, value in want.items():
            check(obj.get(key, "missing") == value, f"{where}: {key} is {obj.get(key, 'missing')!r}, expected {value!r}")
        buffer = obj.get("buffer")
        if entries is None:
            check(buffer is None, f"{where}: a buffer {buffer!r} where the command has none")
        elif check(isinstance(buffer, dict) and isinstance(buffer.get("address"), int) and buffer["address"] > 0,
                   f"{where}: buffer {buffer!r} has no address"):
            got = {k: v for k, v in buffer.items() if k != "address"}
            if isinstance(entries, tuple):
                want_buffer = {"bytes": entries[1], "withheld": entries[0]}
            else:
                want_buffer = {"entries": entries}
            check(got == want_buffer, f"{where}: buffer {got}, expected {want_buffer}")
        extra = set(obj) - set(want) - {"time", "buffer"}
        check(not extra, f"{where}: unexpected keys {sorted(extra)}")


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--trace", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    runner = Runner(args)

    # The trace changes nothing the program sees.
    _, rc, sim_out, _, _ = runner.run([args.sim], FAULTS)
    check(rc == 0, f"under the simulator the program exited {rc}")
    seen = program_results(sim_out)
    expect = expected(seen)

    for form in ("text", "json"):
        path = os.path.join(args.work, f"exchanges.{form}")
        if os.path.exists(path):
            os.remove(path)
        env = dict(FAULTS, TARVISH_TRACE_FILE=path)
        if form == "json":
            env["TARVISH_TRACE_FORMAT"] = "json"
        pid, rc, out, err, window = runner.run([args.trace, args.sim], env)
        check(rc == 0, f"{form}: the program exited {rc}: {err}")
        check(out == sim_out, f"{form}: the program's lines differ under the trace:\n{out}\nwithout:\n{sim_out}")
        check(err == "", f"{form}: standard error not empty: {err!r}")
        if not check(os.path.exists(path), f"{form}: no trace file {path}"):
            continue
        with open(path, "rb") as f:
            data = f.read()
        leaks = key_leaks(data)
        check(not leaks, f"{form}: the key is in the trace: {leaks}")
        lines = data.decode().splitlines()
        (check_text if form == "text" else check_json)(lines, expect, pid, window)

    # Where no device exists, the trace alone is invisible.
    path = os.path.join(args.work, "absent.trace")
    if os.path.exists(path):
        os.remove(path)
    plain = runner.run()[1:4]
    traced = runner.run([args.trace], {"TARVISH_TRACE_FILE": path})[1:4]
    check("/dev/epon_stack_shell" in plain[1], f"without a device the library printed no open failure: {plain[1]!r}")
    check(traced == plain, f"with the trace alone: {traced}, without it: {plain}")
    check(not os.path.exists(path), "with no exchange made, the trace still created its file")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
