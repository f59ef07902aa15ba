"""Recording and replay end to end.

Programs run under tarvish-sim with tarvish-trace --record stacked above the
simulator; tarvish-replay then runs them again against the recording alone.
The tour: the demo's tour of tarvishctl, recorded natively and on the big-endian
MIPS target under qemu (data/tour-mips.rec, made by data/make-tour-mips.sh;
made again when the tour changes), replays with the same output and status.
test_record_target runs on a target preset alone: the recorder under the emulator.

The build names (systest.cmake): BIN (the staged tree's bin/, first on PATH), LIB, DEMO,
PROFILE, THREADS, CANARY, DATA; on a target LIB, LIBDIR, PROFILE, THREADS and EMULATOR.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest
from systest import wait_until


def tour_script(demo):
    """The shell text of scripts/demo's tour, between tour=' and the closing quote."""
    text = open(demo).read()
    return re.search(r"\ntour='\n(.*?)\n'\n", text, re.S).group(1)


class Rig:
    """The staged wrappers on PATH, in the test's own directory."""

    def __init__(self, built, programs):
        self.built, self.programs = built, programs
        self.path = programs.path

    def run(self, argv, **kw):
        return self.programs.run(argv, **kw)

    def record(self, name, script, sim=(), trace=()):
        """Runs `script` with sh under the simulator, recorded; the recording's path and the run."""
        rec = self.path(name)
        r = self.run([*self.programs.under_sim(*sim), *self.programs.under_trace(f"--record={rec}", *trace),
                      "sh", "-c", script, "replayed"])
        return rec, r

    def replay(self, rec, script, *options):
        return self.run([*self.programs.under_replay(rec, *options), "sh", "-c", script, "replayed"])


@pytest.fixture
def rig(built, programs):
    return Rig(built, programs)


def events(rec):
    lines = open(rec).read().splitlines()
    return [json.loads(line) for line in lines[1:]]


def same_run(recorded, replayed, what):
    assert replayed.stdout == recorded.stdout, (
        f"{what}: stdout differs:\n--- recorded\n{recorded.stdout}\n"
        f"--- replayed\n{replayed.stdout}\n{replayed.stderr}")
    assert replayed.returncode == recorded.returncode, (
        f"{what}: status {replayed.returncode}, recorded {recorded.returncode}: {replayed.stderr}")


def test_tour(rig):
    tour = tour_script(rig.built.demo)
    rec, recorded = rig.record("tour.rec", tour)
    assert recorded.returncode == 0, f"the tour under the recorder: {recorded.stderr}"
    replayed = rig.replay(rec, tour)
    same_run(recorded, replayed, "the native tour")
    n = sum(1 for ev in events(rec) if ev["event"] == "ioctl")
    assert f"{n} of {n} recorded exchanges matched" in replayed.stderr, f"the count: {replayed.stderr}"
    # The same tour recorded on the big-endian target (data/make-tour-mips.sh),
    # replayed here: converted field by field, statistics by the profile.
    mips = os.path.join(rig.built.data, "tour-mips.rec")
    header = json.loads(open(mips).readline())
    assert header["byte_order"] == "big" and header["processor"] == "mips", f"the MIPS fixture: {header}"
    replayed = rig.replay(mips, tour)
    same_run(recorded, replayed, "the MIPS tour")


def changed_tour(rig):
    tour = tour_script(rig.built.demo)
    rec, recorded = rig.record("tour.rec", tour)
    changed = tour.replace("shaper add 1000000 64000 1500", "shaper add 2000000 64000 1500")
    assert changed != tour, "the tour has no shaper add to change"
    return rec, recorded, changed


def test_mismatch(rig):
    rec, recorded, changed = changed_tour(rig)
    replayed = rig.replay(rec, changed)
    assert replayed.returncode == 3, f"a mismatch: status {replayed.returncode}"
    assert (re.search(r"mismatch at seq \d+ \(line \d+, pid \d+ in the recording\), program pid \d+: "
            r"EPON_CMD_SHAPER first: recorded 1000000, sent 2000000", replayed.stdout + replayed.stderr)), (
        f"the field difference: {replayed.stdout}{replayed.stderr}")
    assert "errno 71" in replayed.stdout or "Protocol error" in replayed.stdout, (
        f"the mismatched ioctl fails with EPROTO: {replayed.stdout}")


