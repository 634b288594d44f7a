# The alert window under a real window manager: mutter (X11) on a virtual
# display, the real GNOME Files made active by a key press in it, a clean
# folder, then Alt+Up to a parent holding a listed file. The detection must
# bring the alert window to the top of _NET_CLIENT_LIST_STACKING, above the
# active file manager, and must not keep it on top once the user goes back to
# the file manager. Uses the monitor of build/ (scripts/test builds it).
# Run by scripts/test; VELMORIX_ROOT is the checkout.
set -euo pipefail
VELMORIX_ROOT=${VELMORIX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$VELMORIX_ROOT"
. scripts/lib/deps.sh
velmorix_need xvfb dbus "${VELMORIX_DESKTOP_PACKAGES[@]}"
[ -f build/CMakeCache.txt ] || velmorix_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target velmorix >/dev/null

. scripts/lib/session.sh
session_start raise
fail() {
  echo "FAIL: $*" >&2
  echo "stacking (bottom to top): $(stacking)" >&2
  mkdir -p "$VELMORIX_ROOT/build/artifacts"
  import -display "$DISPLAY" -window root "$VELMORIX_ROOT/build/artifacts/alert-window-mutter-failed.png" 2>/dev/null || true
  for f in monitor mutter nautilus; do echo "-- $f:" >&2; tail -n 20 "$work/$f.log" >&2 || true; done
  exit 1
}
stacking() { xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null | sed 's/.*# //; s/,//g'; }
top_window() { stacking | awk '{print $NF}'; }
is_top() { [ "$(($(top_window)))" -eq "$(($1))" ]; }
active_window() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed 's/.*# //'; }
is_active() { [ "$(($(active_window)))" -eq "$(($1))" ]; }

# The monitor's copy with the sample signature file; the listed file is a
# copy in the parent of the clean folder.
mkdir -p "$work/app/Signature" "$work/parent/clean" "$work/run" "$work/home"
chmod 700 "$work/run"
cp build/src/app/velmorix "$work/app/"
cp samples/Signature/main.db "$work/app/Signature/"
cp samples/sample-folder/velmorix-sample.bin "$work/parent/"
printf 'nothing to see\n' >"$work/parent/clean/readme.txt"

start_display 1280x800x24 || fail "Xvfb did not start"
start_desktop

QT_QPA_PLATFORM=xcb "$work/app/velmorix" /S >"$work/monitor.log" 2>&1 &
pids+=($!)

nautilus --new-window "$work/parent/clean" >"$work/nautilus.log" 2>&1 &
pids+=($!)
wait_for 300 find_files || fail "GNOME Files showed no window"
wait_for 300 shows "$work/parent/clean" || fail "GNOME Files does not list $work/parent/clean"
# A key press in it makes it the window the user works in.
xdotool mousemove --window "$files" 700 450 click 1  # the empty part of the folder view
xdotool key Escape
wait_for 100 is_active "$files" || fail "GNOME Files is not the active window after a key press in it"
wait_for 100 is_top "$files" || fail "GNOME Files is not on top after a key press in it"
echo "   GNOME Files ($files) is active, on $work/parent/clean"

# The clean folder gives no alert; its parent does.
xdotool key alt+Up
wait_for 100 shows "$work/parent" || fail "Alt+Up did not take GNOME Files to $work/parent"
wait_for 300 find_alert || fail "no alert window after Alt+Up to $work/parent"
if ! wait_for 50 is_top "$alert"; then
  fail "the alert window ($alert) is mapped but not on top of the stacking order"
fi
echo "   the alert window ($alert) is on top of _NET_CLIENT_LIST_STACKING"
mkdir -p build/artifacts
import -display "$DISPLAY" -window root build/artifacts/alert-window-mutter.png 2>/dev/null || true

# It must not stay on top: the user goes back to the file manager.
if xprop -id "$alert" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; then
  wait_for 50 sh -c "! xprop -id $alert _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE" ||
    fail "the alert window keeps _NET_WM_STATE_ABOVE"
fi
read -r ax ay < <(xdotool getwindowgeometry "$alert" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
# A click into the file manager's side bar, left of the alert window.
xdotool mousemove "$((ax - 40))" "$((ay + 150))" click 1
wait_for 100 is_top "$files" || fail "GNOME Files does not come above the alert window when clicked (alert at $ax,$ay)"
echo "   a click into GNOME Files brings it above the alert window again"
