# For the package tests (package-box.sh, package-emulated.sh): an apt-get
# run while another user reads a held file every 20 ms, from before apt
# starts until after it ends. Source it, then define
#   on_target CMD...   runs CMD as root on the system the package is on
#   target=PATH        where that system's root is seen from here ("" or the box)
# and call apt_while_reading LABEL FILE UID APT-ARGS... (in a folder UID may
# write: $reads_dir, which the caller makes). It fails the test (the caller's
# failed) where a read succeeds, a read is refused for another reason than
# the hold (EPERM), or apt prints a warning; apt's output is in
# $work/LABEL.log and is shown with the counts.

# The reader, in bash alone so that no fork comes between reads: the
# redirection opens the file, and a read of an idle fifo waits 20 ms.
# reader FILE DIR: one line per read into DIR/reads ("TIME read" or
# "TIME refused"), each refusal's reason into DIR/errors, until DIR/stop.
held_reader_script() {
  cat <<'READER'
f=$1 d=$2
rm -f "$d/fifo" && mkfifo "$d/fifo" && exec 3<>"$d/fifo"
exec 4>"$d/reads" 5>"$d/errors"
while [ ! -e "$d/stop" ]; do
  x=""
  if { read -r -n 9 x <"$f"; } 2>&5 && [ "$x" = 'X5O!P%@AP' ]; then
    echo "$EPOCHREALTIME read" >&4
  else
    echo "$EPOCHREALTIME refused" >&4
  fi
  read -r -t 0.02 -u 3 _ || true
done
READER
}

apt_while_reading() {  # label file uid apt-get-arguments...
  local label=$1 file=$2 uid=$3
  shift 3
  local d=$reads_dir/$label
  on_target setpriv --reuid="$uid" --regid="$uid" --clear-groups -- mkdir -p "$d"
  held_reader_script >"$target$d.sh"
  on_target setpriv --reuid="$uid" --regid="$uid" --clear-groups -- env LC_ALL=C bash "$d.sh" "$file" "$d" &
  local reader=$!
  _reads_made() { [ -f "$target$d/reads" ] && [ "$(wc -l <"$target$d/reads")" -ge "$1" ]; }
  wait_for 100 _reads_made 10 || failed "$label: the reader did not start"
  local t0 t1 before
  t0=$(date +%s.%N)
  on_target sh -c "cd /root && apt-get -o DPkg::Lock::Timeout=600 $*" >"$work/$label.log" 2>&1 ||
    failed "$label: apt-get $* failed"
  t1=$(date +%s.%N)
  # A second after it too: a restart that apt set off would come now.
  before=$(wc -l <"$target$d/reads")
  wait_for 100 _reads_made $((before + 40)) || true
  touch "$target$d/stop"
  wait "$reader" || failed "$label: the reader ended with status $?"
  local n ok during reasons
  n=$(wc -l <"$target$d/reads")
  ok=$(grep -c ' read$' "$target$d/reads" || true)
  during=$(awk -v a="$t0" -v b="$t1" '$1 >= a && $1 <= b' "$target$d/reads" | wc -l)
  reasons=$(sed 's/.*: //' "$target$d/errors" | sort | uniq -c | sed 's/^ *//' | paste -sd, -)
  echo "   $label: apt-get took $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s;" \
    "uid $uid read the held file $n times ($during during apt-get), $ok succeeded; refusals: $reasons"
  sed 's/^/     | /' "$work/$label.log"
  [ "$ok" = 0 ] || failed "$label: $ok of $n reads of the held file succeeded, at: $(grep ' read$' "$target$d/reads" | head -n 3 | cut -d' ' -f1 | paste -sd' ' -)"
  [ "$(sed 's/.*: //' "$target$d/errors" | sort -u)" = "Operation not permitted" ] ||
    failed "$label: reads were refused for another reason than the hold: $reasons"
  ! grep -qiE '^W:|warning|can still be activated' "$work/$label.log" ||
    failed "$label: apt warns: $(grep -iE '^W:|warning|can still be activated' "$work/$label.log" | paste -sd'|' -)"
}