def test_ignore(rig):
    rec, recorded, changed = changed_tour(rig)
    replayed = rig.replay(rec, changed, "--ignore=SHAPER.first")
    assert replayed.returncode == 0, f"--ignore=SHAPER.first: status {replayed.returncode}: {replayed.stderr}"
    # The shaper's answer is the recording's: its first value as the device gave it.
    # The tour echoes what it sends; what the driver answered is the
    # recording's (shaper show: the first value recorded).
    assert replayed.stdout.replace("2000000", "1000000") == recorded.stdout, (
        f"--ignore: not the recorded answers:\n{replayed.stdout}")
    assert re.search(r"shaper show 1\nshaper id  1\nfirst      1000000\n", replayed.stdout), (
        "the shaper read back is not the recorded one")
    bad = rig.replay(rec, changed, "--ignore=SHAPER.nosuch")
    assert bad.returncode == 2 and "EPON_CMD_SHAPER has no field 'nosuch'" in bad.stderr, (
        f"an unknown field: {bad.returncode} {bad.stderr}")


def test_failures(rig):
    script = ("tarvishctl link llid 0 2>&1; echo status $?; tarvishctl config get fec 0 2>&1; echo status $?; "
              "tarvishctl link mpcp 0 2>&1; echo status $?")
    rec, recorded = rig.record("faults.rec", script, sim=["--fail=LLID=EIO", "--refuse=FEC=7"])
    evs = [ev for ev in events(rec) if ev["event"] == "ioctl"]
    assert ([(ev["code"], ev["ret"], ev["errno"], ev["result"]) for ev in evs] == [(5, -1, 5, None), (9, 0, 0, 7),
            (8, 0, 0, 0)]), f"the failed ioctl and the refusal as recorded: {evs}"
    same_run(recorded, rig.replay(rec, script), "a failed ioctl and a refusal")
    script = "tarvishctl link llid 0 2>&1; echo status $?"
    rec, recorded = rig.record("absent.rec", script, sim=["--absent"])
    opens = [ev for ev in events(rec) if ev["event"] == "open"]
    assert len(opens) == 1 and opens[0]["ret"] == -1 and opens[0]["errno"] == 2, f"the failed open: {opens}"
    same_run(recorded, rig.replay(rec, script), "a failed open")


def test_killed(rig):
    """SIGKILL while the recorded loop runs: every whole line replays."""
    rec = rig.path("killed.rec")
    loop = "while :; do tarvishctl link llid 0 >/dev/null; done"
    p = rig.programs.start([*rig.programs.under_sim(), *rig.programs.under_trace(f"--record={rec}"),
                            "sh", "-c", loop])
    wait_until(lambda: os.path.exists(rec) and os.path.getsize(rec) >= 20000, "20000 bytes recorded", timeout=30)
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()
    text = open(rec).read()
    whole = text.splitlines(keepends=True)
    if whole and not whole[-1].endswith("\n"):
        whole.pop()
    parsed = [json.loads(line) for line in whole]
    n = sum(1 for ev in parsed if ev.get("event") == "ioctl")
    assert n > 10, f"only {n} exchanges recorded before the kill"
    replayed = rig.replay(rec, f"i=0; while [ $i -lt {n} ]; do tarvishctl link llid 0 >/dev/null || exit 1; "
                             f"i=$((i+1)); done")
    assert replayed.returncode == 0 and f"{n} of {n} recorded exchanges matched" in replayed.stderr, (
        f"the killed recording's {n} exchanges: {replayed.returncode} {replayed.stderr}")


def test_cut(rig):
    """A last line cut short is told and replayed up to; the same line inside is refused."""
    script = "tarvishctl link llid 0; tarvishctl link mpcp 0"
    rec, recorded = rig.record("cut.rec", script)
    lines = open(rec).read().splitlines(keepends=True)
    cut = rig.path("cut-last.rec")
    open(cut, "w").write("".join(lines[:-1]) + lines[-1][:25])
    # The cut line is the second program's exchange: the first replays whole.
    assert '"code":8,' in lines[-1], f"the last line is not the MPCP status: {lines[-1]}"
    replayed = rig.replay(cut, "tarvishctl link llid 0")
    assert replayed.returncode == 0, f"a cut last line: {replayed.returncode} {replayed.stderr}"
    assert f"cut-last.rec:{len(lines)}: the last line is cut" in replayed.stderr, f"told: {replayed.stderr}"


