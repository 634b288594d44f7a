# The alert window in GNOME's own Wayland session: GNOME Shell headless on
# Wayland with a virtual monitor, GNOME Files as a Wayland client, and the
# monitor once on Qt's Wayland platform and once on XWayland (the platform
# the package's entries and scripts/run start). Each time: the alert is on
# top and focused at the first detection; a click into GNOME Files puts that
# on top; a second detection, and one while the alert is minimised, bring the
# alert back on top and focused. The shell itself says which window is on top
# and which has the focus (its Eval interface) and takes a screenshot of each
# step into build/artifacts/; both need its unsafe mode, which GNOME Shell 43
# has no option for: a one-line extension of this test's own turns it on.
# The shell gets a private system bus (so it finds no logind and no real
# service) and a private session bus. Uses the monitor of build/.
# Run by scripts/test; VELMORIX_ROOT is the checkout.
set -euo pipefail
VELMORIX_ROOT=${VELMORIX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$VELMORIX_ROOT"
. scripts/lib/deps.sh
. scripts/lib/summary.sh
skip() {
  echo "SKIP wayland: $*"
  velmorix_summary_skip wayland "$*"
  exit 0
}
velmorix_need dbus "${VELMORIX_WAYLAND_PACKAGES[@]}" ||
  skip "cannot install ${VELMORIX_WAYLAND_PACKAGES[*]} (the reason is above)"
[ -f build/CMakeCache.txt ] || velmorix_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target velmorix >/dev/null

. scripts/lib/session.sh
session_start wayland
artifacts=$VELMORIX_ROOT/build/artifacts
mkdir -p "$artifacts"
rm -f "$artifacts"/alert-window-gnome-wayland-*.png
step=none
pass=setup
fail() {
  echo "FAIL ($step): $*" >&2
  echo "windows (bottom to top): $(shell_eval "$js_windows" 2>/dev/null)" >&2
  screenshot failed || true
  for f in shell monitor nautilus; do echo "-- $f:" >&2; tail -n 20 "$work/$f.log" >&2 || true; done
  exit 1
}

# --- the shell's answers
# Eval's reply is (true, '"text"') for a string; the text is all we use.
shell_eval() {  # js
  local out
  out=$(gdbus call --session --timeout 10 --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.gnome.Shell.Eval "$1" 2>/dev/null) || return 1
  case $out in
    "(true, '\""*"\"')") out=${out#"(true, '\""}; printf '%s\n' "${out%"\"')"}" ;;
    "(true, "*) out=${out#"(true, '"}; printf '%s\n' "${out%"')"}" ;;
    *) return 1 ;;
  esac
}
screenshot() {  # name
  local file=$artifacts/alert-window-gnome-wayland-$pass-$1.png
  gdbus call --session --timeout 10 --dest org.gnome.Shell.Screenshot --object-path /org/gnome/Shell/Screenshot \
    --method org.gnome.Shell.Screenshot.Screenshot false false "$file" >/dev/null 2>&1 || {
    [ "$1" = failed ] && return 1
    fail "the shell took no screenshot"
  }
  echo "   screenshot: ${file#"$VELMORIX_ROOT/"}"
}
# A window by what the user sees of it: the alert, GNOME Files, or another.
js_name='const velmorixName = w => !w ? "none" : w.get_title() === "Velmorix Antivirus 2013" ? "alert" :
  w.get_wm_class() === "org.gnome.Nautilus" ? "files" : "other:" + w.get_title();'
# The windows a user sees, bottom to top: normal ones (not the 1x1 one
# the shell keeps on XWayland).
js_stack='global.display.sort_windows_by_stacking(global.display.list_all_windows()
  .filter(w => w.get_window_type() === imports.gi.Meta.WindowType.NORMAL && !w.is_skip_taskbar()))'
js_alert="$js_stack.filter(w => w.get_title() === \"Velmorix Antivirus 2013\").pop()"
# "TOP FOCUS": the topmost window not minimised, and the focused one.
js_state="$js_name const ws = $js_stack.filter(w => !w.minimized && w.showing_on_its_workspace());
  velmorixName(ws[ws.length - 1]) + \" \" + velmorixName(global.display.focus_window);"
