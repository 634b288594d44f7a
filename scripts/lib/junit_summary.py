#!/usr/bin/env python3
"""Counts of one ctest run from its JUnit file (or, with --gtest-log STEP
LOG EXIT, of one GoogleTest program's output), as summary lines:
    STEP<TAB>passed<TAB>failed<TAB>skipped
then one line per skipped test, "  skipped: NAME: REASON", and per failure,
"  failed: NAME". Disabled tests (named DISABLED_) are helpers that other
tests start; they are listed apart and are not skips."""
import re
import sys
import xml.etree.ElementTree as ET

passed, failed, skipped, disabled = [], [], [], []


def skip_reason(out, name):
    # gtest prints "FILE:LINE: Skipped" and the reason on the lines before
    # the test's "[  SKIPPED ] NAME".
    m = re.search(r": Skipped\n((?:(?!\[ RUN).*\n)*?)\[  SKIPPED \] " + re.escape(name), out)
    reason = " ".join(m.group(1).split()) if m else ""
    return reason or "no reason given"


if sys.argv[1] == "--gtest-log":
    step, log, code = sys.argv[2], sys.argv[3], int(sys.argv[4])
    try:
        out = open(log, errors="replace").read()
    except OSError as e:
        out = ""
        failed.append(f"no output ({e})")
    for kind, name in re.findall(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)$", out, re.M):
        if kind == "OK":
            passed.append(name)
        elif kind == "FAILED":
            failed.append(name)
        else:
            skipped.append((name, skip_reason(out, name)))
    if code != 0 and not failed:
        failed.append(f"the program ended with status {code}")
else:
    step, junit = sys.argv[1], sys.argv[2]
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"{step}\t0\t1\t0")
        print(f"  failed: no test results ({e})")
        sys.exit(0)
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status", "")
        if status == "run":
            passed.append(name)
        elif status == "fail":
            failed.append(name)
        elif status == "disabled":
            disabled.append(name)
        else:
            skipped.append((name, skip_reason(case.findtext("system-out") or "", name)))

print(f"{step}\t{len(passed)}\t{len(failed)}\t{len(skipped)}")
for name, reason in skipped:
    print(f"  skipped: {name}: {reason}")
for name in failed:
    print(f"  failed: {name}")
if disabled:
    print(f"  not run by design (helpers other tests start): {', '.join(disabled)}")