def test_rotation(rig):
    tour = tour_script(rig.built.demo)
    rec, recorded = rig.record("rotated.rec", tour, trace=["--max-size=4096"])
    assert recorded.returncode == 0, f"the tour rotated: {recorded.stderr}"
    older = rec + ".1"
    assert os.path.exists(older), "no FILE.1 after rotation"
    for f in (rec, older):
        text = open(f).read()
        assert os.path.getsize(f) <= 4096, f"{f}: {os.path.getsize(f)} bytes, past the limit"
        assert text.endswith("\n"), f"{f}: a cut line"
        first = json.loads(text.splitlines()[0])
        assert first.get("format") == "tarvish-recording", f"{f}: no header of its own"
    # The newest part replays with the tail of the tour: its first exchange is
    # where FILE starts; check that the two parts join without a gap.
    a, b = events(older), events(rec)
    assert b[0]["ns"] > a[-1]["ns"], "FILE starts before FILE.1 ends"
    same_pid = b[0]["pid"] == a[-1]["pid"]
    assert not same_pid or b[0]["seq"] == a[-1]["seq"] + 1, f"an event lost at the rotation: {a[-1]} {b[0]}"
    small = rig.run(["tarvish-trace", f"--record={rec}", "--max-size=100", "--", "true"])
    assert small.returncode == 2 and "4096" in small.stderr, f"--max-size=100: {small.returncode} {small.stderr}"


def test_keys(rig):
    key = bytes.fromhex("c3a5f1e7b9d4a2e8f6c1b7d3e5a9f4c2")
    keyfile = rig.path("key.bin")
    open(keyfile, "wb").write(key)
    rec, recorded = rig.record("keys.rec", f"tarvishctl key data 1 2 3 4 {keyfile}", trace=["--output=/dev/null"])
    assert recorded.returncode == 0, f"the key set: {recorded.stderr}"
    text = open(rec).read().lower()
    assert key.hex() not in text, "the key's bytes are in the recording"
    kd = [ev for ev in events(rec) if ev["event"] == "ioctl" and ev["code"] == 18]
    assert len(kd) == 1 and kd[0]["buffer"].get("secret") == 16 and "in" not in kd[0]["buffer"], (
        f"the key's buffer by its length alone: {kd}")
    same_run(recorded, rig.replay(rec, f"tarvishctl key data 1 2 3 4 {keyfile}"), "the key set")


def test_threads(rig):
    rec, recorded = rig.record("threads.rec", rig.built.threads)
    assert recorded.returncode == 0 and recorded.stdout == "ok\n", f"the threads recorded: {recorded.stdout}"
    tids = {ev["tid"] for ev in events(rec) if ev["event"] == "ioctl"}
    assert len(tids) == 3, f"the main thread's and two threads' exchanges: {tids}"
    seqs = [ev["seq"] for ev in events(rec)]
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs), "the threads share one sequence"
    replayed = rig.replay(rec, rig.built.threads, "--unordered")
    assert replayed.returncode == 0 and replayed.stdout == "ok\n" and "101 of 101" in replayed.stderr, (
        f"--unordered: {replayed.returncode} {replayed.stdout} {replayed.stderr}")


def test_refused(rig):
    script = "tarvishctl stats pon 4"
    rec, recorded = rig.record("good.rec", script)
    lines = open(rec).read().splitlines(keepends=True)
    header = json.loads(lines[0])
    stats = next(i for i, line in enumerate(lines) if '"code":4,' in line)

    def with_header(**changes):
        h = dict(header, **changes)
        return json.dumps(h) + "\n" + "".join(lines[1:])

    def odd_statistics(**changes):
        ev = json.loads(lines[stats])
        ev["buffer"]["out"] = ev["buffer"]["out"][:-4]
        h = dict(header, byte_order="big" if header["byte_order"] == "little" else "little", **changes)
        body = lines[1:stats] + [json.dumps(ev) + "\n"] + lines[stats + 1:]
        return json.dumps(h) + "\n" + "".join(body)

    other = "big" if header["byte_order"] == "little" else "little"
    cut_inside = "".join(lines[:2]) + lines[2][:30] + "\n" + "".join(lines[3:])
    cases = [
        # name, text, options, the line and the fault
        ("version", with_header(version=2), [], "1: format version 2, this replay reads version 1"),
        ("no header", "".join(lines[1:]), [], '1: no header: the first line names no format "tarvish-recording"'),
        ("empty", "", [], "1: no header: the file is empty"),
        ("cut inside", cut_inside, [], "3: a cut or damaged line: not a JSON object"),
        ("digest", with_header(protocol="fnv1a64:0000000000000000"), [],
         "1: made with another command table (fnv1a64:0000000000000000, this one is fnv1a64:"),
        ("byte order, entries", odd_statistics(), [f"--profile={rig.built.profile}"],
         f"{stats + 1}: recorded on a {other}-endian processor: statistics of 46 bytes are no whole entries "
         "of the profile's 12 bytes"),
        ("byte order, no profile", odd_statistics(profile=None), [],
         f"{stats + 1}: recorded on a {other}-endian processor: statistics of 46 bytes, "
         "and no profile lays out their entries (--profile)"),
        ("two headers", "".join(lines) + lines[0], [], f"{len(lines) + 1}: a second header"),
    ]
    for name, text, options, fault in cases:
        path = rig.path(name.replace(" ", "-").replace(",", "") + ".rec")
        open(path, "w").write(text)
        marker = rig.path(name.replace(" ", "-").replace(",", "") + ".ran")
        r = rig.replay(path, f": > {marker}; {script}", *options)
        assert r.returncode == 2, f"{name}: status {r.returncode}: {r.stderr}"
        assert not os.path.exists(marker), f"{name}: the command ran"
        assert len(r.stderr.splitlines()) == 1, f"{name}: not one line: {r.stderr}"
        if fault:
            assert f"tarvish-replay: {path}:{fault}" in r.stderr, f"{name}: {r.stderr}"