js_windows="$js_name global.display.sort_windows_by_stacking(global.display.list_all_windows()).map(w => {
  const r = w.get_frame_rect(); return velmorixName(w) + (w.minimized ? \"(minimised)\" : \"\") + \"@\" +
  [r.x, r.y, r.width, r.height] + \"/type\" + w.get_window_type() + (w.is_skip_taskbar() ? \"/skip\" : \"\"); }).join(\" \");"
no_windows() { [ "$(shell_eval "$js_stack.length")" = 0 ]; }
state_is() { [ "$(shell_eval "$js_state")" = "$1" ]; }
# The alert on top and focused, while the monitor runs.
alert_on_top() {
  kill -0 "$monitor" 2>/dev/null || fail "the monitor ended"
  state_is "alert alert"
}
alert_minimised() { [ "$(shell_eval "$js_alert.minimized")" = true ]; }
# Windows the alert was mapped as, counted by the shell from the pass's start.
alert_maps() { shell_eval 'global._velmorixMaps.filter(w => w.get_title() === "Velmorix Antivirus 2013").length'; }
# A click of the shell's own virtual pointer into GNOME Files, at a corner
# of its window that the alert does not cover.
js_click='const Clutter = imports.gi.Clutter, GLib = imports.gi.GLib;
  const ws = global.display.list_all_windows();
  const files = ws.filter(w => w.get_wm_class() === "org.gnome.Nautilus" && !w.minimized).pop();
  const a = ws.filter(w => w.get_title() === "Velmorix Antivirus 2013").map(w => w.get_frame_rect());
  const f = files.get_frame_rect();
  const spots = [[f.x + f.width - 60, f.y + f.height - 60], [f.x + 60, f.y + f.height - 60],
                 [f.x + f.width - 60, f.y + 120]];
  const free = spots.find(([x, y]) => !a.some(r => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height));
  if (!free) throw new Error("the alert covers GNOME Files");
  global._velmorixPointer = global._velmorixPointer || Clutter.get_default_backend().get_default_seat()
    .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
  const p = global._velmorixPointer, t = GLib.get_monotonic_time();
  p.notify_absolute_motion(t, free[0], free[1]);
  p.notify_button(t + 20000, Clutter.BUTTON_PRIMARY, Clutter.ButtonState.PRESSED);
  p.notify_button(t + 40000, Clutter.BUTTON_PRIMARY, Clutter.ButtonState.RELEASED);
  "" + free;'

# --- the session
mkdir -p "$work/run" "$work/home" "$work/config/glib-2.0/settings" "$work/data" "$work/app/Signature"
chmod 700 "$work/run"
cp build/src/app/velmorix "$work/app/"
cp samples/Signature/main.db "$work/app/Signature/"
sample=$VELMORIX_ROOT/samples/sample-folder/velmorix-sample.bin

sed 's|<type>session</type>|<type>system</type>|' tests/process/private-bus.conf >"$work/system-bus.conf"
start_bus() {  # config name: the bus's address into $bus
  dbus-daemon --config-file="$1" --nofork --print-address=1 >"$work/$2.address" 2>"$work/$2.log" &
  pids+=($!)
  wait_for 100 test -s "$work/$2.address" || fail "no $2 bus"
  bus=$(head -n1 "$work/$2.address")
}
start_bus "$work/system-bus.conf" system
DBUS_SYSTEM_BUS_ADDRESS=$bus
start_bus tests/process/private-bus.conf session
DBUS_SESSION_BUS_ADDRESS=$bus
export DBUS_SYSTEM_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_CACHE_HOME=$work/home/.cache GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 XDG_SESSION_TYPE=wayland
unset DISPLAY WAYLAND_DISPLAY

# The extension that puts the shell in its unsafe mode, enabled in the
# settings the shell reads (GLib's key file backend, in $XDG_CONFIG_HOME);
# banners off, so that the notices of a root session cover nothing.
ext=$work/data/gnome-shell/extensions/unsafe-mode@velmorix.test
mkdir -p "$ext"
shell_version=$(gnome-shell --version | awk '{print $3}')
printf '{"uuid": "unsafe-mode@velmorix.test", "name": "Unsafe mode for the test", "description": "Eval and Screenshot for any caller", "shell-version": ["%s"]}\n' \
  "${shell_version%%.*}" >"$ext/metadata.json"
cat >"$ext/extension.js" <<'EOF'
function init() {}
function enable() { global.context.unsafe_mode = true; }
function disable() { global.context.unsafe_mode = false; }
EOF
cat >"$work/config/glib-2.0/settings/keyfile" <<'EOF'
[org/gnome/shell]
enabled-extensions=['unsafe-mode@velmorix.test']
welcome-dialog-last-shown-version='999'

[org/gnome/desktop/notifications]
show-banners=false
EOF

gnome-shell --wayland --headless --virtual-monitor 1280x800 >"$work/shell.log" 2>&1 &
shell=$!
pids+=("$shell")
shell_up() { [ "$(shell_eval 'global.context.unsafe_mode')" = true ]; }
for _ in $(seq 600); do
  shell_up && break
  if ! kill -0 "$shell" 2>/dev/null; then
    skip "GNOME Shell cannot run headless on Wayland here: $(grep -v '^$' "$work/shell.log" | tail -n 1)"
  fi
  sleep 0.1
done
shell_up || fail "GNOME Shell $shell_version did not come up in its unsafe mode (the extension was not enabled)"
shell_eval 'global._velmorixMaps = []; global.display.connect("window-created", (d, w) => global._velmorixMaps.push(w)); ""' >/dev/null ||
  fail "the shell does not evaluate"
WAYLAND_DISPLAY=$(shell_eval 'imports.gi.GLib.getenv("WAYLAND_DISPLAY")')
xdisplay=$(shell_eval 'imports.gi.GLib.getenv("DISPLAY")')
XAUTHORITY=$(shell_eval 'imports.gi.GLib.getenv("XAUTHORITY")')
export WAYLAND_DISPLAY XAUTHORITY
echo "   GNOME Shell $shell_version on Wayland ($WAYLAND_DISPLAY, XWayland $xdisplay), headless, 1280x800"
# The shell shows its overview once it has started; hidden as the user would.
overview_gone() { [ "$(shell_eval 'if (Main.overview.visible && !Main.overview.animationInProgress) Main.overview.hide(); !Main.overview.visible')" = true ]; }
wait_for 100 overview_gone || fail "the overview stays shown"

# --- one pass: the monitor on one platform, GNOME Files in a folder of its own
try_platform() {  # pass qt-platform
  pass=$1
  local platform=$2 folder=$work/$1 maps
  mkdir -p "$folder"
  cp "$sample" "$folder/first.bin"
  shell_eval 'global._velmorixMaps = []; ""' >/dev/null
  echo "== $pass: the monitor on Qt's $platform platform"

  step="first detection"
  env QT_QPA_PLATFORM="$platform" DISPLAY="$xdisplay" "$work/app/velmorix" /S >"$work/monitor.log" 2>&1 &
  monitor=$!
  pids+=("$monitor")
  GDK_BACKEND=wayland nautilus --new-window "$folder" >"$work/nautilus.log" 2>&1 &
  nautilus=$!
  pids+=("$nautilus")
  wait_for 300 alert_on_top || fail "the alert is not on top and focused"
  echo "   the alert is on top and focused at the first detection: $(shell_eval "$js_windows")"
  echo "   the alert's place: $(shell_eval "$js_alert.get_frame_rect().x + \",\" + $js_alert.get_frame_rect().y") on a work area of $(shell_eval 'const r = Main.layoutManager.getWorkAreaForMonitor(0); [r.x, r.y, r.width, r.height].join(",")')"
  screenshot 1-first-detection

  step="click into GNOME Files"
  local spot
  spot=$(shell_eval "$js_click") || fail "no click into GNOME Files"
  wait_for 100 state_is "files files" || fail "GNOME Files is not on top and focused after a click into it at $spot"
  echo "   a click into GNOME Files at $spot puts it on top and focuses it"
  screenshot 2-files-clicked

  step="second detection"
  cp "$sample" "$folder/second.bin"
  wait_for 300 alert_on_top || fail "the alert did not come back on top and focused"
  echo "   a second detection brings the alert back on top and focused"
  screenshot 3-second-detection

  step="minimised"
  if [ "$(shell_eval "$js_alert.can_minimize()")" = false ]; then
    # An X11 window without a minimise button (the alert's frame has none):
    # mutter refuses to minimise it, and so the user cannot.
    shell_eval "$js_alert.minimize(); \"\"" >/dev/null
    alert_minimised && fail "the shell minimised an alert whose frame has no minimise button"
    state_is "alert alert" || fail "the alert is no longer on top and focused after the shell refused to minimise it"
    echo "   the shell refuses to minimise the alert (its frame has no minimise button), as under X11"
    screenshot 4-minimise-refused
  else
    shell_eval "$js_alert.minimize(); \"\"" >/dev/null
    wait_for 100 alert_minimised || fail "the shell did not minimise the alert"
    wait_for 100 state_is "files files" || fail "GNOME Files is not on top once the alert is minimised"
    screenshot 4-alert-minimised
    cp "$sample" "$folder/third.bin"
    wait_for 300 alert_on_top || fail "a detection left the minimised alert behind"
    alert_minimised && fail "the alert is on top but still minimised"
    echo "   a detection while minimised brings the alert back on top and focused"
    screenshot 5-detection-while-minimised
  fi

  # Further rows while the alert is the active window map nothing anew: on
  # Wayland each return was one map (first, second, from minimised), on
  # XWayland the window is never mapped again. Given time to come, a map too many
  # would show; one that has not come yet cannot fail the step.
  step="no flicker"
  cp "$sample" "$folder/fourth.bin"
  sleep 2
  maps=$(alert_maps)
  local want=3
  [ "$platform" = xcb ] && want=1
  [ "$maps" = "$want" ] || fail "the alert was mapped $maps times (expected $want: one per return)"
  state_is "alert alert" || fail "the alert is no longer on top and focused after a further detection"
  echo "   maps of the alert: $maps; a further detection while it is active maps nothing"

  kill "$monitor" "$nautilus" 2>/dev/null || true
  wait "$monitor" "$nautilus" 2>/dev/null || true
  wait_for 100 no_windows || fail "windows are left after the pass"
}

try_platform wayland wayland
[ -n "$xdisplay" ] || fail "the shell offers no XWayland display"
try_platform xwayland xcb
echo "   the alert comes back on top and focused on GNOME's Wayland, on Qt's Wayland platform and on XWayland"
