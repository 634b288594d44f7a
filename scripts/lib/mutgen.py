#!/usr/bin/env python3
"""One-line faults made by rule, for scripts/mutate --generate.

Reads the C++ sources in scope (the lines a range of commits changed, or
named files and folders), makes every fault the rules give, draws a seeded
sample and writes it as lists in the format of tests/mutants/*.txt, grouped
by test selection. Prints the lists' paths on stdout and what it did on
stderr.
"""
import argparse
import collections
import fnmatch
import os
import random
import re
import subprocess
import sys

ROOTS = ("src/", "holdd/", "holdproto/", "tools/")
NEVER = ("tests/", "bench/", "fuzz/")
# The Windows backend is built and tested only by the Wine step, which this
# run does not drive: a fault there would pass every test it runs.
ELSEWHERE = ("win32/",)
# Files of the Windows build outside those folders (its main).
ELSEWHERE_NAMES = ("_win32.cpp", "_win32.h")
# The icons' drawing, run at build time: its numbers are the pictures'
# coordinates and colours, which tests show but do not compare.
PICTURES = ("src/platform/qt/images/make_images.cpp",)
EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904"


def in_scope(path):
    return (path.endswith((".cpp", ".h")) and path.startswith(ROOTS)
            and not any(("/" + n) in "/" + path for n in NEVER + ELSEWHERE)
            and not path.endswith(ELSEWHERE_NAMES)
            and path not in PICTURES)


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], check=True,
                          capture_output=True, text=True).stdout


def resolve_range(root, range_text):
    """A..B with A clamped to the history: past the first commit, A is the
    empty tree, so that the first commit's lines count too."""
    a, _, b = range_text.partition("..")
    b = b or "HEAD"
    ok = subprocess.run(["git", "-C", root, "rev-parse", "--verify", "-q", a + "^{commit}"],
                        capture_output=True, text=True).returncode == 0
    if ok:
        return a, b, range_text
    m = re.fullmatch(r"(.*?)~(\d+)", a)
    if not m:
        sys.exit("mutgen: no such commit: " + a)
    count = git(root, "rev-list", "--count", m.group(1) or "HEAD").strip()
    return EMPTY_TREE, b, "%s (clamped to the whole history, %s commits)" % (range_text, count)


def changed_lines(root, a, b):
    """file -> the set of lines (stripped) the range added or changed."""
    out = git(root, "diff", "-U0", "--no-color", "--no-renames", "--diff-filter=AM", a, b, "--", *ROOTS)
    lines = collections.defaultdict(set)
    path = None
    for line in out.splitlines():
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("+") and path and in_scope(path):
            lines[path].add(line[1:].strip())
    return lines


def named_files(root, names):
    files = []
    tracked = git(root, "ls-files", "--cached", "--others", "--exclude-standard").splitlines()
    for n in names:
        n = os.path.relpath(os.path.abspath(n), root) if os.path.isabs(n) else os.path.normpath(n)
        hits = [f for f in tracked if f == n or f.startswith(n.rstrip("/") + "/")]
        if not hits:
            sys.exit("mutgen: no file under " + n)
        files += [f for f in hits if in_scope(f)]
    return sorted(set(files))


