#!/usr/bin/env python3
"""tarvishctl(1) from the tool's own --help and --version, through help2man;
each family's --help follows under COMMANDS.

  tarvishctl_page.py --help2man H --tool T [--emulator E] --date D --output FILE
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile


def roff_lines(text):
    """Text as roff takes it verbatim: backslashes and leading control characters escaped."""
    out = []
    for line in text.rstrip("\n").splitlines():
        line = line.replace("\\", "\\e")
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--help2man", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--date", required=True)
    ap.add_argument("--output", required=True)
    args = ap.parse_args()
    run = shlex.split(args.emulator) + [args.tool]

    def helped(*words):
        return subprocess.run(run + list(words) + ["--help"], capture_output=True, text=True, check=True).stdout

    top = helped()
    # The commands, as the top level's help lists them.
    lines = top.splitlines()
    start = next(i for i, l in enumerate(lines) if l in ("Commands:", "Subcommands:")) + 1
    families = []
    for line in lines[start:]:
        if not line.startswith("  "):
            break
        families.append(line.split()[0])
    include = ["[NAME]", f"tarvishctl \\- {lines[0].rstrip('.')}", "[COMMANDS]"]
    for family in families:
        include += [f'.SS "tarvishctl {family}"', ".nf"] + roff_lines(helped(family)) + [".fi"]
    include += ["[SEE ALSO]", ".BR tarvish\\-sim (1),", ".BR tarvish\\-trace (1),", ".BR libtarvish (3)"]

    with tempfile.TemporaryDirectory() as tmp:
        # help2man runs one program by name: the tool, under the emulator when there is one.
        program = os.path.join(tmp, "tarvishctl")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(w) for w in run) + ' "$@"\n')
        os.chmod(program, 0o755)
        included = os.path.join(tmp, "commands.h2m")
        with open(included, "w") as f:
            f.write("\n".join(include) + "\n")
        result = subprocess.run([args.help2man, "--no-info", "--section=1", f"--include={included}", program],
                                capture_output=True, text=True)
    if result.returncode:
        sys.exit(result.stderr)
    # The page's date as the build gives it (YYYY-MM-DD), not help2man's month.
    page = re.sub(r'^(\.TH \S+ "1" )"[^"]*"', lambda m: f'{m.group(1)}"{args.date}"', result.stdout,
                  count=1, flags=re.M)
    with open(args.output, "w") as f:
        f.write(page)


if __name__ == "__main__":
    main()
