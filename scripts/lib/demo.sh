# The main job with no desktop: a virtual display, a private session bus, the
# stand-in file manager showing a folder that holds the harmless sample file,
# the monitor detecting it, a screenshot of the alert window, a clean end.
# Run by scripts/run after the build is configured; needs VELMORIX_ROOT.
set -euo pipefail
cd "$VELMORIX_ROOT"
. scripts/lib/deps.sh
velmorix_need imagemagick x11-utils
cmake --build build -j "$(nproc)" --target velmorix velmorix-fake-filemanager velmorix-holdd velmorix-sigtool

. scripts/lib/session.sh
session_start demo

# A copy of the monitor with the sample signature file beside it, so that the
# build's own signature file (perhaps the suite's) stays out of the demo.
mkdir -p "$work/app/Signature" "$work/run"
chmod 700 "$work/run"
cp build/src/app/velmorix "$work/app/"
cp samples/Signature/main.db "$work/app/Signature/"
# A copy of the sample folder, so that nothing of the checkout is ever held
# or deleted.
cp -r samples/sample-folder "$work/"
sample="$work/sample-folder/velmorix-sample.bin"

echo "== virtual display"
start_display 1024x768x24 || { echo "Xvfb did not start" >&2; exit 1; }
echo "   DISPLAY=$DISPLAY"

echo "== private session bus"
dbus-daemon --config-file="$VELMORIX_ROOT/tests/process/private-bus.conf" --address="unix:path=$work/run/bus" \
  --nofork --print-address=1 >"$work/bus.address" 2>"$work/bus.log" &
pids+=($!)
wait_for 100 test -s "$work/bus.address" || true
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
export XDG_RUNTIME_DIR="$work/run"
echo "   $DBUS_SESSION_BUS_ADDRESS"

echo "== stand-in file manager"
mkfifo "$work/fm.in"
build/tools/velmorix-fake-filemanager <"$work/fm.in" >"$work/fm.out" 2>&1 &
pids+=($!)
exec 4>"$work/fm.in"
wait_for 100 grep -q '^ready' "$work/fm.out" || true

if [ "$(id -u)" -eq 0 ]; then
  echo "== hold service: velmorix-holdd --socket $work/run/holdd.sock"
  build/holdd/velmorix-holdd --socket "$work/run/holdd.sock" >"$work/holdd.out" 2>"$work/holdd.log" &
  pids+=($!)
  wait_for 100 test -s "$work/holdd.out" || true
  export VELMORIX_HOLDD_SOCKET="$work/run/holdd.sock"
fi

echo "== monitor: velmorix /S"
QT_QPA_PLATFORM=xcb "$work/app/velmorix" /S 2>"$work/monitor.log" &
monitor=$!
pids+=($monitor)

echo "== the file manager opens $work/sample-folder"
echo "set /org/velmorix/demo/window/1 file://$work/sample-folder" >&4

window=""
for _ in $(seq 300); do
  window=$(xwininfo -root -tree 2>/dev/null | awk '/"Velmorix Antivirus 2013"/ {print $1; exit}')
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "The alert window never appeared. Monitor output:" >&2
  cat "$work/monitor.log" >&2
  exit 1
fi
echo "   the alert window is shown (window $window)"
sleep 0.5  # let it paint
if cat "$sample" >/dev/null 2>&1; then
  echo "   $sample can still be read by other programs (no hold service here; see the monitor's note):"
  sed 's/^/     /' "$work/monitor.log"
else
  echo "   $sample is held: other programs cannot read it"
fi

mkdir -p build/artifacts
shot="$VELMORIX_ROOT/build/artifacts/demo-alert-window.png"
import -display "$DISPLAY" -window "$window" "$shot"
echo "== screenshot of the alert window: $shot"

echo "== close request (SIGTERM)"
kill -TERM "$monitor"
status=0
wait "$monitor" || status=$?
echo "   the monitor ended with status $status"
echo "   (entries for a signature file of your own: $VELMORIX_ROOT/build/tools/velmorix-sigtool --help)"
echo quit >&4
exec 4>&-
exit "$status"