EXTRA = ("tarvishctl config get fec 0; tarvishctl ctc period get; tarvishctl pers get maxFrameSize; "
         "tarvishctl shaper add 5 6 7; tarvishctl link mpcp 0")


def test_then_sim(rig):
    """Past the end, the simulator answers from the state the recording showed."""
    tour = tour_script(rig.built.demo)
    rec, recorded = rig.record("tour.rec", tour)
    longer = tour + "\n" + EXTRA
    simulated = rig.run(["tarvish-sim", "--", "sh", "-c", longer, "replayed"])
    replayed = rig.replay(rec, longer, "--then=sim")
    same_run(simulated, replayed, "--then=sim")
    assert "5 after the recording's end went to the simulator" in replayed.stderr, f"the count: {replayed.stderr}"
    failed = rig.replay(rec, longer)
    assert failed.returncode == 4 and "after the recording's end" in failed.stderr, (
        f"--then=fail: {failed.returncode} {failed.stderr}")
    assert "No data available" in failed.stdout, f"--then=fail: ENODATA: {failed.stdout}"


def test_to_state(rig):
    tour = tour_script(rig.built.demo)
    rec, recorded = rig.record("tour.rec", tour)
    state = rig.path("learned.json")
    r = rig.run(["tarvish-replay", f"--to-state={state}", rec])
    assert r.returncode == 0, f"--to-state: {r.returncode} {r.stderr}"
    counts = dict(re.findall(r"^  (\w+) +(\d+)$", r.stdout, re.M))
    assert counts.get("settings") == "2" and counts.get("pers") == "1" and counts.get("shapers") == "0", (
        f"the values learned per family: {r.stdout}")
    # What the simulator serves from it is what the tour left.
    served = rig.run(["tarvish-sim", f"--state={state}", "--", "sh", "-c", EXTRA])
    simulated = rig.run(["tarvish-sim", "--", "sh", "-c", tour + "\n" + EXTRA])
    assert simulated.stdout.endswith(served.stdout) and served.returncode == 0, (
        f"the state served:\n{served.stdout}{served.stderr}")
    # Later wins: a set after a get of the same value.
    script = "tarvishctl config set fec 0 1 0; tarvishctl config get fec 0; tarvishctl config set fec 0 0 1"
    rec, _ = rig.record("later.rec", script)
    rig.run(["tarvish-replay", f"--to-state={state}", rec])
    fec = json.load(open(state))["settings"]["fec"]["0"]
    assert fec == {"upstream": 0, "downstream": 1}, f"the later value: {fec}"


def test_against_sim(rig):
    tour = tour_script(rig.built.demo)
    rec, recorded = rig.record("tour.rec", tour)
    same = rig.run(["tarvish-replay", "--against-sim", rec])
    n = sum(1 for ev in events(rec) if ev["event"] == "ioctl")
    assert same.returncode == 0 and same.stdout == f"0 of {n} exchanges differ from the simulator's answers\n", (
        f"the state that made it: {same.returncode} {same.stdout}")
    # From the state the tour left, its first reads answer what it set later.
    state = rig.path("end.json")
    rig.run(["tarvish-replay", f"--to-state={state}", rec])
    other = rig.run(["tarvish-replay", "--against-sim", f"--state={state}", rec])
    assert other.returncode == 1, f"another state: {other.returncode} {other.stderr}"
    assert (re.search(r"^seq \d+ \(line \d+, pid \d+\) EPON_CMD_FEC: upstream: recorded 0, simulator 1; "
            r"downstream: recorded 0, simulator 1$", other.stdout, re.M)), f"the FEC read: {other.stdout}"
    assert re.search(r"EPON_CMD_CTC_STATS: result: recorded 1, simulator 0$", other.stdout, re.M), (
        f"the refusal: {other.stdout}")
    assert re.search(rf"^\d+ of {n} exchanges differ", other.stdout, re.M), f"the count: {other.stdout}"
    script = "tarvishctl link llid 0; tarvishctl config get fec 0"
    rec, _ = rig.record("faults.rec", script, sim=["--fail=LLID=EIO", "--refuse=FEC=7"])
    faults = rig.run(["tarvish-replay", "--against-sim", rec])
    assert ("EPON_CMD_LLID: ioctl: recorded ret -1 (EIO), simulator ret 0" in faults.stdout and
            "EPON_CMD_FEC: result: recorded 7, simulator 0" in faults.stdout), f"failures: {faults.stdout}"


