"""tarvishctl as its users meet it, against the simulated driver.

Every run is a separate process with libtarvish-sim.so preloaded and a fresh
state file per scenario; "nothing sent" is checked with libtarvish-trace.so
stacked before it. The tool names things by the simulator's own profile
(TARVISH_PROFILE), unless a run says otherwise. On the target every run goes
through the emulator, the settings given by -E.

The build names (systest.cmake): TOOL, SIM, PROFILE, GOLDEN, VERSION, and where built
TRACE and STAGE (the staged tree, whose tarvish-sim runs the tool under a second profile;
without it, on the target, the simulator is preloaded with it).

With TARVISH_UPDATE_GOLDEN=1 the golden files are written instead of compared.
"""
import base64
import json
import os
import pty
import re
import shlex
import shutil
import struct
import subprocess

import pytest
from systest import case

# Every byte at least 0x80, so that none of its renderings can turn up by chance.
KEY = bytes.fromhex("c3a5f1e7b9d4a2e8f6c1b7d3e5a9f4c2")
EIO, EPERM, ENOENT = 5, 1, 2
STATE = '{"format": "tarvish-sim-state", "version": 1}\n'
HEXDUMP_BYTES = bytes(range(0x0a, 0x0a + 20))


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def library_line_numbers(text):
    """The library's error lines name their source line; golden files do not."""
    return re.sub(r"(\[ERROR tarvish\] \S+ *, )\d+:", r"\1N:", text)


class Result:
    def __init__(self, rc, out, err, trace):
        self.rc, self.out, self.err, self.trace = rc, out, err, trace

    def doc(self):
        """The one JSON document on standard output (json.loads refuses a second)."""
        return json.loads(self.out)

    def err_lines(self):
        return self.err.splitlines()


