# The package on this machine, where no container with systemd can boot:
# installed with apt-get, the installed programs tried (the monitor from the
# autostart entry's Exec line as an ordinary user, the hold service from its
# units, emulated: systemd-socket-activate and setpriv), a reinstall and an
# upgrade while another user reads a held file, the signature file's
# update rule and the man page, then purged, with a check that nothing of it
# is left. Puts back what it installed.
# Run by scripts/lib/test-package.sh (as root) with the built package and a
# later version of it, for an upgrade:
#   package-emulated.sh DEB FAKE_FILEMANAGER [UPGRADE_DEB]
set -euo pipefail
VELMORIX_ROOT=${VELMORIX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$VELMORIX_ROOT"
. scripts/lib/deps.sh
. scripts/lib/summary.sh

if dpkg-query -W -f='${Status}' velmorix 2>/dev/null | grep -q 'installed'; then
  echo "SKIP package test: velmorix is already installed on this machine; it is left alone"
  velmorix_summary_skip "package (emulated)" "velmorix is already installed on this machine; it is left alone"
  exit 0
fi
velmorix_need "${VELMORIX_PACKAGE_PACKAGES[@]}" xvfb x11-utils dbus
export DEBIAN_FRONTEND=noninteractive
deb=$1
fake_fm=$2
upgrade_deb=${3:-}

. scripts/lib/session.sh
. scripts/lib/package-upgrade.sh
session_start pkgtest
chmod 755 "$work"
made_run=""
brought=""
fail=0
failed() {
  echo "FAIL: $*" >&2
  fail=1
}
purge() {
  dpkg-query -W -f='${Status}' velmorix 2>/dev/null | grep -q 'installed' || return 0
  apt-get purge -y -qq -o DPkg::Lock::Timeout=600 velmorix >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  # What apt-get brought in for it goes too, so the machine is as found.
  if [ -n "$brought" ]; then
    # shellcheck disable=SC2086
    apt-get purge -y -qq -o DPkg::Lock::Timeout=600 $brought >>"$work/purge.log" 2>&1 || true
  fi
}
on_session_end() {
  purge
  [ -n "$made_run" ] && rm -rf "$made_run"
  return 0
}

echo "== apt-get install $(basename "$deb")"
before=$(dpkg-query -W -f='${Package} ${Status}\n' | awk '$NF == "installed" {print $1}' | sort)
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "$deb" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}
after=$(dpkg-query -W -f='${Package} ${Status}\n' | awk '$NF == "installed" {print $1}' | sort)
brought=$(comm -13 <(echo "$before") <(echo "$after") | grep -vx velmorix || true)
[ -z "$brought" ] || echo "   with: $(echo $brought)"
dpkg -L velmorix | sort >"$work/files"

echo "== what is installed"
for f in /usr/lib/velmorix/velmorix /usr/bin/velmorix-sigtool /etc/xdg/autostart/velmorix.desktop \
  /usr/share/applications/velmorix.desktop /usr/share/icons/hicolor/48x48/apps/velmorix.png \
  /var/lib/velmorix/Signature/main.db; do
  [ -e "$f" ] || failed "$f is missing"
done
[ "$(readlink /usr/lib/velmorix/Signature)" = /var/lib/velmorix/Signature ] || failed "/usr/lib/velmorix/Signature is no link to /var/lib/velmorix/Signature"
desktop-file-validate /etc/xdg/autostart/velmorix.desktop /usr/share/applications/velmorix.desktop || failed "a desktop entry does not validate"
appstreamcli validate --no-net --pedantic /usr/share/metainfo/com.velmorix.monitor.metainfo.xml >"$work/appstream.log" 2>&1 ||
  failed "the AppStream metadata does not validate: $(cat "$work/appstream.log")"
