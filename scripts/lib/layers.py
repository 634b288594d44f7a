#!/usr/bin/env python3
"""The layering check: every #include "..." of the tree against the rooms
table of docs/architecture.md.

Each row of the table names a room, the files it holds (patterns relative to
the tree: `dir/*` the files directly in dir, `dir/**` everything below it, or
one file) and the rooms it may include. A file belongs to the room of its
longest matching pattern. An include is resolved as the compiler would find
it in the source tree (beside the including file, then under the include
spellings' roots); one that resolves to no file of the tree (a system or a
generated header) is not ours to judge.

Usage: layers.py [--root DIR] [--table FILE]
Exit status 0 when every include keeps to the table, 1 otherwise (one line
per crossing: file:line, the include, and the rule), 2 on a table that
cannot be read.
"""

import argparse
import fnmatch
import os
import re
import sys

SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
# Where a spelling such as "platform/x.h" or "holdproto/protocol.h" is found
# in the source tree; the build's include roots are made of these folders.
SPELLING_ROOTS = ("src", "holdproto/include", "tests", ".")
SKIPPED_DIRS = {".git", "build", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class TableError(Exception):
    pass


def cells(line):
    return [c.strip().strip("`").strip() for c in line.strip().strip("|").split("|")]


def read_table(path):
    """The rooms table: the first table under a heading "## Rooms"."""
    rooms = []  # (name, [patterns], set of rooms it may include)
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if re.match(r"^##\s+Rooms\b", l))
    except StopIteration:
        raise TableError(f"{path}: no section \"## Rooms\"")
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if line.lstrip().startswith("|"):
            rows.append(line)
        elif rows:
            break
    if len(rows) < 3:
        raise TableError(f"{path}: the Rooms section has no table")
    header = [c.lower() for c in cells(rows[0])]
    if header[:3] != ["room", "holds", "may include"]:
        raise TableError(f"{path}: the rooms table's columns are {header}, not room | holds | may include")
    for row in rows[2:]:
        c = cells(row)
        if len(c) < 3 or not c[0]:
            raise TableError(f"{path}: a row of the rooms table has no room: {row.strip()}")
        patterns = [p.strip().strip("`") for p in c[1].split(",") if p.strip()]
        allowed = {p.strip().strip("`") for p in c[2].split(",") if p.strip() and p.strip() != "-"}
        rooms.append((c[0], patterns, allowed))
    names = {r[0] for r in rooms}
    for name, _, allowed in rooms:
        unknown = allowed - names
        if unknown:
            raise TableError(f"{path}: room {name} may include unknown rooms {sorted(unknown)}")
    return rooms


def matches(pattern, rel):
    if pattern.endswith("/**"):
        return rel.startswith(pattern[:-2])
    if pattern.endswith("/*"):
        folder = pattern[:-2]
        return os.path.dirname(rel) == folder and fnmatch.fnmatchcase(os.path.basename(rel), "*")
    return fnmatch.fnmatchcase(rel, pattern)


def room_of(rooms, rel):
    best, best_len = None, -1
    for name, patterns, _ in rooms:
        for p in patterns:
            if matches(p, rel) and len(p) > best_len:
                best, best_len = name, len(p)
    return best


def resolve(root, including_rel, spelling):
    """The tree's file an include names, as a path relative to the root."""
    candidates = [os.path.join(os.path.dirname(including_rel), spelling)]
    candidates += [os.path.join(r, spelling) for r in SPELLING_ROOTS]
    for c in candidates:
        rel = os.path.normpath(c)
        if rel.startswith(".."):
            continue
        if os.path.isfile(os.path.join(root, rel)):
            return rel
    return None


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.relpath(os.path.join(folder, name), root)


def check(root, rooms):
    allowed = {name: may for name, _, may in rooms}
    crossings = []
    for rel in sources(root):
        own = room_of(rooms, rel)
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read().splitlines()
        except OSError as e:
            crossings.append(f"{rel}: cannot be read ({e.strerror})")
            continue
        for number, line in enumerate(text, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(root, rel, m.group(1))
            if target is None:
                continue
            theirs = room_of(rooms, target)
            if own is None:
                crossings.append(f"{rel}:{number}: includes \"{m.group(1)}\", but {rel} is in no room of the table")
            elif theirs is None:
                crossings.append(f"{rel}:{number}: includes \"{m.group(1)}\" ({target}), which is in no room of the table")
            elif theirs != own and theirs not in allowed[own]:
                may = ", ".join(sorted(allowed[own])) or "nothing else"
                crossings.append(f"{rel}:{number}: includes \"{m.group(1)}\" ({theirs}): room {own} may include only {own}, {may}")
    return crossings


def main(argv):
    parser = argparse.ArgumentParser(description="Checks every include against the rooms table.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--table", help="the map with the rooms table (default: ROOT/docs/architecture.md)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    table = args.table or os.path.join(root, "docs", "architecture.md")
    try:
        rooms = read_table(table)
    except (TableError, OSError) as e:
        print(f"layers: {e}", file=sys.stderr)
        return 2
    crossings = check(root, rooms)
    for c in crossings:
        print(c)
    if crossings:
        print(f"layers: {len(crossings)} include(s) against the rooms table ({os.path.relpath(table, root)})", file=sys.stderr)
        return 1
    print(f"layers: every include keeps to the rooms table ({len(rooms)} rooms)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