def mask_lines(text):
    """Each line with comments blanked and string and character literals'
    contents replaced by \\x01 (same length), and whether the line is code
    one may touch (not preprocessor, not inside a raw string)."""
    out = []
    state = None  # None, "block", or ("raw", delimiter)
    pre = False
    for line in text.split("\n"):
        m = []
        i, n = 0, len(line)
        touchable = state is None and not pre
        while i < n:
            c = line[i]
            if state == "block":
                j = line.find("*/", i)
                if j < 0:
                    m.append(" " * (n - i)); i = n
                else:
                    m.append(" " * (j + 2 - i)); i = j + 2; state = None
            elif isinstance(state, tuple):
                end = ")" + state[1] + '"'
                j = line.find(end, i)
                touchable = False
                if j < 0:
                    m.append("\x01" * (n - i)); i = n
                else:
                    m.append("\x01" * (j - i) + end); i = j + len(end); state = None
            elif line.startswith("//", i):
                m.append(" " * (n - i)); i = n
            elif line.startswith("/*", i):
                state = "block"; m.append("  "); i += 2
            elif c == '"' and i > 0 and line[i - 1] == "R" and (i < 2 or not (line[i - 2].isalnum() or line[i - 2] == "_")):
                k = line.find("(", i)
                state = ("raw", line[i + 1:k] if k >= 0 else "")
                m.append('"'); i += 1
                if k >= 0:
                    m.append("\x01" * (k - i) + "("); i = k + 1
            elif c in "\"'":
                if c == "'" and i > 0 and line[i - 1].isalnum() and i + 1 < n and line[i + 1].isalnum():
                    m.append(c); i += 1; continue  # a digit separator
                j = i + 1
                while j < n and line[j] != c:
                    j += 2 if line[j] == "\\" else 1
                j = min(j, n - 1)
                m.append(c + "\x01" * (j - i - 1) + line[j]); i = j + 1
            else:
                m.append(c); i += 1
        masked = "".join(m)
        code = masked.strip()
        if code.startswith("#") or pre:
            pre = masked.rstrip().endswith("\\")
            touchable = False
        if not code:
            touchable = False
        out.append((masked, touchable))
    return out


def balanced(s, i):
    """The index of the parenthesis closing the one at s[i], or -1."""
    depth = 0
    for j in range(i, len(s)):
        if s[j] == "(":
            depth += 1
        elif s[j] == ")":
            depth -= 1
            if depth == 0:
                return j
    return -1


def top_level_split(s):
    """Arguments of a call's inside, as (start, end) spans, or None when
    brackets nest in a way a line cannot tell."""
    spans, depth, start = [], 0, 0
    for j, c in enumerate(s):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" or c == ">":
            return None  # a template or a comparison: the commas cannot be told apart
        elif c == "," and depth == 0:
            spans.append((start, j)); start = j + 1
    spans.append((start, len(s)))
    return spans


CONTROL = ("if", "else", "for", "while", "switch", "return", "throw", "do", "case", "default",
           "co_return", "goto", "static_assert", "using", "namespace", "template", "typedef",
           "delete", "new", "public", "private", "protected")
ASSIGN = re.compile(r"^(\+\+|--)?[*]?[A-Za-z_][\w.:\[\]]*(?:->[\w.\[\]]+)*(\+\+|--)?\s*"
                    r"(=|\+=|-=|\*=|/=|%=|\|=|&=|\^=|<<=|>>=)(?!=)")
CALL = re.compile(r"^[A-Za-z_][\w:.]*(?:->[\w.]+)*\s*\(")
INCDEC = re.compile(r"^(\+\+|--)[\w.\->\[\]]+;$|^[\w.\->\[\]]+(\+\+|--);$")
FUNC = re.compile(r"^(?:(?:static|inline|constexpr|virtual|explicit|\[\[nodiscard\]\])\s+)*"
                  r"(?P<type>(?:const\s+)?[A-Za-z_][\w:]*(?:<[^{};]*>)?\s*[*&]?)\s+"
                  r"(?P<name>[A-Za-z_][\w:]*)\s*\((?P<args>[^{};]*)\)\s*"
                  r"(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:final\s*)?\{$")


def is_statement(code):
    """A simple statement that is not a declaration: a call, an assignment,
    an increment, break or continue, whole on its line."""
    if not code.endswith(";") or code.count("(") != code.count(")") or code.count("{") != code.count("}"):
        return False
    if code in ("break;", "continue;"):
        return True
    word = re.match(r"[A-Za-z_]\w*", code)
    if word and word.group(0) in CONTROL:
        return False
    if word and word.group(0) in ("const", "auto", "static", "constexpr", "int", "bool", "char",
                                  "unsigned", "long", "short", "double", "float", "size_t", "void"):
        return False
    return bool(ASSIGN.match(code) or CALL.match(code) or INCDEC.match(code))


