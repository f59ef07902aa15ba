#!/usr/bin/env python3
"""Run `scripts/bench --json --quick` on a built benchmark and check the
document's shape and arithmetic. Never its times: those are figures."""
import json
import math
import subprocess
import sys

ROW_NUMBERS = ("library_ns", "hand_ns", "ratio", "syscall_share")
ROW_OPTIONAL = ("sim_ns", "sim_state_ns")


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def problems(doc):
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
        if not isinstance(op, dict):
            continue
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
        if all(number(op.get(k)) for k in ROW_NUMBERS) and number(syscall) and syscall > 0:
            library, hand = op["library_ns"], op["hand_ns"]
            if library <= 0 or hand <= 0:
                yield f"{name}: a time that is not positive"
                continue
            if not math.isclose(op["ratio"], library / hand, rel_tol=0.01, abs_tol=0.002):
                yield f"{name}: ratio {op['ratio']} is not library / hand"
            if not math.isclose(op["syscall_share"], (library - hand) / syscall, abs_tol=0.001):
                yield f"{name}: syscall_share {op['syscall_share']} is not (library - hand) / syscall"
    sizes = doc.get("sizes")
    if not isinstance(sizes, dict) or set(sizes) != {"libtarvish.so", "tarvishctl"}:
        yield f"sizes is {sizes!r}"
    else:
        for key, size in sizes.items():
            if not (size is None or (isinstance(size, int) and not isinstance(size, bool) and size > 0)):
                yield f"sizes: {key} is {size!r}"


def main():
    script, binary = sys.argv[1:3]
    done = subprocess.run([sys.executable, script, "--json", "--quick", "--binary", binary],
                          stdout=subprocess.PIPE, text=True, timeout=100)
    if done.returncode != 0:
        sys.exit(f"scripts/bench exited with {done.returncode}")
    try:
        doc = json.loads(done.stdout)
    except json.JSONDecodeError as e:
        sys.exit(f"not one JSON document: {e}\n{done.stdout}")
    found = list(problems(doc))
    for p in found:
        print(p)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