def test_usage(rig):
    """Each mistake on the command line: one line, status 2, nothing started."""
    rec, _ = rig.record("good.rec", "tarvishctl link llid 0")
    marker = rig.path("started")
    run = ["sh", "-c", f": > {marker}"]
    rows = [
        ([], "no RECORDING"),
        ([rec], "missing -- before the command"),
        ([rec, "--"], "no command after --"),
        (["--ignore=SHAPER", rec, "--", *run], "--ignore: expected COMMAND.FIELD, got 'SHAPER'"),
        (["--ignore=NOPE.first", rec, "--", *run], "--ignore: unknown command 'NOPE'"),
        (["--then=maybe", rec, "--", *run], "--then"),
        (["--to-state=s.json", rec, "--", *run], "--to-state and --against-sim run no command"),
        (["--to-state=s.json", "--against-sim", rec], "one at a time"),
        (["--state=s.json", rec, "--", *run], "--state goes with --against-sim"),
        (["--bogus", rec, "--", *run], "--bogus"),
        ([rig.path("missing.rec"), "--", *run], "missing.rec: cannot be read"),
    ]
    for args, says in rows:
        r = rig.run(["tarvish-replay", *args])
        assert r.returncode == 2, f"{args}: status {r.returncode}"
        assert len(r.stderr.splitlines()) == 1 and says in r.stderr, f"{args}: {r.stderr}"
        assert not os.path.exists(marker), f"{args}: the command ran"


def refused_line(rig, name, text, fault, script="true", options=()):
    """A recording of `text` is refused as a whole: status 2, one line naming FILE:LINE: FAULT, nothing run."""
    name = name.replace(" ", "-")
    path = rig.path(name + ".rec")
    open(path, "w", newline="").write(text)
    marker = rig.path(name + ".ran")
    if os.path.exists(marker):
        os.unlink(marker)
    r = rig.replay(path, f": > {marker}; {script}", *options)
    assert r.returncode == 2, f"{name}: status {r.returncode}: {r.stderr}"
    assert not os.path.exists(marker), f"{name}: the command ran"
    assert len(r.stderr.splitlines()) == 1 and f"tarvish-replay: {path}:{fault}" in r.stderr, (
        f"{name}: not the one line [{path}:{fault}]: {r.stderr}")


def test_larger_answers(rig):
    """An answer larger than its request asked for is refused when loaded,
    never written past the caller's buffer (a register get of one register, a canary behind it)."""
    rec, recorded = rig.record("canary.rec", rig.built.canary)
    assert recorded.stdout == "rc=0 value=0x00000000 canary=intact\n", f"recorded: {recorded.stdout}"
    lines = open(rec).read().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if '"code":2,' in line)
    ev = json.loads(lines[at])
    assert ev["buffer"]["out"] == "00000000", f"one register answered: {ev['buffer']}"
    same_run(recorded, rig.replay(rec, rig.built.canary), "the canary's own recording")
    for name, out, fault in [
        ("16 bytes", "ab" * 16, "EPON_CMD_REGISTER: an answer of 4 entries of 4 bytes, more than the request "
                                "leaves room for (1 entry of 4 bytes)"),
        ("200 bytes", "ab" * 200, "EPON_CMD_REGISTER: an answer of 50 entries of 4 bytes"),
        ("a part of an entry", "ab" * 6, "EPON_CMD_REGISTER: an answer of 6 bytes, no whole entries of 4"),
    ]:
        forged = dict(ev, buffer=dict(ev["buffer"], out=out))
        text = "".join(lines[:at]) + json.dumps(forged) + "\n" + "".join(lines[at + 1:])
        refused_line(rig, name.replace(" ", "-"), text, f"{at + 1}: {fault}", rig.built.canary)
    # Statistics: by the profile's entries (4 of 12 bytes asked for).
    rec, _ = rig.record("stats.rec", "tarvishctl stats pon 4")
    lines = open(rec).read().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if '"code":4,' in line)
    ev = json.loads(lines[at])
    forged = dict(ev, buffer=dict(ev["buffer"], out=ev["buffer"]["out"] * 2))
    text = "".join(lines[:at]) + json.dumps(forged) + "\n" + "".join(lines[at + 1:])
    refused_line(rig, "statistics", text, f"{at + 1}: EPON_CMD_STATS: an answer of 8 entries of 12 bytes, more than "
                                        "the request leaves room for (4 entries of 12 bytes)")


