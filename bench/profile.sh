#!/usr/bin/env bash
# Where a scan spends its time: the scanner alone (bench_scan --scanner-only,
# the Qt runtime, 100,000 cached files) under perf's software clock with
# DWARF call chains (the build keeps no frame pointers), as a perf report by
# symbol, by symbol with what it calls, and by caller; then the system calls
# per file.
# Writes build/artifacts/scan-profile.txt (and scan.perf.data); where perf
# cannot sample, callgrind's annotated totals take the report's place.
# Usage: bench/profile.sh [BUILD_DIR]
set -euo pipefail
VELMORIX_ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$VELMORIX_ROOT/scripts/lib/deps.sh"
velmorix_need linux-perf valgrind strace
build=${1:-$VELMORIX_ROOT/build}
out=$build/artifacts
mkdir -p "$out"
report=$out/scan-profile.txt
data=$out/scan.perf.data
bench=("$build/bench/bench_scan" --scanner-only --reps 1)
export QT_QPA_PLATFORM=offscreen

{
  echo "# scan profile, $(date -u '+%Y-%m-%d %H:%M UTC'), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "# ${bench[*]}"
} >"$report"
if perf record -q -e cpu-clock -F 1500 --call-graph dwarf,16384 -o "$data" -- "${bench[@]}" >>"$report" 2>/dev/null; then
  {
    echo
    echo "## by symbol, self time"
    perf report -i "$data" --stdio --no-children --sort dso,symbol --percent-limit 0.7 -g none 2>/dev/null | grep -v "^$" | sed "s/  */ /g"
    echo
    echo "## user and kernel"
    perf report -i "$data" --stdio --no-children --sort dso --percent-limit 0.5 -g none 2>/dev/null | grep -v '^#' | grep -v '^$'
    echo
    echo "## user space, with what each calls (the bare loop beside it is bench::BareReaddirWalk)"
    perf report -i "$data" --stdio --children --sort symbol --percent-limit 0.5 -g none 2>/dev/null | grep -v '^#' | grep -v '^$' |
      grep -v '\[k\]' | sed "s/  */ /g" | cut -c1-160 | sed -n 1,70p
    echo
    echo "## by caller, with children"
    perf report -i "$data" --stdio --children --sort symbol --percent-limit 3 -g caller,0.5,callee,function,percent \
      --max-stack 12 2>/dev/null | grep -v "^$" | sed "s/  *$//" | cut -c1-200 | sed -n 1,400p
  } >>"$report"
else
  echo "perf cannot sample here; callgrind instead" >>"$report"
  valgrind --tool=callgrind --callgrind-out-file="$out/scan.callgrind" "$build/bench/bench_scan" --scanner-only --reps 1 \
    >>"$report" 2>/dev/null
  callgrind_annotate --inclusive=yes "$out/scan.callgrind" 2>/dev/null | head -80 >>"$report"
fi
{
  echo
  echo "## system calls of one scan (strace -c -f)"
  strace -c -f -o /dev/stdout "$build/bench/bench_scan" --scanner-only --reps 1 2>/dev/null | grep -v '^scanner' | head -30
} >>"$report"
echo "$report"
