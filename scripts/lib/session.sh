# For the scripts that start parts of a desktop session in the background
# (a virtual display, a private bus, a window manager, the monitor) and look
# at GNOME Files and the alert window in it. Source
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

# The tries are what a quiet machine needs; a wait only bounds a hang, so
# each is given four times that (VELMORIX_WAIT_SCALE), which a loaded CI
# machine or a slow container boot may use up.
wait_for() {  # tries command...: polls for an event seen from outside, 0.1 s apart
  local tries=$(($1 * ${VELMORIX_WAIT_SCALE:-4}))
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

# A private session bus, exported as DBUS_SESSION_BUS_ADDRESS, with the
# environment a desktop gives its programs (runtime folder $work/run, home
# $work/home, both made by the caller), then mutter (X11) on $DISPLAY; the
# script's own fail() ends it where either does not come up.
start_desktop() {
  dbus-daemon --config-file="$VELMORIX_ROOT/tests/process/private-bus.conf" --nofork --print-address=1 \
    >"$work/bus.address" 2>"$work/bus.log" &
  pids+=($!)
  wait_for 100 test -s "$work/bus.address" || fail "no session bus"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  export XDG_RUNTIME_DIR=$work/run HOME=$work/home GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

  mutter --x11 --replace --sm-disable >"$work/mutter.log" 2>&1 &
  pids+=($!)
  wait_for 200 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || fail "mutter did not start"
}

shows() {  # the file manager's own window list names this folder
  dbus-send --session --print-reply --dest=org.freedesktop.FileManager1 /org/freedesktop/FileManager1 \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.FileManager1 string:OpenWindowsWithLocations \
    2>/dev/null | grep -q "string \"file://$1\""
}

# GNOME Files' newest visible window, into $files.
files=""
find_files() { files=$(xdotool search --onlyvisible --class org.gnome.Nautilus 2>/dev/null | tail -n1) && [ -n "$files" ]; }
# The alert window, into $alert.
alert=""
find_alert() { alert=$(xdotool search --onlyvisible --name '^Velmorix Antivirus 2013$' 2>/dev/null | head -n1) && [ -n "$alert" ]; }