grep -qx 'NoDisplay=true' /etc/xdg/autostart/velmorix.desktop || failed "the autostart entry is shown in menus"
grep -qx 'X-GNOME-Autostart-enabled=true' /etc/xdg/autostart/velmorix.desktop || failed "the autostart entry is not enabled"
grep -qx 'TryExec=/usr/lib/velmorix/velmorix' /etc/xdg/autostart/velmorix.desktop || failed "the autostart entry has no TryExec"
# systemd's generator (sessions started through xdg-desktop-autostart.target)
# must make the entry's unit; it skips entries it cannot start as asked.
generator=/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator
if [ -x "$generator" ]; then
  mkdir -p "$work/generated"
  XDG_CONFIG_DIRS=/etc/xdg XDG_CONFIG_HOME="$work/no-config" "$generator" "$work/generated" "$work/generated" \
    "$work/generated" 2>"$work/generator.log" || true
  [ -f "$work/generated/app-velmorix@autostart.service" ] ||
    failed "systemd's autostart generator made no app-velmorix@autostart.service: $(cat "$work/generator.log")"
else
  echo "   SKIP the autostart generator: $generator is missing"
  velmorix_summary_note "package (emulated): the autostart generator was not tried: $generator is missing"
fi
if ! MANPAGER=cat MANWIDTH=80 man velmorix-sigtool 2>&1 | grep -q 'make and check the Velmorix monitor'; then
  failed "man velmorix-sigtool does not show the page"
fi
velmorix-sigtool check >"$work/check.out" 2>&1 || failed "velmorix-sigtool check of the installed file: $(cat "$work/check.out")"
grep -q '/usr/lib/velmorix/Signature/main.db: 1 entries' "$work/check.out" || failed "the default signature file is not the installed one: $(cat "$work/check.out")"

# The anti-virus test file: the standard 68 bytes.
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s' "$eicar" >"$work/eicar.com"
[ "$(stat -c %s "$work/eicar.com")" -eq 68 ] || failed "the EICAR file is not 68 bytes"
fp=$(velmorix-sigtool fingerprint "$work/eicar.com" | cut -f1)
grep -q "^$fp:EICAR-Test-File" /var/lib/velmorix/Signature/main.db || failed "the shipped main.db does not list the EICAR file ($fp)"

echo "== the hold service from its units"
socket_unit=$(grep -l . /lib/systemd/system/velmorix-holdd.socket 2>/dev/null || true)
holdd=""
if [ -z "$socket_unit" ]; then
  echo "   (this package has no hold service: held files stay readable to other programs)"
elif [ -d /run/systemd/system ]; then
  systemctl is-active --quiet velmorix-holdd.socket || failed "velmorix-holdd.socket is not active after the install"
  holdd=systemd