def test_forged_numbers(rig):
    """Numbers out of their range are refused, never cut; so are a
    byte-order mark before the header and a NUL after a line's JSON."""
    script = "tarvishctl link llid 0"
    rec, recorded = rig.record("good.rec", script)
    lines = open(rec).read().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if '"code":5,' in line)
    ev = json.loads(lines[at])

    def forged(**changes):
        return "".join(lines[:at]) + json.dumps(dict(ev, **changes)) + "\n" + "".join(lines[at + 1:])

    for name, text, fault in [
        ("code", forged(code=2**40 + 5), f'{at + 1}: "code" is 1099511627781, out of range 0..4294967295'),
        ("ret", forged(ret=2**33), f'{at + 1}: "ret" is 8589934592, out of range -2147483648..2147483647'),
        ("result", forged(result=300), f'{at + 1}: "result" is 300, out of range 0..255'),
        ("errno", forged(errno=-3), f'{at + 1}: "errno" is -3, out of range 0..4095'),
        ("fd", forged(fd=2**40 + 3), f'{at + 1}: "fd" is 1099511627779, out of range 0..2147483647'),
        ("seq", forged(seq=2**64 - 1), f'{at + 1}: "seq" is 18446744073709551615, out of range'),
        ("bom", "\ufeff" + "".join(lines), "1: no header: a byte-order mark before it"),
        ("bom inside", "".join(lines[:at]) + "\ufeff" + "".join(lines[at:]),
         f"{at + 1}: a damaged line: a byte-order mark before it"),
        ("nul", "".join(lines[:at]) + lines[at].rstrip("\n") + "\0\n" + "".join(lines[at + 1:]),
         f"{at + 1}: a damaged line: a NUL byte in it"),
    ]:
        refused_line(rig, name, text, fault, script)


def test_mismatch_at_open(rig):
    """A mismatch at an open is counted without wrapping around."""
    script = "tarvishctl link llid 0"
    rec, recorded = rig.record("open.rec", script)
    lines = open(rec).read().splitlines(keepends=True)
    no_open = rig.path("no-open.rec")
    open(no_open, "w").write("".join(line for line in lines if '"event":"open"' not in line))
    r = rig.replay(no_open, script)
    assert r.returncode == 3, f"a mismatch at the open: status {r.returncode}: {r.stderr}"
    assert "the program opened the device" in r.stderr, f"the mismatch: {r.stderr}"
    assert "4294967295" not in r.stderr, f"the count wrapped around: {r.stderr}"
    assert (re.search(r"0 of 1 recorded exchanges matched; a mismatch \(the line above\): \d exchanges? failed "
            r"with EPROTO", r.stderr)), f"the summary: {r.stderr}"


def test_ignore_by_name(rig):
    """--ignore with a command in lower case; and CMD.FIELD leaves the
    field of that name in other commands compared."""
    script = "tarvishctl shaper add 1000000 64000 1500; tarvishctl config set los-check-time 1 2"
    rec, recorded = rig.record("two.rec", script)
    shaper = script.replace("add 1000000", "add 2000000")
    r = rig.replay(rec, shaper, "--ignore=shaper.first")
    assert r.returncode == 0 and "2 of 2 recorded exchanges matched" in r.stderr, (
        f"--ignore=shaper.first: {r.returncode} {r.stderr}")
    los = script.replace("los-check-time 1 2", "los-check-time 5 2")
    r = rig.replay(rec, los, "--ignore=SHAPER.first")
    assert r.returncode == 3 and "EPON_CMD_LOS_CHECK_TIME first: recorded 1, sent 5" in r.stderr, (
        f"--ignore=SHAPER.first leaves LOS_CHECK_TIME's first compared: {r.returncode} {r.stderr}")


