#!/usr/bin/env python3
"""Builds the tag dictionary rows from dictionary_tables.md.

Writes kernel/core/src/tag_rows.inc (one initialiser per row, in the order the
dictionary adds them) and kernel/core/include/kernel_core/tag_index.h (the tag
index of every name, per kernel). With --check it compares instead of writing
and exits 1 when a committed file is out of date.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TABLES = os.path.join(HERE, "dictionary_tables.md")
OUT_ROWS = os.path.join(ROOT, "kernel", "core", "src", "tag_rows.inc")
OUT_INDEX = os.path.join(ROOT, "kernel", "core", "include", "kernel_core", "tag_index.h")

BLOCK_ORDER = [0x02, 0x03, 0xFE, 0xFD, 0x07, 0xFC]
KERNEL_COLUMNS = {"2": 0x02, "3": 0x03, "0xFE": 0xFE, "0xFD": 0xFD, "7": 0x07, "0xFC": 0xFC}
NAMESPACES = {0x02: "mc", 0x03: "visa", 0xFE: "contact", 0xFD: "mir", 0x07: "upay", 0xFC: "gmt"}

# Rows added after a block's own rows: the UnionPay kernel reads the AFL (94)
# and the signed dynamic data (9F4B) from the card, which its block lacks.
EXTRA_ROWS = {
    0x07: [(10, "94", 9, 4, 248, "77", "", 0x100), (138, "9F4B", 9, 1, 32766, "77", "80", 0x100)],
}

# Source of the data objects that neither the tables nor the Mastercard and
# Visa blocks settle: card objects take 9 (K and RA), terminal, issuer and
# configuration objects 1 (K).
RESIDUAL_FLAGS = {
    0xFE: {9: "9F44 9F05 9F3B 9F43 5F54 8D 9F49 9F2D 9F2E 9F2F 5F53 5F55 5F56 5F50 9F14 5F30 97 9F23",
           1: "9B 9F3C 9F3D 98 9F3A DF7E DF43 DF6E DF72 DF3E"},
    0xFD: {9: "9F44 9F05 5F50", 1: "DF52 DF53 DF54 DF55 DF56 DF74 DF8161"},
    0x07: {9: "8D 9F49 9F14 5F30 9F23 9F25 9F0A"},
    0xFC: {9: "9F44 8D 9F49 9F14 5F30 9F23 C1 C5 C9 CB D8 DF10 DF12 DF13 DF14 DF15 DF16 DF18 DF19 DF1A DF1B DF1C "
              "DF1D DF20 BF20 BF21 BF22 BF23 BF24 BF25 BF26 BF27 BF28 BF29 BF2A BF2B BF2C BF2D BF2E BF2F"},
}

# Templates the Visa block names beyond the differing-tags table.
VISA_TEMPLATES = {"DF5B": ("BF5B", "")}

# Templates a row takes beyond the rule that gives it its flags: the contact
# kernel takes the signed dynamic data from a format 1 INTERNAL AUTHENTICATE
# answer (80) as well as from a format 2 one (77).
TEMPLATE_OVERRIDES = {(0xFE, "9F4B"): ("77", "80")}


class TableError(Exception):
    pass


def sections(text):
    out, name = {}, None
    for line in text.splitlines():
        if line.startswith("## "):
            name = line[3:].strip()
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return out


def table_rows(lines):
    rows = []
    for line in lines:
        if not line.startswith("|") or line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        rows.append(cells)
    return rows[1:]  # header dropped


def ranges(text):
    out = []
    for part in text.rstrip(".").split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        else:
            out.append(int(part))
    return out


def index_names(text):
    """'9 5F24, 13 5A' -> [(9, '5F24'), (13, '5A')]"""
    out = []
    for item in text.split(","):
        item = item.strip()
        if item:
            idx, name = item.split()
            out.append((int(idx), name))
    return out


CELL = re.compile(r"^(\d+): (\d+)-(\d+) (0x[0-9A-F]+) f(\d+)(?: in (\S+))?$")


def parse(text):
    sec = sections(text)
    slots = {}
    for cells in table_rows(sec["Table slots"]):
        base = int(cells[0])
        for off, name in enumerate(cells[1:]):
            if name and name != "-":
                slots[base + off] = name.split("/")
    blocks = {}
    for line in sec["Table slots"]:
        m = re.match(r"^- Kernel (\S+) \(.*\): (.*)$", line)
        if m:
            blocks[KERNEL_COLUMNS[m.group(1)]] = ranges(m.group(2))
    visa_flags = {}
    for flags, count, items in table_rows(sec["Visa flags"]):
        pairs = index_names(items)
        if len(pairs) != int(count):
            raise TableError("Visa flags %s: %d rows listed, %s stated" % (flags, len(pairs), count))
        for p in pairs:
            visa_flags[p] = int(flags)
    other_flags = {}
    for kernel, flags, items in table_rows(sec["Other flags"]):
        k = KERNEL_COLUMNS[kernel]
        m = re.match(r"^(\d+)(?: \((no template|with templates (\S+) and (\S+))\))?$", flags)
        if not m:
            raise TableError("flags cell %r" % flags)
        templates = (m.group(3), m.group(4)) if m.group(3) else ("", "")
        for p in index_names(items):
            other_flags[(k, p)] = (int(m.group(1)), templates)
    mc_templates = {}
    for tmpl, items in table_rows(sec["Mastercard templates"]):
        parts = tmpl.split(" or ")
        t = (parts[0], parts[1] if len(parts) > 1 else "")
        for p in index_names(items):
            mc_templates[p] = t
    differing = {}
    for cells in table_rows(sec["Differing tags"]):
        tag = cells[0]
        for col, cell in zip(["2", "3", "0xFE", "0xFD", "7", "0xFC"], cells[1:]):
            if not cell:
                continue
            entries = []
            for one in cell.split("; "):
                m = CELL.match(one)
                if not m:
                    raise TableError("cell %r of %s" % (one, tag))
                tm = (m.group(6) or "").split("/")
                entries.append({"index": int(m.group(1)), "min": int(m.group(2)), "max": int(m.group(3)),
                                "format": int(m.group(4), 16), "flags": int(m.group(5)),
                                "templates": (tm[0], tm[1] if len(tm) > 1 else "")})
            differing[(KERNEL_COLUMNS[col], tag)] = entries
    uniform = {}
    for lens, fmt, names in table_rows(sec["Uniform tags"]):
        lo, hi = lens.split("-")
        for name in names.split(","):
            name = name.strip()
            if name in uniform:
                raise TableError("%s twice in the uniform table" % name)
            uniform[name] = (int(lo), int(hi), int(fmt, 16))
    return slots, blocks, visa_flags, other_flags, mc_templates, differing, uniform


def names_at(kernel, index, slots):
    names = slots[index]
    if len(names) == 1:
        return names
    if index == 48:
        return {0x02: ["9F5B"], 0x07: ["DF61"]}[kernel]
    if index == 60:
        return {0x02: ["DF8101"], 0xFC: ["DF8101", "DF8102"]}[kernel]
    raise TableError("slot %d shared without a rule" % index)


def build(text):
    slots, blocks, visa_flags, other_flags, mc_templates, differing, uniform = parse(text)
    block2_names = {}
    for idx in blocks[0x02]:
        for n in names_at(0x02, idx, slots):
            block2_names[n] = idx
    visa_by_name = {name: f for (idx, name), f in visa_flags.items()}
    residual = {k: {n: f for f, names in v.items() for n in names.split()} for k, v in RESIDUAL_FLAGS.items()}
    rules = {"table": 0, "exception": 0, "mastercard": 0, "visa": 0, "residual": 0}
    rows = []
    for kernel in BLOCK_ORDER:
        for idx in blocks[kernel]:
            names = names_at(kernel, idx, slots)
            if kernel == 0xFC and idx == 343:
                names = ["CD", "CD"]
            seen = {}
            for name in names:
                cells = differing.get((kernel, name))
                cell = None
                if cells is not None:
                    i = seen.get(name, 0)
                    seen[name] = i + 1
                    cell = cells[i]
                    if cell["index"] != idx:
                        raise TableError("%s of kernel %X: index %d, listed at %d" % (name, kernel, cell["index"], idx))
                    lo, hi, fmt = cell["min"], cell["max"], cell["format"]
                elif name in uniform:
                    lo, hi, fmt = uniform[name]
                else:
                    raise TableError("no lengths for %s of kernel %X" % (name, kernel))
                if kernel == 0x03:
                    if (idx, name) not in visa_flags:
                        raise TableError("no Visa flags for %d %s" % (idx, name))
                    flags = visa_flags[(idx, name)]
                    templates = cell["templates"] if cell else VISA_TEMPLATES.get(name, ("", ""))
                    if cell and cell["flags"] != flags:
                        raise TableError("Visa flags disagree for %s" % name)
                    rules["table"] += 1
                elif cell is not None:
                    flags, templates = cell["flags"], cell["templates"]
                    rules["table"] += 1
                elif (kernel, (idx, name)) in other_flags:
                    flags, templates = other_flags[(kernel, (idx, name))]
                    rules["exception"] += 1
                elif kernel == 0x02:
                    templates = mc_templates.get((idx, name), ("", ""))
                    flags = 9 if templates[0] else 1
                    rules["table"] += 1
                elif name in block2_names:
                    templates = mc_templates.get((block2_names[name], name), ("", ""))
                    flags = 9 if templates[0] else 1
                    rules["mastercard"] += 1
                elif name in visa_by_name:
                    flags = 9 if visa_by_name[name] & 1 else 1
                    templates = ("", "")
                    rules["visa"] += 1
                elif name in residual.get(kernel, {}):
                    flags = residual[kernel][name]
                    templates = ("", "")
                    rules["residual"] += 1
                else:
                    raise TableError("flags of %s in kernel %X are not settled" % (name, kernel))
                if kernel == 0x02 and cell is None and (idx, name) in mc_templates:
                    templates = mc_templates[(idx, name)]
                templates = TEMPLATE_OVERRIDES.get((kernel, name), templates)
                rows.append((kernel, idx, name, flags, lo, hi, templates[0], templates[1], fmt))
        for extra in EXTRA_ROWS.get(kernel, []):
            idx, name = extra[0], extra[1]
            if name not in slots.get(idx, []):
                raise TableError("extra row %s does not match slot %d" % (name, idx))
            rows.append((kernel,) + extra)
    return rows, rules


def c_bytes(hexname):
    if not hexname:
        return '""'
    return '"' + "".join("\\x%s" % hexname[i:i + 2] for i in range(0, len(hexname), 2)) + '"'


def render_rows(rows):
    out = ["// Generated by tools/tagdict_gen/tagdict_gen.py from dictionary_tables.md. Do not edit.",
           "// kernel, index, name, flags, minLen, maxLen, template1, template2, format"]
    for k, idx, name, flags, lo, hi, t1, t2, fmt in rows:
        out.append("{0x%02X, %d, %s, %d, %d, %d, %s, %s, 0x%03X}," % (k, idx, c_bytes(name), flags, lo, hi,
                                                                   c_bytes(t1), c_bytes(t2), fmt))
    return "\n".join(out) + "\n"


def render_index(rows):
    out = ["// Generated by tools/tagdict_gen/tagdict_gen.py from dictionary_tables.md. Do not edit.",
           "// Tag index of every data object of each kernel's dictionary block, so kernel code",
           "// never writes index numbers by hand: TagBase slot tag_index::mc::T_9F02.",
           "#pragma once", "", "namespace tag_index {"]
    table = {}
    for kernel in BLOCK_ORDER:
        out.append("namespace %s {" % NAMESPACES[kernel])
        done = set()
        for k, idx, name, *_ in rows:
            if k != kernel or name in done:
                continue
            done.add(name)
            table[idx] = name
            out.append("constexpr int T_%s = %d;" % (name, idx))
        out.append("}  // namespace %s" % NAMESPACES[kernel])
    out.append("namespace global {")
    out.append("// The name each table slot keeps (the last row added for the index).")
    last = {}
    for k, idx, name, *_ in rows:
        last[idx] = name
    for idx in sorted(last):
        out.append("constexpr int T_%s_AT_%d = %d;" % (last[idx], idx, idx))
    out.append("}  // namespace global")
    out.append("}  // namespace tag_index")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true", help="compare with the committed files instead of writing")
    ap.add_argument("--stats", action="store_true", help="print how each row's flags were settled")
    args = ap.parse_args()
    with open(TABLES, encoding="utf-8") as f:
        rows, rules = build(f.read())
    outputs = {OUT_ROWS: render_rows(rows), OUT_INDEX: render_index(rows)}
    if args.stats:
        print("%d rows; flags settled by: %s" % (len(rows), rules))
    stale = []
    for path, text in outputs.items():
        if args.check:
            try:
                with open(path, encoding="utf-8") as f:
                    if f.read() != text:
                        stale.append(path)
            except FileNotFoundError:
                stale.append(path)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    if stale:
        print("out of date, re-run tools/tagdict_gen/tagdict_gen.py: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
