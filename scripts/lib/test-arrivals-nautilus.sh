# Files that arrive in a folder open in the real GNOME Files, under mutter
# (X11) on a virtual display: the EICAR test file saved into the open folder
# (written as .part and renamed, as a browser saves) must bring up the alert
# window and be held; then the window is closed and the folder opened again
# in a new window, and a file saved there must be held too; last a download
# held under its .part name and renamed is deleted by "Clean Check" under its
# new name. Uses the monitor,
# the hold service and the shipped signature file of build/.
# Run as root (the hold service); VELMORIX_ROOT is the checkout.
set -euo pipefail
VELMORIX_ROOT=${VELMORIX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$VELMORIX_ROOT"
. scripts/lib/deps.sh
velmorix_need xvfb dbus "${VELMORIX_DESKTOP_PACKAGES[@]}"
[ -f build/CMakeCache.txt ] || velmorix_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target velmorix velmorix-holdd velmorix_shipped_db >/dev/null

. scripts/lib/session.sh
session_start arrivals
fail() {
  echo "FAIL: $*" >&2
  mkdir -p "$VELMORIX_ROOT/build/artifacts"
  import -display "$DISPLAY" -window root "$VELMORIX_ROOT/build/artifacts/arrival-alert-mutter-failed.png" 2>/dev/null || true
  for f in monitor mutter nautilus holdd; do echo "-- $f:" >&2; tail -n 20 "$work/$f.log" >&2 || true; done
  exit 1
}

downloads=$work/home/Downloads
mkdir -p "$work/app/Signature" "$downloads" "$work/run"
chmod 700 "$work/run"
cp build/src/app/velmorix "$work/app/"
cp build/data/main.db "$work/app/Signature/"
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf 'nothing to see\n' >"$downloads/readme.txt"

build/holdd/velmorix-holdd --socket "$work/holdd.sock" >"$work/holdd.log" 2>&1 &
pids+=($!)
wait_for 100 test -S "$work/holdd.sock" || fail "the hold service did not start"
export VELMORIX_HOLDD_SOCKET=$work/holdd.sock
# Held: a read by another user is refused.
held() { [ -f "$1" ] && ! setpriv --reuid=65534 --regid=65534 --clear-groups cat "$1" >/dev/null 2>&1; }

start_display 1280x800x24 || fail "Xvfb did not start"
start_desktop

QT_QPA_PLATFORM=xcb "$work/app/velmorix" /S >"$work/monitor.log" 2>&1 &
monitor=$!
pids+=($monitor)
# The monitor's watches of shown folders, from its inotify descriptors: the
# signature folder's own watch (by its inode, which fdinfo gives in hex) is
# not one of them.
signature_ino=$(printf '%x' "$(stat -c %i "$work/app/Signature")")
watches() {
  local fd n=0 c
  for fd in /proc/"$monitor"/fd/*; do
    [ "$(readlink "$fd")" = anon_inode:inotify ] || continue
    c=$(grep '^inotify wd:' "/proc/$monitor/fdinfo/${fd##*/}" | grep -vc " ino:$signature_ino ") || true
    n=$((n + c))
  done
  echo "$n"
}
watched() { [ "$(watches)" -ge 1 ] 2>/dev/null; }

nautilus --new-window "$downloads" >"$work/nautilus.log" 2>&1 &
pids+=($!)
wait_for 300 find_files || fail "GNOME Files showed no window"
wait_for 300 shows "$downloads" || fail "GNOME Files does not list $downloads"
wait_for 100 watched || fail "the monitor watches nothing while $downloads is shown"
echo "   GNOME Files ($files) shows $downloads; the monitor watches it"
find_alert && fail "an alert window before anything was saved"

# Saved as a browser saves: the .part file, then renamed.
printf '%s' "$eicar" >"$downloads/eicar.com.part"
mv "$downloads/eicar.com.part" "$downloads/eicar.com"
wait_for 100 find_alert || fail "no alert window after eicar.com was saved into the open folder"
wait_for 100 held "$downloads/eicar.com" || fail "eicar.com is not held"
echo "   saving eicar.com into the open folder brought up the alert window ($alert); the file is held"
mkdir -p build/artifacts
import -display "$DISPLAY" -window root build/artifacts/arrival-alert-mutter.png 2>/dev/null || true

# Closed and opened again: GNOME Files 43 keeps the closed window in its list
# until another appears; a file saved afterwards is held all the same.
xdotool windowactivate --sync "$files" key ctrl+w
wait_for 100 sh -c '! xdotool search --onlyvisible --class org.gnome.Nautilus >/dev/null 2>&1' ||
  fail "the GNOME Files window did not close"
printf '%s' "$eicar" >"$downloads/saved-while-closed.com"
nautilus --new-window "$downloads" >>"$work/nautilus.log" 2>&1 &
pids+=($!)
wait_for 300 find_files || fail "GNOME Files showed no window the second time"
printf '%s' "$eicar" >"$downloads/saved-after-reopening.com"
wait_for 100 held "$downloads/saved-after-reopening.com" || fail "a file saved after the folder was opened again is not held"
echo "   after closing the window and opening the folder again, a file saved there is held"
if held "$downloads/saved-while-closed.com"; then
  echo "   a file saved while no window was open is held too"
else
  echo "   a file saved while no window was open is not held"
fi

# A download held under its .part name and renamed afterwards, as a browser
# does once it is complete: the row follows the file, and "Clean Check" (every
# row ticked by "Check All") deletes it under its new name.
printf '%s' "$eicar" >"$downloads/download.com.part"
wait_for 100 held "$downloads/download.com.part" || fail "download.com.part is not held"
mv "$downloads/download.com.part" "$downloads/download.com"
sleep 1
held "$downloads/download.com" || fail "download.com is not held after the rename"
# A control's middle, in the alert window's pixels, from its place in twips
# (Check1 and Command1 of the form's layout; the client area is 8340 x 5160).
click() {  # left top width height
  local w h
  eval "$(xdotool getwindowgeometry --shell "$alert")"
  w=$WIDTH h=$HEIGHT
  xdotool mousemove --window "$alert" $((($1 + $3 / 2) * w / 8340)) $((($2 + $4 / 2) * h / 5160)) click 1
}
clean_check() {
  find_alert || return 1
  click 7200 4680 1215 255  # "Check All"
  click 120 4680 1695 375   # "Clean Check"
  sleep 0.3
  [ ! -e "$downloads/download.com" ]
}
wait_for 50 clean_check || fail "\"Clean Check\" did not delete download.com"
echo "   download.com.part, held and then renamed to download.com: \"Clean Check\" deleted download.com"
for f in eicar.com saved-after-reopening.com; do
  [ ! -e "$downloads/$f" ] || fail "$f, a ticked row, is still there after \"Clean Check\""
done
echo "   the other ticked rows' files are gone too"
