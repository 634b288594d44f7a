# For the scripts that start parts of a desktop session in the background
# (a virtual display, a private bus, a window manager, the monitor). Source
# it and call session_start NAME: $work is then a scratch folder and $pids
# the processes to stop; at the end they are stopped, the script's own
# on_session_end runs where it defines one, and $work is removed.

session_start() {  # name
  work=$(mktemp -d "/tmp/velmorix-$1-XXXXXX")
  pids=()
  trap session_end EXIT
}

session_end() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if declare -F on_session_end >/dev/null; then on_session_end; fi
  rm -rf "$work"
}

wait_for() {  # tries command...: polls for an event seen from outside, 0.1 s apart
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A virtual display on a free number, exported as DISPLAY; false (with
# Xvfb's log on stderr) where none came up within 10 s.
start_display() {  # geometry, as WIDTHxHEIGHTxDEPTH
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  if ! wait_for 100 test -s "$work/display"; then
    cat "$work/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"
}
