#!/usr/bin/env bash
# Regression run of the fuzz targets: each over every file of its seed corpus
# once (the crashes found so far are among them). Fails on any fault.
set -euo pipefail
VELMORIX_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$VELMORIX_ROOT"
. fuzz/build.sh
. scripts/lib/summary.sh
velmorix_build_fuzz

status=0
for t in "${VELMORIX_FUZZ_TARGETS[@]}"; do
  files=(fuzz/corpus/"$t"/*)
  if "$VELMORIX_FUZZ_DIR/fuzz/fuzz_$t" -runs=0 -max_len="$(velmorix_fuzz_max_len "$t")" "${files[@]}" \
      >"$VELMORIX_FUZZ_DIR/regress-$t.log" 2>&1; then
    echo "fuzz_$t: ${#files[@]} corpus inputs clean"
    velmorix_summary "fuzz $t (corpus inputs)" "${#files[@]}" 0 0
  else
    status=1
    echo "fuzz_$t: FAILED; see $VELMORIX_FUZZ_DIR/regress-$t.log" >&2
    velmorix_summary "fuzz $t (corpus inputs)" 0 1 0 "failed: see $VELMORIX_FUZZ_DIR/regress-$t.log"
    tail -20 "$VELMORIX_FUZZ_DIR/regress-$t.log" >&2
  fi
done
exit $status
