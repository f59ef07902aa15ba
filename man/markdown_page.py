#!/usr/bin/env python3
"""A manual page from sections of a markdown document, through pandoc.

  markdown_page.py --pandoc P --source DOC --title T --section N --name TEXT
                   [--synopsis-from HEADING:PREFIX] [--synopsis TEXT]
                   --take 'HEADING=MAN SECTION'... [--functions XMLDIR [--aliases DIR]]
                   [--see-also TEXT] --version V --output FILE

Each --take copies the document's section HEADING (a heading of any level,
with its subsections) under the page's section MAN SECTION; its own
subsections move up to match. Links to other documents keep their text only.
Tables become lists of tagged paragraphs, which fit any width a terminal
has. --functions adds a FUNCTIONS section: every function of doxygen's XML
of the header, with its documentation; --aliases writes, for each, a page
of its name that sources this one.
"""
import argparse
import os
import re
import subprocess
import sys

import header_functions


def sections(text):
    """{heading: (level, body lines)} and the lines before the first heading."""
    found, lead, current = {}, [], None
    fence = False
    for line in text.splitlines():
        if line.startswith("```"):
            fence = not fence
        m = None if fence else re.match(r"^(#+) (.*?)\s*(\{#.*\})?$", line)
        if m:
            current = m.group(2)
            found[current] = (len(m.group(1)), [])
            continue
        (found[current][1] if current else lead).append(line)
    return found, lead


def body(found, heading):
    """The section's lines with its subsections, headings relative to it."""
    order = list(found)
    level, _ = found[heading]
    out = []
    for h in order[order.index(heading):]:
        lvl, lines = found[h]
        if h != heading:
            if lvl <= level:
                break
            out.append("#" * (lvl - level + 1) + " " + h)
        out.extend(lines)
    return out


def plain_links(line):
    return re.sub(r"\[([^\]]+)\]\((?!https?:)[^)]*\)", r"\1", line)


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables_as_lists(lines):
    """Each pipe table as a definition list: a row's first cell the term, the
    others its definition, each after its column's heading where there are
    more than two columns."""
    out, i = [], 0
    while i < len(lines):
        if not (lines[i].startswith("|") and i + 1 < len(lines) and re.match(r"^\|[-:| ]+\|$", lines[i + 1])):
            out.append(lines[i])
            i += 1
            continue
        head = cells(lines[i])
        i += 2
        while i < len(lines) and lines[i].startswith("|"):
            row = cells(lines[i])
            i += 1
            rest = row[1:] if len(head) == 2 else [f"{h}: {c}" for h, c in zip(head[1:], row[1:])]
            out += [row[0], "", ":   " + rest[0]]
            for more in rest[1:]:
                out += ["", "    " + more]
            out.append("")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pandoc", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--title", required=True)
    ap.add_argument("--section", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--synopsis-from", default="")
    ap.add_argument("--synopsis", default="")
    ap.add_argument("--take", action="append", default=[])
    ap.add_argument("--functions", default="")
    ap.add_argument("--aliases", default="")
    ap.add_argument("--see-also", default="")
    ap.add_argument("--version", required=True)
    ap.add_argument("--date", required=True)
    ap.add_argument("--output", required=True)
    args = ap.parse_args()

    with open(args.source) as f:
        found, lead = sections(f.read())
    page = ["# NAME", "", f"{args.title} - {args.name}", ""]
    if args.synopsis_from:
        # The document's usage lines for this program, from the code block they lie in.
        heading, prefix = args.synopsis_from.split(":", 1)
        lines = lead if heading == "" else found[heading][1]
        usage = [l.strip() for l in lines if l.startswith("    ") and l.strip().startswith(prefix)]
        if not usage:
            sys.exit(f"{args.source}: no usage line starting with '{prefix}'")
        page += ["# SYNOPSIS", ""] + ["    " + u for u in usage] + [""]
    elif args.synopsis:
        page += ["# SYNOPSIS", "", args.synopsis, ""]
    for take in args.take:
        heading, _, title = take.partition("=")
        if heading not in found:
            sys.exit(f"{args.source}: no section '{heading}'")
        page += [f"# {title}", ""] + [plain_links(l) for l in body(found, heading)] + [""]
    if args.functions:
        page += ["# FUNCTIONS", ""] + header_functions.section(args.functions)
    if args.aliases:
        os.makedirs(args.aliases, exist_ok=True)
        for _, members in header_functions.functions(args.functions):
            for name, _, _ in members:
                with open(os.path.join(args.aliases, f"{name}.{args.section}"), "w") as f:
                    f.write(f".so man{args.section}/{args.title}.{args.section}\n")
    page = tables_as_lists(page)
    if args.see_also:
        page += ["# SEE ALSO", "", args.see_also, ""]
    result = subprocess.run([args.pandoc, "--standalone", "--from=markdown-smart", "--to=man",
                             f"--metadata=title:{args.title.upper()}", f"--metadata=section:{args.section}",
                             f"--metadata=footer:tarvish {args.version}", f"--metadata=date:{args.date}"],
                            input="\n".join(page), text=True, capture_output=True)
    if result.returncode:
        sys.exit(result.stderr)
    with open(args.output, "w") as f:
        f.write(portable(result.stdout))


def portable(roff):
    """pandoc's roff as every formatter reads it: its verbatim font V (which
    it defines for groff alone) as bold, as on a terminal, code blocks in the
    roman font, and no paragraph macro straight after a heading. No word is
    hyphenated: names and prototypes are copied from the page."""
    roff = roff.replace("\\f[V]", "\\f[B]").replace("\\f[C]", "\\f[R]")
    out, prev = [], ""
    for line in roff.splitlines():
        if not (line == ".PP" and prev.startswith((".SH", ".SS"))):
            out.append(line)
        if line.startswith(".TH "):
            out.append(".nh")
        prev = line
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    main()
