# Sourced by scripts/test and its steps: one summary of every step it ran.
# Each step adds lines to $VELMORIX_SUMMARY:
#   STEP<TAB>PASSED<TAB>FAILED<TAB>SKIPPED     its counts
#   "  skipped: WHAT: WHY" / "  failed: WHAT"  details, after its counts
# A step run outside scripts/test writes nothing.

velmorix_summary() {  # step passed failed skipped [detail lines...]
  [ -n "${VELMORIX_SUMMARY:-}" ] || return 0
  local step=$1 passed=$2 failed=$3 skipped=$4
  shift 4
  printf '%s\t%s\t%s\t%s\n' "$step" "$passed" "$failed" "$skipped" >>"$VELMORIX_SUMMARY"
  local line
  for line in "$@"; do printf '  %s\n' "$line" >>"$VELMORIX_SUMMARY"; done
}

# A step that could not run at all on this machine, with the reason.
velmorix_summary_skip() {  # step why
  velmorix_summary "$1" 0 0 1 "skipped: $1: $2"
}

# A line that explains a step's figures (a fallback it took, say).
velmorix_summary_note() {  # text
  [ -n "${VELMORIX_SUMMARY:-}" ] || return 0
  printf '  note: %s\n' "$1" >>"$VELMORIX_SUMMARY"
}

velmorix_summary_print() {
  [ -s "${VELMORIX_SUMMARY:-}" ] || return 0
  echo
  echo "== summary of every step"
  awk -F'\t' '
    NF == 4 { printf "%-44s %6d passed %4d failed %4d skipped\n", $1, $2, $3, $4; p += $2; f += $3; s += $4; next }
    { print "   " $0 }
    END { printf "%-44s %6d passed %4d failed %4d skipped\n", "all steps", p, f, s }
  ' "$VELMORIX_SUMMARY"
}