def test_raw_statistics(rig):
    """Recorded without a profile the statistics' bytes are kept raw, and
    replay, --against-sim and --to-state decode them by the profile given then."""
    script = "unset TARVISH_PROFILE; tarvishctl stats gather 0; tarvishctl stats pon 4 --entry-size=12"
    rec = rig.path("raw.rec")
    recorded = rig.run(["tarvish-sim", "--", "sh", "-c",
                      f'unset TARVISH_PROFILE; exec tarvish-trace --record={rec} -- sh -c "$0"', script])
    assert recorded.returncode == 0, f"recorded: {recorded.stderr}"
    told = [line for line in recorded.stderr.splitlines() if line.startswith("tarvish-trace: ")]
    assert (told == ["tarvish-trace: recording without a profile: statistics are kept raw, to be decoded by the "
            "profile tarvish-replay is given"]), f"told once: {recorded.stderr}"
    header = json.loads(open(rec).readline())
    stats = next(ev for ev in events(rec) if ev["event"] == "ioctl" and ev["code"] == 4)
    assert header["profile"] is None and "layout" not in stats["buffer"] and len(stats["buffer"]["raw"]) >= 96, (
        f"the bytes kept: {stats['buffer']}")
    # The replay's driver takes the profile from TARVISH_PROFILE, which the program keeps;
    # tarvishctl then names the layout, so the lines of the entries are compared.
    replayed = rig.replay(rec, script.replace("unset TARVISH_PROFILE; ", ""), f"--profile={rig.built.profile}")
    entries = [line for line in recorded.stdout.splitlines() if re.match(r"^\d+ +0x", line)]
    assert (replayed.returncode == 0 and len(entries) == 4 and
            [line for line in replayed.stdout.splitlines() if re.match(r"^\d+ +0x", line)] == entries), (
        f"raw statistics replayed by the profile:\n{recorded.stdout}\n{replayed.stdout}{replayed.stderr}")
    assert "0x000004b0" in replayed.stdout, f"the first counter's value: {replayed.stdout}"
    # The driver's profile is the one tarvish-replay was given, whatever the program does with its own.
    dropped = rig.replay(rec, script, f"--profile={rig.built.profile}")
    assert (dropped.returncode == 0 and
            [line for line in dropped.stdout.splitlines() if re.match(r"^\d+ +0x", line)] == entries), (
        f"replayed by a program that drops TARVISH_PROFILE:\n{dropped.stdout}{dropped.stderr}")
    # Statistics whose layout was not kept are a mismatch, never zeros that matched.
    lines = open(rec).read().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if '"code":4,' in line)
    ev = json.loads(lines[at])
    ev["buffer"] = {"layout": "unknown"}
    unknown = rig.path("unknown.rec")
    open(unknown, "w").write("".join(lines[:at]) + json.dumps(ev) + "\n" + "".join(lines[at + 1:]))
    r = rig.replay(unknown, script, f"--profile={rig.built.profile}")
    assert (r.returncode == 3 and "statistics no profile lays out, not answered" in r.stderr and
            "2 of 2 recorded exchanges matched" not in r.stderr), f"statistics of no layout: {r.returncode} {r.stderr}"
    at = next(i for i, ev in enumerate(events(rec)) if ev["event"] == "ioctl" and ev["code"] == 4) + 2
    refused_line(rig, "raw-no-profile", open(rec).read(),
                 f"{at}: statistics kept raw, and no profile lays out their entries (--profile)", script)
    # Kept raw on the big-endian target (data/make-raw-mips.sh): cut and converted by the profile.
    mips = os.path.join(rig.built.data, "raw-mips.rec")
    replayed = rig.replay(mips, script.replace("unset TARVISH_PROFILE; ", ""), f"--profile={rig.built.profile}")
    assert (replayed.returncode == 0 and
            [line for line in replayed.stdout.splitlines() if re.match(r"^\d+ +0x", line)] == entries), (
        f"raw statistics from the MIPS target:\n{replayed.stdout}{replayed.stderr}")
    r = rig.replay(mips, script)
    assert (r.returncode == 2 and "recorded on a big-endian processor: statistics kept raw, and no profile lays "
            "out their entries (--profile)" in r.stderr), f"the MIPS one without: {r.stderr}"
    against = rig.run(["tarvish-replay", "--against-sim", mips])
    assert against.returncode == 0 and against.stdout == "0 of 2 exchanges differ from the simulator's answers\n", (
        f"--against-sim, the MIPS one: {against.stdout}")
    against = rig.run(["tarvish-replay", "--against-sim", rec])
    assert against.returncode == 0, f"--against-sim: {against.stdout}"
    # A counter the device answered otherwise is seen (the low word of entry 0's value, 1200 + 1).
    lines = open(rec).read().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if '"code":4,' in line)
    ev = json.loads(lines[at])
    raw = ev["buffer"]["raw"]
    word = (1201).to_bytes(4, sys.byteorder).hex()
    ev["buffer"]["raw"] = raw[:16] + word + raw[24:]
    other = rig.path("other.rec")
    open(other, "w").write("".join(lines[:at]) + json.dumps(ev) + "\n" + "".join(lines[at + 1:]))
    differs = rig.run(["tarvish-replay", "--against-sim", other])
    assert (differs.returncode == 1
            and "entry 0: recorded counter 0 = 1201, simulator counter 0 = 1200" in differs.stdout), (
        f"--against-sim sees the raw counter: {differs.stdout}")
    changed = rig.run(["tarvish-replay", "--against-sim", f"--state={rig.path('no-such.json')}", rec])
    assert changed.returncode == 2, "--against-sim with a missing state"
    state = rig.path("learned.json")
    learned = rig.run(["tarvish-replay", f"--to-state={state}", rec])
    assert re.search(r"^  stats +4$", learned.stdout, re.M), f"--to-state learns the statistics: {learned.stdout}"


