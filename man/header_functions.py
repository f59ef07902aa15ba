"""The header's functions as markdown, from doxygen's XML of tarvish.h: each
group (the header's @defgroup) a subsection, each function its prototype
and its documentation. Read by markdown_page.py for libtarvish(3)."""
import os
import re
import xml.etree.ElementTree as ET


def text(node):
    """A description element as markdown: code as code, references by name,
    lists as lists, the return value as its own paragraph."""
    if node is None:
        return ""
    out = [node.text or ""]
    for child in node:
        inner = text(child)
        if child.tag == "computeroutput":
            out.append(f"`{inner}`")
        elif child.tag in ("bold", "emphasis"):
            mark = "**" if child.tag == "bold" else "*"
            out.append(f"{mark}{inner}{mark}")
        elif child.tag == "para":
            out.append("\n\n" + inner.strip() + "\n\n")
        elif child.tag == "itemizedlist":
            out.append("\n\n" + "\n".join("- " + text(item).strip() for item in child) + "\n\n")
        elif child.tag == "simplesect" and child.get("kind") == "return":
            out.append("\n\nReturns " + inner.strip() + "\n\n")
        elif child.tag == "simplesect" and child.get("kind") == "note":
            out.append("\n\nNote: " + inner.strip() + "\n\n")
        elif child.tag == "parameterlist":
            for item in child.iter("parameteritem"):
                names = ", ".join(f"`{n.text}`" for n in item.iter("parametername"))
                out.append(f"\n\n{names}: " + text(item.find("parameterdescription")).strip() + "\n\n")
        elif child.tag == "linebreak":
            out.append("\n")
        else:  # ref, ulink and the like: their text
            out.append(inner)
        out.append(child.tail or "")
    return "".join(out)


def paragraphs(markdown):
    blocks = [re.sub(r"[ \t]*\n[ \t]*(?!- )", " ", b.strip()) for b in re.split(r"\n\s*\n", markdown)]
    return [b for b in blocks if b]


def functions(xml_dir):
    """[(group title, [(name, prototype, [paragraph, ...]), ...]), ...] in the header's order."""
    index = ET.parse(os.path.join(xml_dir, "index.xml")).getroot()
    groups = []
    for compound in index.iter("compound"):
        if compound.get("kind") != "group":
            continue
        root = ET.parse(os.path.join(xml_dir, compound.get("refid") + ".xml")).getroot()
        definition = root.find("compounddef")
        members = []
        for member in definition.iter("memberdef"):
            if member.get("kind") != "function":
                continue
            prototype = f"{member.findtext('definition')}{member.findtext('argsstring')}"
            body = text(member.find("briefdescription")) + "\n\n" + text(member.find("detaileddescription"))
            line = int(member.find("location").get("line"))
            members.append((line, member.findtext("name"), prototype, paragraphs(body)))
        if members:
            members.sort()
            groups.append((members[0][0], definition.findtext("title"), [m[1:] for m in members]))
    return [g[1:] for g in sorted(groups)]


def section(xml_dir):
    """The FUNCTIONS section's markdown lines."""
    lines = []
    for title, members in functions(xml_dir):
        lines += [f"## {title}", ""]
        for name, prototype, body in members:
            lines += [f"**{prototype.replace('*', chr(92) + '*')};**", ""]
            for paragraph in body:
                lines += [":   " + paragraph if paragraph is body[0] else "    " + paragraph, ""]
    return lines
