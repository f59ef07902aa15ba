#!/usr/bin/env python3
"""Run `scripts/bench --json --quick` on a built tree and check the
document's shape and arithmetic. Never its times: those are figures."""
import json
import math
import subprocess
import sys

ROW_NUMBERS = ("library_ns", "hand_ns", "ratio", "syscall_share")
ROW_OPTIONAL = ("static_library_ns", "static_hand_ns", "static_ratio", "sim_ns", "sim_state_ns")
STARTUP = {"native": ("preload", "wrapper"), "mips": ("preload",)}


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def count(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def row_problems(op, syscall):
    name = op.get("name")
    if not isinstance(name, str) or not name:
        yield f"a name is {name!r}"
    for key in ROW_NUMBERS:
        if not number(op.get(key)):
            yield f"{name}: {key} is {op.get(key)!r}"
    for key in ROW_OPTIONAL:
        if key not in op or not (op[key] is None or number(op[key])):
            yield f"{name}: {key} is missing or not a number or null"
    if not isinstance(op.get("buffer"), bool):
        yield f"{name}: buffer is not true or false"
    exchanges, changes = op.get("exchanges"), op.get("changes")
    if not count(exchanges) or exchanges < 1 or not count(changes) or changes > exchanges:
        yield f"{name}: exchanges {exchanges!r} and changes {changes!r} are not counts, changes at most exchanges"
    if all(number(op.get(k)) for k in ROW_NUMBERS) and number(syscall) and syscall > 0:
        library, hand = op["library_ns"], op["hand_ns"]
        if library <= 0 or hand <= 0:
            yield f"{name}: a time that is not positive"
            return
        if not math.isclose(op["ratio"], library / hand, rel_tol=0.01, abs_tol=0.002):
            yield f"{name}: ratio {op['ratio']} is not library / hand"
        # The figures are rounded: a share of many system calls keeps its relative precision only.
        if not math.isclose(op["syscall_share"], (library - hand) / syscall, rel_tol=0.01, abs_tol=0.001):
            yield f"{name}: syscall_share {op['syscall_share']} is not (library - hand) / syscall"
    statics = [op.get(k) for k in ("static_library_ns", "static_hand_ns", "static_ratio")]
    if any(v is None for v in statics) and not all(v is None for v in statics):
        yield f"{name}: static figures only in part"
    elif all(number(v) for v in statics) and statics[1] > 0 and \
            not math.isclose(statics[2], statics[0] / statics[1], rel_tol=0.01, abs_tol=0.002):
        yield f"{name}: static_ratio is not static_library_ns / static_hand_ns"
    for key in ("sim_ns", "sim_state_ns"):
        if number(op.get(key)) and op[key] <= 0:
            yield f"{name}: {key} is not positive"


def startup_problems(startup):
    if not isinstance(startup, dict) or set(startup) != set(STARTUP):
        yield f"startup is {startup!r}"
        return
    for target, kinds in STARTUP.items():
        figures = startup[target]
        if not isinstance(figures, dict) or set(figures) != set(kinds):
            yield f"startup.{target} is {figures!r}"
            continue
        for how, f in figures.items():
            if f is None:
                continue
            where = f"startup.{target}.{how}"
            if not isinstance(f, dict) or set(f) != {"true_ms", "tarvishctl_ms", "ratio", "runs"}:
                yield f"{where} is {f!r}"
            elif not all(number(f[k]) and f[k] > 0 for k in ("true_ms", "tarvishctl_ms", "ratio")) or \
                    not count(f["runs"]) or f["runs"] < 1:
                yield f"{where}: a figure that is not positive"
            elif not math.isclose(f["ratio"], f["tarvishctl_ms"] / f["true_ms"], rel_tol=0.01, abs_tol=0.01):
                yield f"{where}: ratio is not tarvishctl_ms / true_ms"


def problems(doc, simulated, traced=False):
    if not isinstance(doc, dict):
        yield "the document is not an object"
        return
    syscall = doc.get("syscall_ns")
    if not number(syscall) or syscall <= 0:
        yield f"syscall_ns is {syscall!r}"
    ops = doc.get("operations")
    if not isinstance(ops, list) or not ops:
        yield "operations is not a non-empty list"
        ops = []
    names = [op.get("name") for op in ops if isinstance(op, dict)]
    if len(names) != len(ops) or len(set(names)) != len(names):
        yield "operations are not objects with distinct names"
    for op in ops:
        if isinstance(op, dict):
            yield from row_problems(op, syscall)

    state = doc.get("sim_state")
    if simulated:
        # The tree holds the simulator: every figure of it is there.
        for op in ops:
            if isinstance(op, dict) and (op.get("sim_ns") is None or op.get("sim_state_ns") is None):
                yield f"{op.get('name')}: no simulator figures"
        keys = ("get_after_change_ns", "file_bytes", "defaults_get_after_change_ns", "defaults_file_bytes")
        if not isinstance(state, dict) or set(state) != set(keys) or \
                not all(number(state[k]) and state[k] > 0 for k in keys[::2]) or \
                not all(count(state[k]) and state[k] > 0 for k in keys[1::2]):
            yield f"sim_state is {state!r}"
    elif state is not None:
        yield f"sim_state is {state!r} without a simulator"

    yield from startup_problems(doc.get("startup"))

    sizes = doc.get("sizes")
    if not isinstance(sizes, dict) or set(sizes) != {"libtarvish.so", "tarvishctl", "libtarvish-trace.so"}:
        yield f"sizes is {sizes!r}"
    else:
        for key, size in sizes.items():
            if not (size is None or (count(size) and size > 0)):
                yield f"sizes: {key} is {size!r}"

    # The C++ layer's figures, where its benchmark is built (the test's tree has it).
    cpp = doc.get("cpp")
    keys = {"name", "c_ns", "error_code_ns", "error_code_ratio", "throwing_ns", "throwing_ratio"}
    means = ("error_code_mean", "throwing_mean")
    if not isinstance(cpp, dict) or set(cpp) != {"calls", *means} or \
            not isinstance(cpp["calls"], list) or not cpp["calls"]:
        yield f"cpp is {cpp!r}"
    else:
        for call in cpp["calls"]:
            if not isinstance(call, dict) or set(call) != keys or \
                    not all(number(call[k]) and call[k] > 0 for k in keys - {"name"}):
                yield f"cpp: a call is {call!r}"
            elif not all(math.isclose(call[f"{form}_ratio"], call[f"{form}_ns"] / call["c_ns"], rel_tol=0.01,
                                      abs_tol=0.002) for form in ("error_code", "throwing")):
                yield f"cpp: {call['name']}: a ratio is not the form's time over the C call's"
        if not all(number(cpp[k]) and cpp[k] > 0 for k in means):
            yield f"cpp: means {[cpp[k] for k in means]!r}"

    # The trace's figures, where its benchmark is built; strace's where it ran.
    trace = doc.get("trace")
    if traced:
        added = {"dormant_ns", "text_ns", "json_ns", "record_ns"}
        if not isinstance(trace, dict) or not isinstance(trace.get("strace"), bool) or \
                not isinstance(trace.get("operations"), list) or not trace["operations"]:
            yield f"trace is {trace!r}"
        else:
            keys = {"name", "exchanges", "buffer", "simulator_ns"} | added
            if trace["strace"]:
                keys |= {"strace_ns", "strace_ratio"}
            for op in trace["operations"]:
                if not isinstance(op, dict) or set(op) != keys or not count(op["exchanges"]) or \
                        not isinstance(op["buffer"], bool) or \
                        not all(number(op[k]) for k in keys - {"name", "exchanges", "buffer"}):
                    yield f"trace: an operation is {op!r}"


def main():
    script, build = sys.argv[1:3]
    simulated = "simulated" in sys.argv[3:]
    traced = "traced" in sys.argv[3:]
    done = subprocess.run([sys.executable, script, "--json", "--quick", "--build", build],
                          stdout=subprocess.PIPE, text=True, timeout=100)
    if done.returncode != 0:
        sys.exit(f"scripts/bench exited with {done.returncode}")
    try:
        doc = json.loads(done.stdout)
    except json.JSONDecodeError as e:
        sys.exit(f"not one JSON document: {e}\n{done.stdout}")
    found = list(problems(doc, simulated, traced))
    for p in found:
        print(p)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