class Tool:
    """Runs tarvishctl in a directory of its own, with one state file."""

    def __init__(self, built, programs, work):
        self.built, self.programs, self.work = built, programs, work
        self.state = os.path.join(work, "state.json")
        with open(self.state, "w") as f:
            f.write(STATE)
        self.files = {}

    def file(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        self.files[name] = path
        return path

    def run(self, args, env=None, stdin=None, traced=False, trace_json=True, profile=True, simulated=None):
        """profile: the tool's, True for the simulator's, None for none, or a file.
        simulated: a profile for tarvish-sim --profile to play, which it hands to the tool."""
        if isinstance(args, str):
            args = shlex.split(args.format(**self.files))
        env = dict(env or {})
        env.setdefault("TARVISH_SIM_STATE", self.state)
        if simulated and self.built.stage and not traced:
            argv = [os.path.join(self.built.stage, "bin", "tarvish-sim"), f"--profile={simulated}",
                    f"--state={self.state}", "--", self.built.tool] + args
            r = self.programs.run(argv, {k: v for k, v in env.items() if k != "TARVISH_SIM_STATE"}, timeout=120)
            return Result(r.returncode, r.stdout, r.stderr, None)
        if simulated:
            profile = simulated  # what the wrapper would hand to both
        if profile:
            env.setdefault("TARVISH_PROFILE", self.built.profile if profile is True else profile)
        preload = [self.built.sim]
        trace = None
        if traced:
            trace = os.path.join(self.work, "trace.out")
            if os.path.exists(trace):
                os.unlink(trace)
            preload.insert(0, self.built.trace)
            env["TARVISH_TRACE_FILE"] = trace
            if trace_json:
                env["TARVISH_TRACE_FORMAT"] = "json"
        fed = {"input": stdin} if isinstance(stdin, bytes) else {} if stdin is None else {"stdin": stdin}
        r = self.programs.run([self.built.tool] + args, env, preload, timeout=120, **fed)
        text = None
        if trace:
            text = read(trace, "rb") if os.path.exists(trace) else b""
        return Result(r.returncode, r.stdout, r.stderr, text)

    def start(self, args):
        """Starts the tool with the simulator, its standard output a pipe."""
        env = {"TARVISH_SIM_STATE": self.state, "TARVISH_PROFILE": self.built.profile}
        return self.programs.start([self.built.tool] + shlex.split(args), env, [self.built.sim],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class ToolCase:
    """Each test with a tool of its own; fresh() starts it again in a new directory."""

    @pytest.fixture(autouse=True)
    def _tool(self, built, programs):
        self.built, self.programs, self.runs = built, programs, 0
        self.fresh()

    def fresh(self):
        self.runs += 1
        self.dir = os.path.join(self.programs.work, f"tool{self.runs}")
        os.mkdir(self.dir)
        self.tool = Tool(self.built, self.programs, self.dir)
        self.tool.file("key", KEY)
        self.tool.file("bytes", HEXDUMP_BYTES)


def udump(data):
    """UDumpData's format: the header, then rows of 16 groups, each row after a newline."""
    text = f"size:{len(data)}\n"
    for i, b in enumerate(data):
        if i % 16 == 0:
            text += "\n"
        text += f"{b:02x} "
    return text + "\n"


# --- One scenario per family: each step's command and its JSON document ------

def pers_show(doc):
    return len(doc) == 13 and doc["PonMac"] == "0a:1b:2c:3d:4e:5f" and doc["maxFrameSize"] == 2048 \
        and doc["available"] == 1 and doc["powerupTime"] == 100


def status(doc):
    links = doc["links"]
    return (len(links) == 8
            and links[0] == {"link": 0, "llid": 1, "mpcp": 2, "mpcp_name": "registered",
                             "fec_upstream": 0, "fec_downstream": 0}
            and all(l["llid"] == 0xFFFF and l["mpcp"] == 0 for l in links[1:])
            and doc["pers"]["PonMac"] == "02:10:18:00:00:01" and len(doc["pers"]) == 13
            and doc["holdover"] == {"value8": 0, "value16": 0}
            and doc["ctc_stats_period"] == {"enabled": False, "period": 0}
            and list(doc) == ["links", "pers", "holdover", "ctc_stats_period"])


def refused(operation, code, name=None):
    """The refusal document; `name` as the profile names the code."""
    doc = {"error": "refused", "operation": operation, "code": code}
    return doc | {"code_name": name} if name else doc


SCENARIOS = {
    "status": [
        ("status", status),
    ],
    "pers": [
        ("pers get PonMac", {"field": "PonMac", "value": "02:10:18:00:00:01"}),
        ("pers set PonMac 0A:1b:2C:3d:4E:5f", {"field": "PonMac", "value": "0a:1b:2c:3d:4e:5f"}),
        ("pers get 11", {"field": "PonMac", "value": "0a:1b:2c:3d:4e:5f"}),
        ("pers set maxFrameSize 0x800", {"field": "maxFrameSize", "value": 2048}),
        ("pers show", pers_show),
        ("pers load 1", refused("eponStack_CtlLoadPers", 3, "selector")),
        ("pers load 0", {"selector": 0}),
        ("pers get maxFrameSize", {"field": "maxFrameSize", "value": 1536}),
    ],
    "config": [
        ("config set fec 1 1 0", {"setting": "fec", "link": 1, "upstream": 1, "downstream": 0}),
        ("config get fec 1", {"setting": "fec", "link": 1, "upstream": 1, "downstream": 0}),
        ("config set holdover 5 300", {"setting": "holdover", "value8": 5, "value16": 300}),
        ("config get holdover", {"setting": "holdover", "value8": 5, "value16": 300}),
        ("config set los-check-time 100 500", {"setting": "los-check-time", "first": 100, "second": 500}),
        ("config get los-check-time", {"setting": "los-check-time", "first": 100, "second": 500}),
        ("config set debug 3 7", {"setting": "debug", "module": 3, "level": 7}),
        ("config get debug 3", {"setting": "debug", "module": 3, "level": 7}),
        ("config get debug 4", {"setting": "debug", "module": 4, "level": 0}),
        ("config get report", {"setting": "report", "value": 0}),
        ("config set link-num 2", {"setting": "link-num", "value": 2}),
        ("config get link-num", {"setting": "link-num", "value": 2}),
        ("config set protect-switch 513", {"setting": "protect-switch", "value": 513}),
        ("config get protect-switch", {"setting": "protect-switch", "value": 513}),
        ("config set l2-pon-state 1 2", {"setting": "l2-pon-state", "byte0": 1, "byte1": 2}),
        ("config get l2-pon-state", {"setting": "l2-pon-state", "byte0": 1, "byte1": 2}),
    ],
    "link": [
        ("link llid 0", {"link": 0, "llid": 1}),
        ("link mpcp 0", {"link": 0, "mpcp": 2, "mpcp_name": "registered"}),
        ("link llid 1", {"link": 1, "llid": 0xFFFF}),
        ("link mpcp 1", {"link": 1, "mpcp": 0, "mpcp_name": "deregistered"}),
        ("link llid 8", refused("eponStack_CtlGetLLID", 3, "selector")),
    ],
    "reg": [
        ("reg write 0x1000 1 0xdeadbeef 3", {"address": 0x1000, "count": 3, "values": [1, 0xDEADBEEF, 3]}),
        ("reg read 0x1000 4", {"address": 0x1000, "count": 4, "values": [1, 0xDEADBEEF, 3, 0]}),
        ("reg write 0x1ffc 0xffffffff", {"address": 0x1FFC, "count": 1, "values": [0xFFFFFFFF]}),
        ("reg read 0x1ffc", {"address": 0x1FFC, "count": 1, "values": [0xFFFFFFFF]}),
        ("reg read 0x2000", refused("eponStack_CtlCfgRegister", 7, "address")),
    ],
    "stats": [
        ("stats gather 0", {"selector": 0}),
        ("stats gather 0", {"selector": 0}),
        ("stats pon 8", {"kind": "pon", "entries": [
            {"counter": i, "name": n, "value": 2 * v} for i, (n, v) in enumerate(
                [("rx_frames", 1200), ("rx_bytes", 921600), ("tx_frames", 800), ("tx_bytes", 409600),
                 ("rx_fcs_errors", 1), ("rx_oversize", 0), ("rx_undersize", 0), ("bip_errors", 2)])]}),
        ("stats link 2", {"kind": "link", "entries": [{"counter": 0, "name": "rx_unicast", "value": 2000},
                                                      {"counter": 1, "name": "rx_multicast", "value": 300}]}),
        ("stats lif 99", lambda d: d["kind"] == "lif" and len(d["entries"]) == 6
         and d["entries"][5] == {"counter": 5, "name": "tx_drops", "value": 2}),
        ("stats pon 2 --entry-size=12", {"kind": "pon", "entry_size": 12, "entries": [
            {"entry": 0, "words": [0, 0, 2400]}, {"entry": 1, "words": [1, 0, 1843200]}]}),
        ("stats dump 9", refused("eponStack_DumpStats", 3, "selector")),
        ("metrics", lambda d: d["counters"][0] == {"kind": "pon", "counter": 0, "name": "rx_frames", "value": 2400}
         and [r["kind"] for r in d["counters"]].count("lif") == 6 and "ctc" not in d),
    ],
    "ctc": [
        ("ctc alarm-state set 1=2 300=4", {"alarms": [{"id": 1, "state": 2}, {"id": 300, "state": 4}]}),
        ("ctc alarm-state get 1 300 7", {"alarms": [{"id": 1, "state": 2}, {"id": 300, "state": 4},
                                                    {"id": 7, "state": 0}]}),
        ("ctc alarm-threshold set 5=100,200 65535=0xffffffff,1",
         {"alarms": [{"id": 5, "first": 100, "second": 200}, {"id": 65535, "first": 0xFFFFFFFF, "second": 1}]}),
        ("ctc alarm-threshold get 5 65535 6",
         {"alarms": [{"id": 5, "first": 100, "second": 200}, {"id": 65535, "first": 0xFFFFFFFF, "second": 1},
                     {"id": 6, "first": 0, "second": 0}]}),
        ("ctc stats 0 1", refused("eponStack_CtlGetCtcStats", 1, "disabled")),
        ("ctc period set 60", {"enabled": True, "period": 60}),
        ("ctc period get", {"enabled": True, "period": 60}),
        ("ctc stats 0 1 2", {"selector": 0, "counters": [{"id": 1, "first": 0, "second": 32},
                                                         {"id": 2, "first": 0, "second": 48}]}),
        ("ctc stats 0 1 2", {"selector": 0, "counters": [{"id": 1, "first": 0, "second": 64},
                                                         {"id": 2, "first": 0, "second": 96}]}),
        ("ctc clear", {}),
        ("ctc stats 0 1", {"selector": 0, "counters": [{"id": 1, "first": 0, "second": 32}]}),
        ("ctc period set off", {"enabled": False, "period": 0}),
        ("ctc period get", {"enabled": False, "period": 0}),
    ],
    "queue": [
        ("queue set 1 3 1 2 3 4 5 6 7 8", {"link": 1, "value": 3, "weights": [1, 2, 3, 4, 5, 6, 7, 8]}),
        ("queue get 1", {"link": 1, "value": 3, "weights": [1, 2, 3, 4, 5, 6, 7, 8]}),
        ("queue get 2", {"link": 2, "value": 0, "weights": [0] * 8}),
        ("burst set 2 100 200 0xffff", {"selector": 2, "capacities": [100, 200, 65535]}),
        ("burst get 2", {"selector": 2, "capacities": [100, 200, 65535]}),
        ("burst set 2", {"selector": 2, "capacities": []}),
        ("burst get 2", {"selector": 2, "capacities": []}),
    ],
    "shaper": [
        ("shaper add 1000000 64000 1500", {"shaper_id": 1, "first": 1000000, "second": 64000, "third": 1500}),
        ("shaper add 4294967295 0 65535", {"shaper_id": 2, "first": 4294967295, "second": 0, "third": 65535}),
        ("shaper show 1", {"shaper_id": 1, "first": 1000000, "second": 64000, "third": 1500}),
        ("shaper del 1", {"shaper_id": 1}),
        ("shaper show 1", refused("eponStack_CtlCfgShaper", 5, "unknown_id")),
        ("shaper add 7 8 9", {"shaper_id": 1, "first": 7, "second": 8, "third": 9}),
    ],
    "tx": [
        ("tx power 0 300", {"selector": 0, "power": 300}),
        ("tx laser 0 off", {"selector": 0, "laser": False}),
        ("link mpcp 0", {"link": 0, "mpcp": 0, "mpcp_name": "deregistered"}),
        ("link llid 0", {"link": 0, "llid": 0xFFFF}),
        ("tx laser 0 on", {"selector": 0, "laser": True}),
        ("tx silence 0 on", {"selector": 0, "silence": True}),
        ("link mpcp 0", {"link": 0, "mpcp": 0, "mpcp_name": "deregistered"}),
        ("tx silence 0 off", {"selector": 0, "silence": False}),
        ("link mpcp 0", {"link": 0, "mpcp": 2, "mpcp_name": "registered"}),
        ("tx laser 1 off", refused("eponStack_CtlSetLaserEnable", 3, "selector")),
    ],
    "key": [
        ("key mode 1 2 300", {"first": 1, "second": 2, "third": 300}),
        ("key inuse 1", {"selector": 1, "key_inuse": 0}),
        # The first two arguments land crosswise: byte 2, the selector, is SECOND.
        ("key data 3 1 0 0 {key}", {"first": 3, "second": 1, "third": 0, "fifth": 0}),
        ("key inuse 1", {"selector": 1, "key_inuse": 3}),
    ],
    "pid": [
        ("pid 1234", {"pid": 1234}),
        ("pid -5", {"pid": -5}),
        ("pid 0x7fffffff", {"pid": 2147483647}),
        ("pid -2147483648", {"pid": -2147483648}),
    ],
    "hexdump": [
        ("hexdump {bytes}", lambda d: d == {"file": d["file"], "size": 20, "dump": udump(HEXDUMP_BYTES)}
         and d["file"].endswith("bytes")),
    ],
    # Numbers as the tool accepts them: decimal with leading zeros, 0x and 0X.
    "numbers": [
        ("link llid 0X0", {"link": 0, "llid": 1}),
        ("link llid -- 0", {"link": 0, "llid": 1}),
        ("link mpcp 007", {"link": 7, "mpcp": 0, "mpcp_name": "deregistered"}),
        ("config set protect-switch 0xFFFF", {"setting": "protect-switch", "value": 65535}),
        ("pid -0x10", {"pid": -16}),
        ("reg read 0x1000 99", lambda d: d["count"] == 99 and d["values"] == [0] * 99),
        ("ctc alarm-state get " + " ".join(str(i) for i in range(99)), lambda d: len(d["alarms"]) == 99),
    ],
}


def bad_input(pattern):
    return lambda d: d["error"] == "bad input" and re.search(pattern, d["message"]) is not None


# The same ONU with no profile given to the tool: nothing named, the driver's
# numbers bare, and what only a profile tells asked for. Golden files FAMILY.no-profile.txt.
BARE_SCENARIOS = {
    "stats": [
        ("stats gather 0", {"selector": 0}),
        ("stats gather 0", {"selector": 0}),
        ("stats pon 2", bad_input(r"give --entry-size=BYTES, or a profile")),
        ("stats pon 2 --entry-size=12", {"kind": "pon", "entry_size": 12, "entries": [
            {"entry": 0, "words": [0, 0, 2400]}, {"entry": 1, "words": [1, 0, 1843200]}]}),
        # The driver's 12-byte entries read as the 8 bytes the user claims.
        ("stats link 3 --entry-size=8", {"kind": "link", "entry_size": 8, "entries": [
            {"entry": 0, "words": [0, 0]}, {"entry": 1, "words": [2000, 1]}, {"entry": 2, "words": [0, 300]}]}),
        ("stats dump 9", refused("eponStack_DumpStats", 3)),
    ],
    "link": [
        ("link llid 0", {"link": 0, "llid": 1}),
        ("link mpcp 0", {"link": 0, "mpcp": 2}),
        ("link mpcp 1", {"link": 1, "mpcp": 0}),
        ("link llid 8", refused("eponStack_CtlGetLLID", 3)),
        ("status", lambda d: d["links"] == [{"link": 0, "llid": 1, "mpcp": 2, "fec_upstream": 0,
                                             "fec_downstream": 0}] and d["pers"]["available"] == 1),
        ("status --links=3", lambda d: [(l["link"], l["mpcp"]) for l in d["links"]] == [(0, 2), (1, 0), (2, 0)]
         and all("mpcp_name" not in l for l in d["links"])),
    ],
    "metrics": [
        ("metrics", bad_input(r"^metrics: the statistics' layouts and names are the driver's: give a profile "
                              r"\(--profile\), or --entry-size=BYTES for raw words$")),
        ("stats gather 0", {"selector": 0}),
        ("metrics --entry-size=12 --entries=2", lambda d: d["counters"] == [] and d["raw"][:2] == [
            {"kind": "pon", "entry": 0, "words": [0, 0, 1200]}, {"kind": "pon", "entry": 1, "words": [1, 0, 921600]}]
         and [r["kind"] for r in d["raw"]] == ["pon", "pon", "link", "link", "lif", "lif"]),
        ("metrics --entry-size=6", bad_input(r"^metrics: --entry-size: 6 is not a multiple of 4$")),
        ("metrics --entries=2 --entry-size=", bad_input(r"--entry-size")),
    ],
    "queue": [
        ("queue get 1", bad_input(r"give --size=BYTES, or a profile")),
        ("queue set 1 3 1 2 3 4 5 6 7 8 --size=8", {"link": 1, "value": 3, "weights": [1, 2, 3, 4, 5, 6, 7, 8]}),
        ("queue get 1 --size=8", {"link": 1, "value": 3, "weights": [1, 2, 3, 4, 5, 6, 7, 8]}),
        ("queue get 1 --size=3", {"link": 1, "value": 3, "weights": [1, 2, 3]}),
    ],
}


SECOND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "second-profile.json")


# Another driver, played by tarvish-sim --profile: every name, layout and
# capacity the tool shows is that profile's. Golden file second-profile.txt.
SECOND_SCENARIO = [
    ("status", lambda d: [(l["link"], l["mpcp"], l["mpcp_name"]) for l in d["links"]]
     == [(0, 18, "registered"), (1, 16, "deregistered"), (2, 16, "deregistered")]),
    ("status --links=4", lambda d: d["links"][3]["mpcp"] == refused("eponStack_CtlGetLinkMpcpStatus", 66, "selector")),
    ("link mpcp 0", {"link": 0, "mpcp": 18, "mpcp_name": "registered"}),
    ("link llid 3", refused("eponStack_CtlGetLLID", 66, "selector")),
    ("stats gather 0", {"selector": 0}),
    ("stats pon 99", {"kind": "pon", "entries": [{"counter": 0, "name": "ok_frames", "value": 5},
                                                 {"counter": 1, "name": "ok_octets", "value": 640},
                                                 {"counter": 2, "name": "fcs_errors", "value": 1}]}),
    # The low word first: a value of 2^32 would read 1 the other way round.
    ("stats link 2", {"kind": "link", "entries": [{"counter": 0, "name": "grants", "value": 1 << 32},
                                                  {"counter": 1, "name": "reports", "value": 3}]}),
    ("stats pon 2 --entry-size=8", {"kind": "pon", "entry_size": 8, "entries": [
        {"entry": 0, "words": [0, 5]}, {"entry": 1, "words": [0, 640]}]}),
    ("stats lif 1", bad_input(r"a profile that has lif statistics")),
    ("stats lif 1 --entry-size=8", refused("eponStack_CtlLifStatsGet", 66, "selector")),
    ("reg read 0x200", refused("eponStack_CtlCfgRegister", 67, "address")),
    ("queue set 1 3 1 2 3 4", {"link": 1, "value": 3, "weights": [1, 2, 3, 4]}),
    ("queue get 1", {"link": 1, "value": 3, "weights": [1, 2, 3, 4]}),
    ("queue set 1 3 1 2 3 4 5 6 7 8", bad_input(r"WEIGHT: 8 given, 4 expected")),
    ("shaper show 1", refused("eponStack_CtlCfgShaper", 68, "unknown_id")),
    ("ctc stats 0 1", refused("eponStack_CtlGetCtcStats", 70, "disabled")),
]


def scenarios():
    """(golden file's name, steps, the tool's profile, the simulator's) for every scenario."""
    for family, steps in SCENARIOS.items():
        yield family, steps, True, None
    for family, steps in BARE_SCENARIOS.items():
        yield family + ".no-profile", steps, None, None
    yield "second-profile", SECOND_SCENARIO, None, SECOND


def exit_of(doc):
    """The exit status a document stands for: 1 where something in it was refused, 2 for bad input."""
    if isinstance(doc, dict):
        if doc.get("error") == "bad input":
            return 2
        if doc.get("error") == "refused":
            return 1
        return max(map(exit_of, doc.values()), default=0)
    if isinstance(doc, list):
        return max(map(exit_of, doc), default=0)
    return 0


class TestGolden(ToolCase):
    """Each family's scenario for people: labelled, aligned, as checked in."""

    def test_families_match_their_golden_files(self):
        update = os.environ.get("TARVISH_UPDATE_GOLDEN") == "1"
        for family, steps, profile, simulated in scenarios():
            with case(family=family):
                self.fresh()
                text = ""
                for command, _ in steps:
                    r = self.tool.run(command, profile=profile, simulated=simulated)
                    # What a terminal shows, the tool's own lines on standard error included.
                    said = "".join(l + "\n" for l in r.err_lines() if l.startswith("tarvishctl: "))
                    text += f"$ tarvishctl {command}\n" + r.out + said + (f"[exit {r.rc}]\n" if r.rc else "")
                text = library_line_numbers(text)
                path = os.path.join(self.built.golden, family + ".txt")
                if update:
                    with open(path, "w") as f:
                        f.write(text)
                    continue
                assert read(path) == text, f"{path} differs"


# Help as people (and help2man, for the manual page) read it: the top level, groups,
# leaves with required, optional and repeated arguments, options and footers.
HELP_PATHS = ["", "config", "config get", "config set fec", "pers get", "reg read", "reg write", "stats pon",
              "status", "ctc period set", "key data", "pid"]


class TestHelp(ToolCase):
    def test_help_matches_its_golden_file(self):
        text = ""
        for path in HELP_PATHS:
            r = self.tool.run(path + " --help", env={"TARVISH_SIM_ABSENT": "1"})
            assert (r.rc, r.err) == (0, ""), path
            text += f"$ tarvishctl {path + ' ' if path else ''}--help\n" + r.out
        path = os.path.join(self.built.golden, "help.txt")
        if os.environ.get("TARVISH_UPDATE_GOLDEN") == "1":
            with open(path, "w") as f:
                f.write(text)
            return
        assert read(path) == text, f"{path} differs"

    def test_help_wins_wherever_it_stands(self):
        # The last command named is the one explained, whatever else the line holds.
        expected = self.tool.run("link llid --help", env={"TARVISH_SIM_ABSENT": "1"}).out
        for args in ("link --help llid", "link llid 0 --help", "link llid -h", "link llid 0 1 --bogus --help",
                     "-j link llid --bogus --help", "--bogus link llid --help"):
            with case(args=args):
                r = self.tool.run(args, env={"TARVISH_SIM_ABSENT": "1"})
                assert (r.rc, r.out, r.err) == (0, expected, "")
        top = self.tool.run("--help", env={"TARVISH_SIM_ABSENT": "1"}).out
        for args in ("-jh", "-hj", "bogus --help", "-h bogus x"):
            with case(args=args):
                assert self.tool.run(args, env={"TARVISH_SIM_ABSENT": "1"}).out == top


class TestJson(ToolCase):
    """The same scenarios with --json: one document, checked field by field."""

    def test_every_step_gives_its_document(self):
        for family, steps, profile, simulated in scenarios():
            self.fresh()
            for command, expected in steps:
                with case(family=family, command=command):
                    r = self.tool.run("--json " + command, profile=profile, simulated=simulated)
                    doc = r.doc()
                    if callable(expected):
                        assert expected(doc), json.dumps(doc)
                    else:
                        assert expected == doc
                    assert r.rc == exit_of(doc)
                    if profile is None and simulated is None:
                        assert not re.search(r'_name"|"name"', r.out), "a name without a profile"

    def test_numbers_keep_their_json_types(self):
        doc = self.tool.run("--json link llid 0").doc()
        assert type(doc["llid"]) is int
        doc = self.tool.run("--json tx laser 0 on").doc()
        assert doc["laser"] is True


# --- Bad input: exit 2, one line, nothing sent ---------------------------------

BAD = [
    # (arguments, what the one line must name)
    ("", r"no command given"),
    ("bogus", r"unknown command 'bogus'"),
    ("bogus status", r"unknown command 'bogus'"),
    ("pers", r"^tarvishctl: pers: a verb is needed"),
    ("pers bogus", r"unknown verb 'bogus'"),
    ("config get bogus", r"unknown setting 'bogus'"),
    ("config set", r"a setting is needed"),
    ("pers get bogus", r"FIELD: 'bogus' is not a Pers field: available, .*, or a field's number 0\.\.12$"),
    ("pers get 13", r"FIELD: 13 is out of range 0\.\.12"),
    ("--bogus status", r"unknown flag '--bogus'"),
    ("status --bogus", r"status: unknown flag '--bogus'"),
    ("link llid", r"^tarvishctl: link llid: LINK: missing; 0\.\.255 expected$"),
    ("link llid 1 2", r"unexpected argument '2'; usage: tarvishctl link llid \[OPTIONS\] LINK$"),
    ("status now", r"unexpected argument 'now'"),
    ("link llid 0b1", r"LINK: '0b1' is not a number"),
    ("link llid 1e3", r"LINK: '1e3' is not a number"),
    ("link llid 12abc", r"LINK: '12abc' is not a number"),
    ("link llid -1", r"LINK: '-1' is not a number"),
    ("link llid ''", r"LINK: '' is not a number"),
    ("link llid 0x", r"LINK: '0x' is not a number"),
    ("link llid ' 1'", r"LINK: ' 1' is not a number"),
    ("link llid +1", r"LINK: '\+1' is not a number"),
    ("link llid 256", r"LINK: 256 is out of range 0\.\.255"),
    ("link llid 99999999999999999999999", r"LINK: 9+ is out of range"),
    ("config set protect-switch 65536", r"VALUE: 65536 is out of range 0\.\.65535"),
    ("reg read 0x100000000", r"ADDR: 0x100000000 is out of range 0\.\.4294967295"),
    ("pers set available 256", r"VALUE: 256 is out of range 0\.\.255"),
    ("pers set maxFrameSize 65536", r"VALUE: 65536 is out of range"),
    ("pers set PonMac 1:2:3:4:5:6", r"VALUE: '1:2:3:4:5:6' is not 6 hex bytes"),
    ("pers set PonMac aa:bb:cc:dd:ee", r"is not 6 hex bytes"),
    ("pers set PonMac aa:bb:cc:dd:ee:ff:00", r"is not 6 hex bytes"),
    ("pers set PonMac aa-bb-cc-dd-ee-ff", r"is not 6 hex bytes"),
    ("pid 2147483648", r"PID: 2147483648 is out of range -2147483648\.\.2147483647"),
    ("pid -2147483649", r"PID: -2147483649 is out of range"),
    ("pid --5", r"unknown flag '--5'"),
    ("reg read 0x1000 0", r"COUNT: 0 is out of range 1\.\.99"),
    ("reg read 0x1000 100", r"COUNT: 100 is out of range 1\.\.99"),
    ("reg write 0x1000", r"VALUE: 0 given, 1\.\.99 expected"),
    ("reg write 0x1000 " + " ".join(["1"] * 100), r"VALUE: 100 given, 1\.\.99 expected"),
    ("stats pon 0", r"COUNT: 0 is out of range 1\.\.99"),
    ("stats pon 100", r"COUNT: 100 is out of range"),
    ("stats pon 1 --entry-size=6", r"--entry-size: 6 is not a multiple of 4"),
    ("stats pon 1 --entry-size=0", r"--entry-size: 0 is out of range"),
    ("stats pon 1 --entry-size", r"--entry-size"),
    ("stats pon --count=2", r"^tarvishctl: stats pon: --count: counts the intervals of --watch, which is not given$"),
    ("stats pon --watch=0", r"--watch: 0 is out of range 1\.\.86400"),
    ("stats pon --watch=1 --entry-size=12", r"--watch: deltas need the entries decoded"),
    ("ctc alarm-state get", r"ID: 0 given, 1\.\.99 expected"),
    ("ctc alarm-state get " + " ".join(["1"] * 100), r"ID: 100 given"),
    ("ctc alarm-state get 65536", r"ID: 65536 is out of range 0\.\.65535"),
    ("ctc alarm-state set 1:2", r"'1:2' is not of the form ID=STATE"),
    ("ctc alarm-state set 1=256", r"STATE: 256 is out of range"),
    ("ctc alarm-threshold set 5=1", r"'5=1' is not of the form ID=FIRST,SECOND"),
    ("ctc stats 0", r"ID: 0 given"),
    ("ctc stats 0 256", r"ID: 256 is out of range 0\.\.255"),
    ("ctc period set on", r"PERIOD: 'on' is not a number"),
    ("queue set 1 3 1 2 3 4 5 6 7", r"WEIGHT: 7 given, 8 expected"),
    ("queue set 1 3 1 2 3 4 5 6 7 256", r"WEIGHT: 256 is out of range 0\.\.255"),
    ("burst set 1 1 2 3 4 5 6 7 8 9", r"CAP: 9 given, 0\.\.8 expected"),
    ("shaper add 1 2 65536", r"THIRD: 65536 is out of range 0\.\.65535"),
    ("tx laser 0 maybe", r"on\|off: 'maybe' is not one of: off, on$"),
    ("tx laser 0 ON", r"'ON' is not one of: off, on"),
    ("tx power 0 65536", r"VALUE: 65536 is out of range"),
    ("--log-level=4 status", r"--log-level: 4 is out of range 0\.\.3"),
    ("--log-level=x status", r"--log-level: 'x' is not a number"),
    # A command word taken as the level is told as the level's fault, not the words it left.
    ("--log-level link llid 0", r"^tarvishctl: --log-level: 'link' is not a number"),
    ("--log-level 7 link llid 0", r"^tarvishctl: --log-level: 7 is out of range 0\.\.3$"),
    # The level is told before the first call, after the arguments have passed.
    ("--log-level=2 pers get bogus", r"^tarvishctl: pers get: FIELD: 'bogus' is not a Pers field"),
    ("--profile '' status", r"^tarvishctl: --profile: an empty FILE"),
    ("--profile", r"^tarvishctl: --profile: a value is needed: FILE$"),
    ("--profile= status", r"^tarvishctl: --profile: an empty FILE$"),
    ("--log-level=1 --log-level=2 status", r"^tarvishctl: --log-level: given more than once$"),
    ("status --links=1 --links 2", r"^tarvishctl: status: --links: given more than once$"),
    ("--json=maybe status", r"^tarvishctl: --json: takes no value$"),
    ("status --links", r"^tarvishctl: status: --links: a value is needed: 1\.\.256$"),
    ("--log-level", r"^tarvishctl: --log-level: a value is needed: 0\.\.3$"),
    ("status --l=2", r"^tarvishctl: status: ambiguous flag '--l'; expected one of: "),
    ("-x status", r"^tarvishctl: unknown flag '-x'$"),
    # After "--" every word is an argument.
    ("link llid 0 -- --json", r"^tarvishctl: link llid: unexpected argument '--json'"),
    ("-- --json link llid 0", r"^tarvishctl: unknown command '--json'"),
    ("link llid ---", r"^tarvishctl: link llid: unknown flag '---'; expected one of: --help, --json, "),
    ("link llid -1", r"^tarvishctl: link llid: LINK: '-1' is not a number"),
        # The word after the option is its FILE, whatever it says.
    ("--profile status", r"^tarvishctl: no command given"),
    ("status --profile={work}/x.json", r"^tarvishctl: profile .*x\.json: cannot read"),
    ("status --links=0", r"--links: 0 is out of range 1\.\.256"),
    ("status --links=257", r"--links: 257 is out of range 1\.\.256"),
    ("queue get 1 --size=0", r"--size: 0 is out of range 1\.\.65535"),
    ("queue set 1 3 1 2 3 --size=4", r"WEIGHT: 3 given, 4 expected"),
    ("hexdump {work}/missing", r"cannot open .*missing: No such file or directory"),
    ("hexdump {big}", r"larger than 65535 bytes"),
    ("key data 1 2 3 4 {work}/missing", r"key material: cannot open"),
    ("key data 1 2 3 4 {short}", r"holds 15 bytes; exactly 16 expected"),
    ("key data 1 2 3 4 {long}", r"holds more than 16 bytes"),
    ("key data 256 2 3 4 {key}", r"FIRST: 256 is out of range"),
]


class TestBadInput(ToolCase):
    def fresh(self):
        super().fresh()
        self.tool.files["work"] = self.dir
        self.tool.file("big", bytes(65536))
        self.tool.file("short", KEY[:15])
        self.tool.file("long", KEY + b"\0")

    def check_bad(self, command, pattern, stdin=None, profile=True):
        state = read(self.tool.state)
        human = self.tool.run(command, traced=bool(self.built.trace), stdin=stdin, profile=profile)
        assert human.rc == 2, human.err
        assert human.out == ""
        assert len(human.err_lines()) == 1, human.err
        assert re.search(r"^tarvishctl: ", human.err)
        assert re.search(pattern, human.err)
        if self.built.trace:
            assert human.trace == b"", "an exchange was sent"
        assert read(self.tool.state) == state
        # No device at all: an attempt to open it would add the library's line.
        js = self.tool.run("--json " + command, env={"TARVISH_SIM_ABSENT": "1"}, stdin=stdin, profile=profile)
        assert js.rc == 2
        assert len(js.err_lines()) == 1, js.err
        doc = js.doc()
        assert doc["error"] == "bad input"
        assert re.search(pattern, "tarvishctl: " + doc["message"])

    def test_every_class_exits_2_with_one_line_and_sends_nothing(self):
        for command, pattern in BAD:
            with case(command=command):
                self.check_bad(command, pattern)

    def test_a_profile_that_does_not_load_is_named_with_the_readers_fault(self):
        files = {
            "missing": None,
            "text": b"not a profile\n",
            "foreign": b'{"format": "something-else", "version": 1}\n',
            "unknown_key": read(self.built.profile, "rb").replace(b'"capacities"', b'"capacity"'),
            "empty": b"",
        }
        for name, data in files.items():
            path = os.path.join(self.dir, name + ".json") if data is None else self.tool.file(name + ".json", data)
            for how in ("option", "environment"):
                for command in ("link llid 0", "status", "stats pon 2 --entry-size=12", "hexdump {bytes}"):
                    with case(profile=name, given=how, command=command):
                        if how == "option":
                            self.check_bad(f"--profile={path} " + command,
                                           rf"^tarvishctl: profile {re.escape(path)}: \S")
                        else:
                            self.check_bad(command, rf"^tarvishctl: profile {re.escape(path)}: \S", profile=path)

    def test_key_material_from_a_terminal_is_refused(self):
        leader, follower = pty.openpty()
        try:
            for command in ("key data 1 2 3 4", "key data 1 2 3 4 -"):
                with case(command=command):
                    self.check_bad(command, r"standard input is a terminal", stdin=follower)
        finally:
            os.close(leader)
            os.close(follower)

    def test_a_word_that_is_not_utf8_still_gives_one_document(self):
        for args in ([b"\xff"], [b"pers", b"get", b"caf\xe9"]):
            with case(args=args):
                r = self.tool.run([b"--json"] + args)
                assert r.rc == 2
                assert len(r.err_lines()) == 1, r.err
                assert r.doc()["error"] == "bad input"

    def test_control_bytes_in_a_word_stay_on_one_line(self):
        for args, shown in (([b"con\nfig"], None), ([b"link", b"llid", b"1\n2"], None),
                            ([b"hexdump", b"a\x1b[2Jb"], None),
                            ([b"status", b"now\nthen"], r"unexpected argument 'now\\x0athen'; usage: "),
                            ([b"link", b"llid", b"0", b"1\r2"], r"unexpected argument '1\\x0d2'; usage: "),
                            ([b"pers", b"get", b"Pon\nMac"], r"FIELD: 'Pon\\x0aMac' is not a Pers field: "),
                            # C1's CSI, and a byte that is no UTF-8: escaped as C0 is.
                            ([b"status", b"a\xc2\x9b2J"], r"unexpected argument 'a\\xc2\\x9b2J'; usage: "),
                            ([b"status", b"x\xffy"], r"unexpected argument 'x\\xffy'; usage: ")):
            with case(args=args):
                r = self.tool.run(args)
                assert r.rc == 2
                assert len(r.err_lines()) == 1, r.err
                assert "\x1b" not in r.err and "\x9b" not in r.err
                assert "\r" not in r.err
                if shown:
                    assert re.search(shown, r.err_lines()[0])
                    js = self.tool.run([b"--json"] + args)
                    assert re.search(shown, js.doc()["message"])

    def test_json_anywhere_gives_the_document_of_a_bad_line(self):
        # The whole line is read, so that --json after the fault still asks for the document.
        for command, pattern in (("link llid 0 --bogus --json", r"unknown flag '--bogus'"),
                                 ("link llid 0 -j --bogus", r"unknown flag '--bogus'"),
                                 ("status --links=x -j", r"--links: 'x' is not a number"),
                                 ("pers get --json", r"pers get: FIELD: missing"),
                                 ("bogus -j", r"unknown command 'bogus'"),
                                 ("--log-level=1 -j status --links", r"--links: a value is needed")):
            with case(command=command):
                r = self.tool.run(command, env={"TARVISH_SIM_ABSENT": "1"}, traced=bool(self.built.trace))
                assert r.rc == 2, r.err
                assert len(r.err_lines()) == 1, r.err
                assert re.search(pattern, r.err)
                assert r.doc()["error"] == "bad input"
                assert re.search(pattern, r.doc()["message"])
                if self.built.trace:
                    assert r.trace == b"", "an exchange was sent"
        # After "--" it is a word, not the option: no document.
        r = self.tool.run("link llid 0 -- --json", env={"TARVISH_SIM_ABSENT": "1"})
        assert (r.rc, r.out) == (2, "")

    def test_short_flags_run_together_are_each_themselves(self):
        # What is left after a known flag is a word of its own; -j still asks for the document.
        for command, pattern in (("-jx status", r"^tarvishctl: unknown flag '-x'$"),
                                 ("-xj status", r"^tarvishctl: unknown flag '-x'$"),
                                 ("-j1", r"^tarvishctl: unknown flag '-1'$")):
            with case(command=command):
                r = self.tool.run(command, env={"TARVISH_SIM_ABSENT": "1"}, traced=bool(self.built.trace))
                assert r.rc == 2, r.err
                assert len(r.err_lines()) == 1, r.err
                assert re.search(pattern, r.err_lines()[0])
                assert r.doc()["error"] == "bad input"
                if self.built.trace:
                    assert r.trace == b"", "an exchange was sent"

    def test_a_key_of_the_wrong_length_on_standard_input(self):
        for data, pattern in ((b"", r"holds 0 bytes"), (KEY[:15], r"holds 15 bytes"), (KEY + KEY, r"more than 16")):
            with case(size=len(data)):
                self.check_bad("key data 1 2 3 4 -", pattern, stdin=data)


# --- The driver's answers: refused (1) and failed (3), in both modes ------------

OUTCOMES = [
    # (command, simulator settings, operation, refusal code, its name in the simulator's profile)
    ("link llid 0", {"TARVISH_SIM_REFUSE": "5:9"}, "eponStack_CtlGetLLID", 9, None),
    ("pers set available 0", {"TARVISH_SIM_REFUSE": "0:200"}, "eponStack_CtlSetPersField", 200, None),
    ("config get fec 0", {"TARVISH_SIM_REFUSE": "9:4"}, "eponStack_CtlCfgFec", 4, "count"),
    ("reg write 0x1000 1 2", {"TARVISH_SIM_REFUSE": "2:255"}, "eponStack_CtlCfgRegister", 255, None),
    ("stats link 3", {"TARVISH_SIM_REFUSE": "4:6"}, "eponStack_CtlLinkStatsGet", 6, None),
    ("ctc clear", {"TARVISH_SIM_REFUSE": "23:2"}, "eponStack_CtlClearCtcStats", 2, "operation"),
    ("queue get 0", {"TARVISH_SIM_REFUSE": "7:5"}, "eponStack_CtlCfgLinkQueue", 5, None),
    # One command's own name for a code (the shaper's 5), and the one for every command (3).
    ("shaper del 3", {}, "eponStack_CtlDelShaper", 5, "unknown_id"),
    ("key data 1 2 3 4 {key}", {"TARVISH_SIM_REFUSE": "18:3"}, "eponStack_CtlSetKeyData", 3, None),
    ("pid", {"TARVISH_SIM_REFUSE": "27:1"}, "eponStack_CtlSetPid", 1, None),
]
FAILURES = [
    ("link mpcp 0", {"TARVISH_SIM_FAIL": "8:5"}, "eponStack_CtlGetLinkMpcpStatus", EIO),
    ("pers show", {"TARVISH_SIM_FAIL": "0:1"}, "eponStack_CtlCfgPers", EPERM),
    ("config set holdover 1 2", {"TARVISH_SIM_FAIL": "25:5"}, "eponStack_CtlCfgHoldover", EIO),
    ("burst get 1", {"TARVISH_SIM_FAIL": "15:5"}, "eponStack_CtCfgBurstCap", EIO),
    ("ctc stats 0 1", {"TARVISH_SIM_FAIL": "23:5"}, "eponStack_CtlGetCtcStats", EIO),
    ("tx silence 0 on", {"TARVISH_SIM_FAIL": "14:1"}, "eponStack_CtlSetSilence", EPERM),
]


class TestOutcomes(ToolCase):
    def test_a_refusal_exits_1_naming_operation_and_code(self):
        for command, env, operation, code, name in OUTCOMES:
            with case(command=command):
                human = self.tool.run(command, env=env)
                assert human.rc == 1, human.err
                assert human.out == ""
                named = f" ({name})" if name else ""
                assert human.err_lines() == [f"tarvishctl: {operation} refused: code {code}{named}"]
                js = self.tool.run("--json " + command, env=env)
                assert js.rc == 1
                assert js.doc() == refused(operation, code, name)

    def test_a_failed_call_exits_3_after_the_librarys_line(self):
        for command, env, operation, error in FAILURES:
            text = os.strerror(error)
            with case(command=command):
                human = self.tool.run(command, env=env)
                assert human.rc == 3, human.err
                # The library's own line, and no value.
                assert re.search(rf"^\x1b\[0;37;40m\[ERROR tarvish\] {operation}, \d+: {text}\x1b\[0m\n$", human.out)
                assert human.err_lines() == [f"tarvishctl: {operation} failed: {text} (errno {error})"]
                js = self.tool.run("--json " + command, env=env)
                assert js.rc == 3
                assert (js.doc() == {"error": "failed", "operation": operation, "errno": error,
                        "message": text})
                assert f"[ERROR tarvish] {operation}" in js.err

    def test_the_ctc_refusal_keeps_the_librarys_line_out_of_the_document(self):
        human = self.tool.run("ctc stats 0 1")
        assert human.rc == 1
        assert "Ctc Stats disable" in human.out
        js = self.tool.run("--json ctc stats 0 1")
        assert js.doc() == refused("eponStack_CtlGetCtcStats", 1, "disabled")
        assert "Ctc Stats disable" in js.err

    def test_without_the_device_exit_3_with_one_line(self):
        for command in ("status", "link llid 0", "pid 1"):
            with case(command=command):
                human = self.tool.run(command, env={"TARVISH_SIM_ABSENT": "1"})
                assert human.rc == 3
                assert human.err_lines() == ["tarvishctl: cannot open the device: No such file or directory"]
                assert "/dev/epon_stack_shell: No such file or directory" in human.out
                js = self.tool.run("--json " + command, env={"TARVISH_SIM_ABSENT": "1"})
                assert js.rc == 3
                assert (js.doc() == {"error": "failed", "operation": "EponStatckCtlInit", "errno": ENOENT,
                        "message": os.strerror(ENOENT)})

    def test_status_completes_around_refused_and_failed_items(self):
        human = self.tool.run("status", env={"TARVISH_SIM_REFUSE": "5:9"})
        assert human.rc == 1
        assert re.search(r"\n  0     refused \(code 9\)  2 \(registered\)", human.out)
        assert "CTC statistics period" in human.out
        assert human.err_lines() == ["tarvishctl: eponStack_CtlGetLLID refused: code 9"]
        doc = self.tool.run("--json status", env={"TARVISH_SIM_REFUSE": "5:9"}).doc()
        assert all(l["llid"] == refused("eponStack_CtlGetLLID", 9) for l in doc["links"])
        assert doc["links"][0]["mpcp"] == 2
        assert doc["pers"]["available"] == 1

        env = {"TARVISH_SIM_FAIL": "0:5", "TARVISH_SIM_REFUSE": "22:4"}
        human = self.tool.run("status", env=env)
        assert human.rc == 3
        assert re.search(r"\nPers block +failed \(Input/output error\)\n", human.out)
        assert (human.err_lines() == ["tarvishctl: eponStack_CtlCfgPers failed: Input/output error (errno 5)",
                "tarvishctl: eponStack_CtlCfgCtcStatsPeriod refused: code 4 (count)"])
        js = self.tool.run("--json status", env=env)
        assert js.rc == 3
        doc = js.doc()
        assert (doc["pers"] == {"error": "failed", "operation": "eponStack_CtlCfgPers", "errno": EIO,
                "message": os.strerror(EIO)})
        assert doc["ctc_stats_period"] == refused("eponStack_CtlCfgCtcStatsPeriod", 4, "count")
        assert doc["links"][0]["llid"] == 1

    def test_values_the_driver_judges_are_sent(self):
        # Out of the model but within the parameter's width: the driver answers.
        for command, operation, code, name in (("link mpcp 255", "eponStack_CtlGetLinkMpcpStatus", 3, "selector"),
                                               ("shaper show 0", "eponStack_CtlCfgShaper", 5, "unknown_id"),
                                               ("reg read 0x1001", "eponStack_CtlCfgRegister", 7, "address"),
                                               ("stats dump 255", "eponStack_DumpStats", 3, "selector")):
            with case(command=command):
                r = self.tool.run("--json " + command, traced=bool(self.built.trace))
                assert r.doc() == refused(operation, code, name)
                if self.built.trace:
                    exchanges = [line for line in r.trace.splitlines() if json.loads(line)["call"] == "ioctl"]
                    assert len(exchanges) == 1


# --- Metrics in Prometheus's text format -------------------------------------------

PROMTOOL = shutil.which("promtool")


def samples(text):
    """{(name, labels): value} of the exposition's sample lines."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            found[series] = int(value)
    return found


class TestMetrics(ToolCase):
    def check(self, text):
        if PROMTOOL:
            done = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
            assert done.returncode == 0, done.stdout + done.stderr

    def test_every_counter_is_a_family_named_by_the_profile(self):
        self.tool.run("stats gather 0")
        r = self.tool.run("metrics")
        assert (r.rc, r.err) == (0, "")
        self.check(r.out)
        got = samples(r.out)
        for kind in ("pon", "link", "lif"):
            entries = self.tool.run(f"--json stats {kind} 99").doc()["entries"]
            for e in entries:
                assert got[f'tarvish_{e["name"]}_total{{kind="{kind}"}}'] == e["value"], (kind, e)
        # A counter two kinds share is one family, told once.
        assert r.out.count("# TYPE tarvish_rx_frames_total counter\n") == 1
        assert "tarvish_ctc_" not in r.out

    def test_ctc_statistics_where_enabled(self):
        self.tool.run("ctc period set 60")
        r = self.tool.run("metrics")
        self.check(r.out)
        got = samples(r.out)
        assert len([s for s in got if s.startswith("tarvish_ctc_second{")]) == 256
        assert got['tarvish_ctc_second{id="1"}'] == 32
        assert "# TYPE tarvish_ctc_first untyped\n" in r.out

    def test_raw_words_without_a_profile_as_stats_shows_them(self):
        self.tool.run("stats gather 0", profile=None)
        r = self.tool.run("metrics --entry-size=12 --entries=3", profile=None)
        assert (r.rc, r.err) == (0, "")
        self.check(r.out)
        assert "# TYPE tarvish_statistics_word untyped\n" in r.out
        assert "the layout is the driver's, unnamed without a profile" in r.out
        got = samples(r.out)
        assert len(got) == 3 * 3 * 3
        for kind in ("pon", "link", "lif"):
            entries = self.tool.run(f"--json stats {kind} 3 --entry-size=12", profile=None).doc()["entries"]
            for e in entries:
                for w, value in enumerate(e["words"]):
                    key = f'tarvish_statistics_word{{kind="{kind}",entry="{e["entry"]}",word="{w}"}}'
                    assert got[key] == value, (kind, e)

    def test_a_refused_fetch_leaves_the_others(self):
        r = self.tool.run("metrics", env={"TARVISH_SIM_REFUSE": "22:4"})
        assert r.rc == 1
        assert r.err_lines() == ["tarvishctl: eponStack_CtlCfgCtcStatsPeriod refused: code 4 (count)"]
        self.check(r.out)
        assert 'tarvish_rx_frames_total{kind="pon"} 0' in r.out
        doc = self.tool.run("--json metrics", env={"TARVISH_SIM_REFUSE": "22:4"}).doc()
        assert doc["refused"] == [refused("eponStack_CtlCfgCtcStatsPeriod", 4, "count")]


class TestWatch(ToolCase):
    def test_each_interval_gives_its_deltas_and_rates(self):
        # Fetched at 0, 1 and 2 seconds; the counters move once, in the second interval:
        # gathered once the first interval's document is out.
        watcher = self.tool.start("--json stats pon 2 --watch=1 --count=2")
        first = watcher.stdout.readline().decode()
        assert self.tool.run("stats gather 0").rc == 0
        rest, err = watcher.communicate(timeout=120)
        r = Result(watcher.returncode, first + rest.decode(), err.decode(), None)
        assert (r.rc, r.err) == (0, "")
        docs = [json.loads(line) for line in r.out.splitlines()]
        assert ([[e["delta"] for e in d["entries"]] for d in docs]) == [[0, 0], [1200, 921600]]
        for doc in docs:
            assert doc["kind"] == "pon"
            assert doc["seconds"] >= 1
            for e in doc["entries"]:
                assert abs(e["rate"] * doc["seconds"] - e["delta"]) <= e["delta"] * 0.01 + 0.01
        assert docs[0]["entries"][0] == {"counter": 0, "name": "rx_frames", "value": 0, "delta": 0, "rate": 0}
        assert docs[1]["entries"][0]["value"] == 1200

    def test_people_see_one_table_an_interval(self):
        r = self.tool.run("stats link 1 --watch=1 --count=2")
        assert r.rc == 0, r.err
        assert r.out.count("counter  name        value  delta  rate\n") == 2
        assert r.out.count("0        rx_unicast  0      0      0.000\n") == 2


# --- Key material ---------------------------------------------------------------

def renderings(key):
    """The ways a key could show up in text."""
    forms = {key.hex(), key.hex().upper(), ":".join(f"{b:02x}" for b in key), " ".join(f"{b:02x}" for b in key),
             base64.b64encode(key).decode()}
    for fmt in (">I", "<I"):
        forms |= {str(struct.unpack(fmt, key[i:i + 4])[0]) for i in range(0, 16, 4)}
    for i in range(0, 16, 4):
        forms.add(key[i:i + 4].hex())
    return forms


class TestKeyMaterial(ToolCase):
    def assert_absent(self, what, text):
        if isinstance(text, bytes):
            assert KEY not in text, f"the raw key in {what}"
            assert KEY[:8] not in text, f"half the raw key in {what}"
            text = text.decode(errors="replace")
        for form in renderings(KEY):
            assert form not in text, f"the key as {form} in {what}"

    def test_the_key_appears_in_no_output_and_no_trace(self):
        runs = [("key data 1 2 3 4 {key}", None), ("key data 1 2 3 4 -", KEY), ("key data 1 2 3 4", KEY)]
        for command, stdin in runs:
            for mode in ("", "--json ", "--log-level=3 "):
                for trace_json in (True, False):
                    with case(command=command, mode=mode, trace_json=trace_json):
                        r = self.tool.run(mode + command, stdin=stdin, traced=bool(self.built.trace),
                                          trace_json=trace_json)
                        assert r.rc == 0, r.err
                        self.assert_absent("standard output", r.out)
                        self.assert_absent("standard error", r.err)
                        if self.built.trace:
                            assert b"EPON_CMD_KEY_DATA" in r.trace
                            self.assert_absent("the trace", r.trace)
        self.assert_absent("the state file", read(self.tool.state, "rb"))

    def test_the_key_reaches_the_driver(self):
        # The simulated driver takes the material and records the key index given.
        assert self.tool.run("--json key data 7 2 0 0", stdin=KEY).rc == 0
        assert self.tool.run("--json key inuse 2").doc() == {"selector": 2, "key_inuse": 7}

    def test_a_refused_or_failed_key_is_not_shown_either(self):
        for env in ({"TARVISH_SIM_REFUSE": "18:3"}, {"TARVISH_SIM_FAIL": "18:5"}):
            with case(env=env):
                for mode in ("", "--json "):
                    r = self.tool.run(mode + "key data 1 2 3 4 {key}", env=env)
                    assert r.rc in (1, 3)
                    self.assert_absent("standard output", r.out)
                    self.assert_absent("standard error", r.err)


# --- Diagnostics, log level and help ----------------------------------------------

TREE = ["status", "pers", "pers show", "pers get", "pers set", "pers load", "config", "config get", "config set",
        *[f"config {v} {s}" for v in ("get", "set") for s in
          ("debug", "report", "link-num", "fec", "protect-switch", "holdover", "los-check-time", "l2-pon-state")],
        "link", "link llid", "link mpcp", "reg", "reg read", "reg write", "stats", "stats pon", "stats link",
        "stats lif", "stats dump", "stats gather", "ctc", "ctc alarm-state", "ctc alarm-state get",
        "ctc alarm-state set", "ctc alarm-threshold", "ctc alarm-threshold get", "ctc alarm-threshold set",
        "ctc period", "ctc period get", "ctc period set", "ctc stats", "ctc clear", "queue", "queue get",
        "queue set", "burst", "burst get", "burst set", "shaper", "shaper add", "shaper show", "shaper del",
        "tx", "tx power", "tx laser", "tx silence", "key", "key inuse", "key mode", "key data", "pid", "hexdump"]


class TestDiagnostics(ToolCase):
    def test_hexdump_is_the_librarys_and_needs_no_device(self):
        absent = {"TARVISH_SIM_ABSENT": "1"}
        for data in (b"", bytes(range(16)), bytes(range(17)), HEXDUMP_BYTES, bytes([0x0A, 0xFF]) * 1000):
            with case(size=len(data)):
                path = self.tool.file("dump", data)
                human = self.tool.run(["hexdump", path], env=absent)
                assert (human.rc, human.out, human.err) == (0, udump(data), "")
                js = self.tool.run(["--json", "hexdump", path], env=absent)
                assert js.doc() == {"file": path, "size": len(data), "dump": udump(data)}
                stdin = self.tool.run(["hexdump", "-"], env=absent, stdin=data)
                assert stdin.out == udump(data)
        # A file name is bytes, not necessarily UTF-8; the document stays valid JSON.
        odd = os.path.join(os.fsencode(self.dir), b"dump-\xff")
        with open(odd, "wb") as f:
            f.write(HEXDUMP_BYTES)
        js = self.tool.run([b"--json", b"hexdump", odd], env=absent)
        assert js.rc == 0
        assert js.doc()["dump"] == udump(HEXDUMP_BYTES)
        # Each broken sequence one U+FFFD, as Python decodes it; escapes where JSON needs them.
        for name in (b"dump-\xff", b"q\"b\\c\td\x01\x1f\x7f", b"\xe2\x82", b"\xe2\x82A", b"\xed\xa0\x80",
                     b"\xc0\xaf", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80", b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"):
            with case(name=name):
                path = os.path.join(os.fsencode(self.dir), name)
                with open(path, "wb") as f:
                    f.write(HEXDUMP_BYTES)
                js = self.tool.run([b"--json", b"hexdump", path], env=absent)
                assert js.doc()["file"] == path.decode("utf-8", errors="replace")
        limit = self.tool.file("limit", bytes(65535))
        assert self.tool.run(["hexdump", limit], env=absent).out == udump(bytes(65535))

    def test_log_level_one_tells_each_call(self):
        plain = self.tool.run("link llid 0")
        told = self.tool.run("--log-level=1 link llid 0")
        assert told.out == plain.out
        assert (told.err_lines() == ["tarvishctl: log level 1", "tarvishctl: EponStatckCtlInit -> 0",
                "tarvishctl: eponStack_CtlGetLLID -> 0"])
        assert self.tool.run("--log-level=0 link llid 0").err == ""
        failed = self.tool.run("--log-level=3 --json link llid 0", env={"TARVISH_SIM_FAIL": "5:5"})
        assert "tarvishctl: eponStack_CtlGetLLID -> -1 (Input/output error)" in failed.err_lines()
        assert failed.doc()["error"] == "failed"

    def test_every_level_has_help(self):
        top = self.tool.run("--help", env={"TARVISH_SIM_ABSENT": "1"})
        assert top.rc == 0
        for word in {path.split()[0] for path in TREE}:
            assert re.search(rf"\n  {word} ", top.out)
        for path in TREE:
            with case(path=path):
                r = self.tool.run(path + " --help", env={"TARVISH_SIM_ABSENT": "1"})
                assert (r.rc, r.err) == (0, "")
                assert f"Usage: tarvishctl {path} " in r.out


    def test_help_lists_the_pers_fields_and_the_settings(self):
        fields = list(self.tool.run("--json pers show").doc())
        assert len(fields) == 13
        for path in ("pers get", "pers set"):
            with case(path=path):
                out = self.tool.run(path + " --help", env={"TARVISH_SIM_ABSENT": "1"}).out
                assert ("Fields, numbered 0..12 in this order: " + ", ".join(fields) + "\n") in out
        settings = [p.split()[2] for p in TREE if p.startswith("config get ")]
        for path in ("config", "config get", "config set"):
            with case(path=path):
                out = self.tool.run(path + " --help", env={"TARVISH_SIM_ABSENT": "1"}).out
                assert ("Settings: " + ", ".join(settings) + "\n") in out

    def test_version_names_the_project_and_the_header(self):
        for args in ("--version", "--json --version", "status --version", "link llid 0 --version"):
            with case(args=args):
                r = self.tool.run(args, env={"TARVISH_SIM_ABSENT": "1"}, traced=bool(self.built.trace))
                assert (r.rc, r.err) == (0, "")
                assert r.out == f"tarvishctl {self.built.version}\nbuilt with tarvish.h {self.built.version}\n"
                if self.built.trace:
                    assert r.trace == b"", "the device was opened"

    def test_j_is_json_anywhere(self):
        for args in ("-j link llid 0", "link -j llid 0", "link llid 0 --json", "link llid --json -- 0"):
            with case(args=args):
                assert self.tool.run(args).out == self.tool.run("--json link llid 0").out
        assert self.tool.run("-j link llid 0").doc() == {"link": 0, "llid": 1}