def faults_of_line(masked, line):
    """(rule, new line) for one line of code; positions come from the
    masked line, text from the real one."""
    out = []

    def put(rule, i, j, text):
        out.append((rule, line[:i] + text + line[j:]))

    code = masked.strip()
    # Comparisons. A lone < or > only with spaces round it: a template's
    # brackets are written without.
    for m in re.finditer(r"(?<![=!<>])(==|!=)(?!=)", masked):
        put("flip a comparison", m.start(), m.end(), "!=" if m.group(1) == "==" else "==")
    for m in re.finditer(r"(?<![<>=-])(<=|>=)(?![=>])", masked):
        put("flip a comparison", m.start(), m.end(), m.group(1)[0])
    for m in re.finditer(r"(?<= )([<>])(?= )", masked):
        put("flip a comparison", m.start(), m.end(), m.group(1) + "=")
    # Integer literals: one off, and the constants 0 and 1.
    for m in re.finditer(r"(?<![\w.'\x01])(-?)(\d+)([uUlLzZ]*)(?![\w.'\x01])", masked):
        minus, digits, suffix = m.group(1), m.group(2), m.group(3)
        if minus and m.start() > 0 and (masked[m.start() - 1].isalnum() or masked[m.start() - 1] in "_)]"):
            minus = ""  # a subtraction, not a negative literal
        start = m.start() + (len(m.group(1)) - len(minus))
        value = int(digits) * (-1 if minus else 1)
        news = {value + 1, value - 1} if value >= 0 else {value + 1}
        for v in sorted(news):
            if v >= 0 or minus:
                put("off by one", start, m.end(), ("%d" % v) + suffix)
        if value == -1:
            put("change a constant", start, m.end(), "1" + suffix)
        elif value not in (0, 1):
            put("change a constant", start, m.end(), "0" + suffix)
    for m in re.finditer(r"\b(true|false)\b", masked):
        put("change a constant", m.start(), m.end(), "false" if m.group(1) == "true" else "true")
    # Conditions of an if, whole on the line.
    for m in re.finditer(r"\bif\s*\(", masked):
        if re.match(r"\s*constexpr", masked[m.end() - 1:]):
            continue
        open_at = m.end() - 1
        close = balanced(masked, open_at)
        if close < 0:
            continue
        cond = masked[open_at + 1:close]
        if ";" in cond or re.search(r"(?<![=!<>])=(?!=)", cond):
            continue  # an init-statement or a declaration in the condition
        put("drop a branch", open_at + 1, close, "false")
        put("negate a condition", open_at + 1, close, "!(" + line[open_at + 1:close] + ")")
    # Flags in an OR: each operand dropped once.
    for m in re.finditer(r"[A-Za-z_][\w:]*(?:\s*\|\s*[A-Za-z_][\w:]*)+", masked):
        parts = [(p.start() + m.start(), p.end() + m.start())
                 for p in re.finditer(r"[A-Za-z_][\w:]*", m.group(0))]
        if "||" in m.group(0) or m.end() < len(masked) and masked[m.end():].lstrip().startswith(("(", "|=")):
            continue
        for k, (s, e) in enumerate(parts):
            if k == 0:
                put("clear a flag", s, parts[1][0], "")
            else:
                put("clear a flag", parts[k - 1][1], e, "")
    # Two plain identifiers next to each other in one call's arguments.
    for m in re.finditer(r"\b([A-Za-z_][\w:]*)\s*\(", masked):
        if m.group(1) in CONTROL or m.group(1) in ("sizeof", "alignof", "decltype"):
            continue
        open_at = m.end() - 1
        close = balanced(masked, open_at)
        if close < 0:
            continue
        spans = top_level_split(masked[open_at + 1:close])
        if not spans or len(spans) < 2:
            continue
        args = [(open_at + 1 + s, open_at + 1 + e) for s, e in spans]
        for (s1, e1), (s2, e2) in zip(args, args[1:]):
            a, b = masked[s1:e1].strip(), masked[s2:e2].strip()
            ident = r"[A-Za-z_]\w*"
            if re.fullmatch(ident, a) and re.fullmatch(ident, b) and a != b \
                    and a not in ("true", "false", "nullptr") and b not in ("true", "false", "nullptr"):
                lead1 = masked[s1:e1].index(a)
                lead2 = masked[s2:e2].index(b)
                new = (line[:s1 + lead1] + b + line[s1 + lead1 + len(a):s2 + lead2] + a +
                       line[s2 + lead2 + len(b):])
                out.append(("swap two arguments", new))
    # A whole statement dropped.
    if is_statement(code):
        out.append(("drop a statement", ""))
    # Return at once from a function whose head is whole on this line; a
    # type with no value-initialisation fails to build and is not counted.
    f = FUNC.match(code)
    if f and f.group("type").split()[-1] not in CONTROL + ("auto", "else", "return") \
            and not f.group("type").rstrip().endswith("&"):
        ret = "return;" if f.group("type").strip() == "void" else "return {};"
        out.append(("return early", line.rstrip() + " " + ret))
    return out