def test_unstartable(rig):
    """A program that cannot start is said as such, before anything is prepared."""
    rec, _ = rig.record("good.rec", "tarvishctl link llid 0")
    not_executable = rig.path("not-executable")
    open(not_executable, "w").close()
    for command, status in [(rig.path("no-such-program"), 127), ("no-such-program-on-path", 127),
                            (not_executable, 126)]:
        r = rig.run(["tarvish-replay", rec, "--", command])
        assert r.returncode == status, f"{command}: status {r.returncode}: {r.stderr}"
        assert len(r.stderr.splitlines()) == 1 and r.stderr.startswith(f"tarvish-replay: {command}: "), (
            f"{command}: one line naming it: {r.stderr}")
    # One that starts but cannot load its libraries (the shell's 127) made no exchange.
    r = rig.run(["tarvish-replay", rec, "--", "sh", "-c", "exit 127"])
    assert (r.returncode == 127 and "sh did not start (status 127, the line above)" in r.stderr and
            "recorded exchanges matched" not in r.stderr), f"a status of 127: {r.returncode} {r.stderr}"


def test_closed_pipe(rig):
    """The wrappers' own lines on a standard error nobody reads any more end neither wrapper;
    the private directory is removed, the program's status reported, and COMMAND has SIGPIPE
    as the caller left it (here the default: `yes` is ended by it)."""
    rec, _ = rig.record("pipe.rec", "tarvishctl link llid 0")
    tmp = rig.path("tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    script = "sleep .3; tarvishctl link llid 0 >/dev/null; yes >&2"
    for argv in (["tarvish-replay", rec], ["tarvish-sim", "--fail=llid=EIO:50%", "--seed=1"],
                 ["tarvish-sim", "--fail=llid=EIO:50%"]):
        p = rig.programs.start([*argv, "--", "sh", "-c", script], env={"TMPDIR": tmp},
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        p.stderr.close()
        status = p.wait(timeout=60)
        assert status == 128 + signal.SIGPIPE, f"{argv}: status {status}, not the program's own 141"
        assert os.listdir(tmp) == [], f"{argv}: left behind: {os.listdir(tmp)}"


def test_private_directory(rig):
    """The replay's directory in $TMPDIR goes with what it held; where it cannot be made, nothing runs."""
    rec, _ = rig.record("good.rec", "tarvishctl link llid 0")
    tmp = rig.path("tmp")
    os.mkdir(tmp)
    r = rig.run(rig.programs.under_replay(rec) + ["tarvishctl", "link", "llid", "0"], env={"TMPDIR": tmp})
    assert r.returncode == 0, r.stderr
    assert os.listdir(tmp) == []
    marker = rig.path("ran")
    missing = rig.path("no-such-tmp")
    r = rig.run(rig.programs.under_replay(rec) + ["sh", "-c", f": > {marker}"], env={"TMPDIR": missing})
    assert r.returncode == 2 and r.stderr.splitlines() == [
        f"tarvish-replay: cannot make a private directory in {missing}: No such file or directory"], r.stderr
    assert not os.path.exists(marker)


def test_record_target(rig):
    """On the target, under its emulator: the recorder's lines in the target's own byte order."""
    rec = rig.path("target.rec")
    if os.path.exists(rec):
        os.unlink(rec)
    env = {"LD_PRELOAD": f"{rig.built.lib}/libtarvish-trace.so:{rig.built.lib}/libtarvish-sim.so",
           "LD_LIBRARY_PATH": rig.built.libdir, "TARVISH_RECORD_FILE": rec, "TARVISH_PROFILE": rig.built.profile}
    r = rig.run([rig.built.threads], env=env)
    assert r.returncode == 0 and r.stdout == "ok\n" and r.stderr == "", f"the program: {r.stdout} {r.stderr}"
    lines = open(rec).read().splitlines()
    header = json.loads(lines[0])
    with open(rig.built.threads, "rb") as elf:
        target_big = elf.read(6)[5] == 2  # EI_DATA: ELFDATA2MSB
    assert header["byte_order"] == ("big" if target_big else "little"), f"the header: {header}"
    llids = [json.loads(line) for line in lines[1:] if '"code":5,' in line]
    assert len(llids) == 50, f"{len(llids)} LLID exchanges"
    # The LLID (1) at record bytes 3 and 4, in the target's order.
    want = "0001" if target_big else "0100"
    assert all(ev["answered"][6:10] == want and ev["trace"]["fields"]["llid"] == 1 for ev in llids), (
        f"the LLID's bytes: {llids[:1]}")