else
  # No systemd here: the socket as the unit makes it, the service as the unit
  # starts it, with the unit's capability bounding set and no new privileges.
  sock=$(sed -n 's/^ListenSequentialPacket=//p' /lib/systemd/system/velmorix-holdd.socket)
  exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/velmorix-holdd.service)
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' /lib/systemd/system/velmorix-holdd.service)
  bounding=-all
  for c in $caps; do bounding+=",+$(echo "${c#CAP_}" | tr 'A-Z' 'a-z')"; done
  [ -n "$sock" ] && [ -n "$exec_start" ] || failed "the units name no socket or no ExecStart"
  if [ ! -d "$(dirname "$sock")" ]; then
    made_run=$(dirname "$sock")
    mkdir -p "$made_run"
  fi
  # shellcheck disable=SC2086
  systemd-socket-activate --seqpacket -l "$sock" \
    setpriv --bounding-set="$bounding" --no-new-privs -- $exec_start >"$work/holdd.log" 2>&1 &
  pids+=($!)
  wait_for 100 test -S "$sock" || failed "no socket at $sock"
  chmod 0666 "$sock"
  echo "   $sock (bounding set $bounding, no new privileges): $exec_start"
  holdd=manual
fi

echo "== the monitor from the autostart entry, as an ordinary user"
uid=65534 gid=65534
as_user() {  # in the background only: it becomes the program, so $! is its pid
  exec setpriv --reuid=$uid --regid=$gid --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/run" DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-}" "$@"
}
mkdir -p "$work/home" "$work/run" "$work/watched"
chown $uid:$gid "$work/home" "$work/run" "$work/watched"
chmod 700 "$work/run"
cp "$fake_fm" "$work/fake-filemanager"
# Two copies of the test file: a 0600 one, which only the hold keeps from
# root, and a 0644 one, which only the hold keeps from another user.
install -o $uid -g $gid -m 0600 "$work/eicar.com" "$work/watched/eicar.com"
install -o $uid -g $gid -m 0644 "$work/eicar.com" "$work/watched/eicar-copy.com"

start_display 1024x768x24 || exit 1
DBUS_SESSION_BUS_ADDRESS=""
as_user dbus-daemon --config-file="$VELMORIX_ROOT/tests/process/private-bus.conf" --nofork --print-address=1 \
  >"$work/bus.address" 2>"$work/bus.log" &
pids+=($!)
wait_for 100 test -s "$work/bus.address" || { cat "$work/bus.log" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")

mkfifo "$work/fm.in"
as_user "$work/fake-filemanager" <"$work/fm.in" >"$work/fm.out" 2>&1 &
pids+=($!)
exec 4>"$work/fm.in"
wait_for 100 grep -q '^ready' "$work/fm.out" || failed "the stand-in file manager did not start"

exec_line=$(sed -n 's/^Exec=//p' /etc/xdg/autostart/velmorix.desktop)
echo "   Exec=$exec_line"
# shellcheck disable=SC2086
as_user $exec_line 2>"$work/monitor.log" &
monitor=$!
pids+=($monitor)

alert_shown() { xwininfo -root -tree 2>/dev/null | grep -q '"Velmorix Antivirus 2013"'; }
readable_by() {  # uid file: the read's error, or "read"
  local out
  if out=$(setpriv --reuid="$1" --regid="$1" --clear-groups -- env LC_ALL=C cat "$2" 2>&1 >/dev/null); then
    echo read
  else
    echo "${out##*: }"
  fi
}
[ "$(readable_by 0 "$work/watched/eicar.com")" = read ] || failed "root cannot read the test file before any hold"

echo "set /org/velmorix/pkgtest/window/1 file://$work/watched" >&4
if wait_for 300 alert_shown; then
  echo "   the alert window is shown"
else
  failed "the installed monitor showed no alert for $work/watched"
  cat "$work/monitor.log" >&2
fi

if [ -n "$holdd" ]; then
  # The alert shows before the second file is held: wait for both holds.
  held() { [ "$(readable_by 0 "$work/watched/eicar.com")" != read ] &&
    [ "$(readable_by 65533 "$work/watched/eicar-copy.com")" != read ]; }
  wait_for 100 held || true
  r=$(readable_by 0 "$work/watched/eicar.com")
  [ "$r" = "Operation not permitted" ] || failed "root's read of the held 0600 file: $r (expected: Operation not permitted)"
  r=$(readable_by 65533 "$work/watched/eicar-copy.com")
  [ "$r" = "Operation not permitted" ] || failed "another user's read of the held file: $r (expected: Operation not permitted)"
  echo "   another user's read of each held file: refused"
else
  echo "   SKIP the held files' refusal: no hold service in this package"
  velmorix_summary_note "package (emulated): the held files' refusal was not tried: no hold service in this package"
fi

# A start from the menu while this one runs hands over to it and ends with 0.
menu_line=$(sed -n 's/^Exec=//p' /usr/share/applications/velmorix.desktop)
menu_status=0
# shellcheck disable=SC2086
(as_user timeout 30 $menu_line) >"$work/menu.log" 2>&1 || menu_status=$?
[ "$menu_status" = 0 ] || failed "the menu entry's start ended with $menu_status: $(cat "$work/menu.log")"
grep -q 'handed over to it' "$work/menu.log" || failed "the menu entry's start did not hand over: $(cat "$work/menu.log")"
kill -0 "$monitor" 2>/dev/null || failed "the monitor ended at the menu entry's start"
alert_shown || failed "the alert window is gone after the menu entry's start"
echo "   the menu entry's start: $(cat "$work/menu.log")"

# A reinstall and an upgrade while another user (uid 65533, gid 65533) reads
# the held 0644 copy every 20 ms. Without systemd the maintainer scripts
# leave services alone, so this shows only that replacing the installed
# files keeps the running service holding; the box shows the units.
if [ -n "$holdd" ]; then
  echo "== apt-get install --reinstall, and an upgrade, while another user reads a held file every 20 ms"
  on_target() { "$@"; }
  target=""
  reads_dir=$work/reads
  mkdir -p "$reads_dir"
  chown 65533:65533 "$reads_dir"
  still_held() {  # label
    local r
    r=$(readable_by 65533 "$work/watched/eicar-copy.com")
    [ "$r" = "Operation not permitted" ] || failed "$1: another user's read of the held file after apt-get: $r"
  }
  apt_while_reading reinstall "$work/watched/eicar-copy.com" 65533 install -y --no-install-recommends --reinstall "$deb"
  still_held reinstall
  if [ -n "$upgrade_deb" ]; then
    apt_while_reading upgrade "$work/watched/eicar-copy.com" 65533 install -y --no-install-recommends "$upgrade_deb"
    still_held upgrade
    [ "$(dpkg-query -W -f='${Version}' velmorix)" = "$(dpkg-deb -f "$upgrade_deb" Version)" ] ||
      failed "the upgrade did not install $(dpkg-deb -f "$upgrade_deb" Version)"
    # The update rule below reinstalls what is installed now.
    deb=$upgrade_deb
  fi
fi

kill -TERM "$monitor"
status=0
wait "$monitor" || status=$?
[ "$status" -eq 0 ] || failed "the monitor ended with status $status after SIGTERM"
[ "$(readable_by 0 "$work/watched/eicar.com")" = read ] || failed "the test file stays held after the monitor ended"
if [ -n "$holdd" ] && grep -q 'held files stay readable' "$work/monitor.log"; then
  failed "the monitor did not use the hold service: $(cat "$work/monitor.log")"
fi
echo quit >&4
exec 4>&-

echo "== an update keeps a changed signature file"
db=/var/lib/velmorix/Signature/main.db
printf 'velmorix-package-test\n' >"$work/extra.bin"
velmorix-sigtool add "$db" "Package.Test" "$work/extra.bin" >/dev/null || failed "velmorix-sigtool add into $db"
cp "$db" "$work/changed.db"
dpkg -i "$deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log" >&2; failed "reinstalling the package"; }
cmp -s "$db" "$work/changed.db" || failed "the update replaced the changed $db"
cmp -s "$db.dpkg-dist" /usr/share/velmorix/main.db || failed "the update put no $db.dpkg-dist beside it"
cp /usr/share/velmorix/main.db "$db"
dpkg -i "$deb" >"$work/reinstall.log" 2>&1 || failed "reinstalling the package"
[ ! -e "$db.dpkg-dist" ] || failed "$db.dpkg-dist stays after the file is the shipped one again"

echo "== apt-get purge velmorix"
purge
left=()
existing=()
while read -r f; do
  [ "$f" = /. ] && continue
  [ -e "$f" ] || [ -L "$f" ] && existing+=("$f")
done <"$work/files"
# A folder another package owns (/usr/share/man/man1, ...) stays, rightly.
if [ ${#existing[@]} -gt 0 ]; then
  while read -r f; do left+=("$f"); done < <(LC_ALL=C dpkg-query -S "${existing[@]}" 2>&1 >/dev/null |
    sed -n 's/^dpkg-query: no path found matching pattern //p')
fi
for f in /var/lib/velmorix /usr/lib/velmorix /etc/systemd/system/sockets.target.wants/velmorix-holdd.socket \
  /var/lib/systemd/deb-systemd-helper-enabled/velmorix-holdd.socket.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/sockets.target.wants/velmorix-holdd.socket \
  /var/lib/systemd/deb-systemd-helper-masked/velmorix-holdd.socket; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done
[ ${#left[@]} -eq 0 ] || failed "left after the purge: ${left[*]}"
dpkg-query -W -f='${Status}' velmorix 2>/dev/null | grep -q 'installed' && failed "velmorix is still installed"

if [ $fail -ne 0 ]; then
  echo "The package test failed. Monitor output:" >&2
  cat "$work/monitor.log" >&2 || true
  exit 1
fi
echo "== package test passed"