def count_overlapping(text, s):
    n, i = 0, text.find(s)
    while i >= 0:
        n += 1
        i = text.find(s, i + 1)
    return n


def faults_of_file(root, path, only):
    with open(os.path.join(root, path), encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    lines = text.split("\n")
    result = []
    for number, ((masked, touchable), line) in enumerate(zip(mask_lines(text), lines), 1):
        if not touchable or (only is not None and line.strip() not in only):
            continue
        old = line.strip()
        if count_overlapping(text, old) != 1:
            continue  # the entry's old text must be found once
        indent = len(line) - len(line.lstrip())
        seen = set()
        for rule, new_line in faults_of_line(masked, line):
            new = new_line[indent:].rstrip() if new_line else ""
            if new == old or new in seen:
                continue
            seen.add(new)
            result.append({"file": path, "line": number, "rule": rule, "old": old, "new": new})
    return result


def read_blocks(path):
    """The entries of a list file as dicts (header blocks have no file)."""
    blocks, cur = [], {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f.read().split("\n"):
            if not line.strip():
                if cur:
                    blocks.append(cur)
                cur = {}
            elif line.startswith("#"):
                continue
            else:
                key, _, value = line.partition(":")
                value = value[1:] if value.startswith(" ") else value
                cur[key] = value.strip() if key in ("tests", "targets") else value
    if cur:
        blocks.append(cur)
    return blocks


def list_selection(lists):
    """file -> (tests regexes, targets) from the hand lists that name it:
    the union of their tests: headers (and of their entries' own tests: for
    the file); None, the whole suite (and every target), when one of those
    lists has no tests: header."""
    tests, targets = {}, {}
    for lst in lists:
        blocks = read_blocks(lst)
        header = next((b for b in blocks if "file" not in b), {})
        for b in blocks:
            if "file" not in b:
                continue
            f = b["file"]
            t = tests.setdefault(f, set())
            if t is not None:
                if header.get("tests"):
                    t.add(header["tests"])
                    if b.get("tests"):
                        t.add(b["tests"])
                else:
                    tests[f] = None
            g = targets.setdefault(f, set())
            if g is not None:
                if header.get("targets"):
                    g.update(header["targets"].split())
                else:
                    targets[f] = None
    return {f: (tests[f], targets[f]) for f in tests}


def read_table(path):
    """The rows of tests/mutants/selection.map: (globs, tests, targets)."""
    rows = []
    if not os.path.isfile(path):
        return rows
    for n, b in enumerate(read_blocks(path), 1):
        if not b.get("files") or not b.get("tests"):
            sys.exit("mutgen: %s: block %d needs files: and tests:" % (path, n))
        rows.append((b["files"].split(), b["tests"], set(b.get("targets", "").split())))
    return rows


def selection(files, lists, table):
    """file -> (tests regexes, targets): the first row of the table whose
    globs match the file, with what the hand lists that name it run; a list
    without tests: adds nothing, since the table's row stands for it. None,
    the whole suite and every target, for a file neither selects."""
    from_lists = list_selection(lists)
    out = {}
    for f in files:
        row = next((r for r in table if any(fnmatch.fnmatchcase(f, g) for g in r[0])), None)
        tests, targets = from_lists.get(f, (None, None))
        if row is None:
            out[f] = (tests, targets if tests else None)
            continue
        if not row[2] or (tests is not None and targets is None):
            out[f] = ({row[1]} | (tests or set()), None)  # every target
        else:
            out[f] = ({row[1]} | (tests or set()), row[2] | (targets or set()))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--range")
    p.add_argument("--sample", type=int, default=300)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--inert", required=True)
    p.add_argument("paths", nargs="*")
    a = p.parse_args()
    root = a.root
    if a.paths:
        only = {f: None for f in named_files(root, a.paths)}
        scope = " ".join(a.paths)
    else:
        range_text = a.range or "HEAD~300..HEAD"
        base, tip, shown = resolve_range(root, range_text)
        changed = changed_lines(root, base, tip)
        only = {f: s for f, s in changed.items() if os.path.isfile(os.path.join(root, f))}
        scope = "the lines %s changed" % shown
    pool = []
    for f in sorted(only):
        pool += faults_of_file(root, f, only[f])
    inert = {}
    if os.path.isfile(a.inert):
        for b in read_blocks(a.inert):
            if "file" in b:
                inert[(b["file"], b.get("old", ""), b.get("new", ""))] = b.get("inert", "marked inert")
    rules = collections.Counter(x["rule"] for x in pool)
    print("generated %d faults in %d files over %s (%s)" % (
        len(pool), len({x["file"] for x in pool}), scope,
        ", ".join("%s %d" % kv for kv in sorted(rules.items()))), file=sys.stderr)
    sample = random.Random(a.seed).sample(pool, min(a.sample, len(pool)))
    print("sample: %d of them, seed %d" % (len(sample), a.seed), file=sys.stderr)
    lists = sorted(os.path.join(root, "tests/mutants", f)
                   for f in os.listdir(os.path.join(root, "tests/mutants")) if f.endswith(".txt"))
    table = read_table(os.path.join(root, "tests/mutants/selection.map"))
    sel = selection(sorted({x["file"] for x in sample}), lists, table)
    whole = sorted(f for f, (t, _) in sel.items() if not t)
    if whole:
        print("no test selection (tests/mutants/selection.map) for %s: their faults run the whole suite"
              % ", ".join(whole), file=sys.stderr)
    # In the order drawn, so that a run stopped early has tried a fair part
    # of the sample: one list for each stretch of faults with the same
    # selection (the unchanged tree's baseline of a selection is taken once).
    runs = []
    for x in sample:
        tests, targets = sel.get(x["file"], (None, None))
        key = ("|".join(sorted(tests)) if tests else "", " ".join(sorted(targets)) if tests and targets else "")
        if not runs or runs[-1][0] != key:
            runs.append((key, []))
        runs[-1][1].append(x)
    os.makedirs(a.out, exist_ok=True)
    for n, (key, xs) in enumerate(runs):
        path = os.path.join(a.out, "generated-%03d.txt" % (n + 1))
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("# made by scripts/mutate --generate, seed %d\n" % a.seed)
            if key[0]:
                f.write("tests: %s\n" % key[0])
                if key[1]:
                    f.write("targets: %s\n" % key[1])
                f.write("\n")
            for x in xs:
                f.write("file: %s\nwhy: %s\nline: %d\nold: %s\n" % (x["file"], x["rule"], x["line"], x["old"]))
                f.write("new: %s\n" % x["new"] if x["new"] else "new:\n")
                reason = inert.get((x["file"], x["old"], x["new"]))
                if reason:
                    f.write("inert: %s\n" % reason)
                f.write("\n")
        print(path)


if __name__ == "__main__":
    main()
