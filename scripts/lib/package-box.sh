# The package on a real systemd: a fresh Debian 12 (mmdebstrap of bookworm
# from this machine's own Debian mirror, the tarball kept under build-deb/box/
# for the next run) booted with systemd-nspawn -b, the fanotify system calls
# allowed. Inside it, as a user would: the package installed with apt-get as
# the README says; the socket listening, also after a reboot; a desktop user
# (uid 1000, systemd --user by lingering) whose autostart unit, made by
# systemd's generator, runs the monitor on Xvfb with a session bus and the
# stand-in file manager: EICAR detected and held, root's read refused, the
# refusal in the service's journal. Then the failure paths: the socket
# started after the monitor (the next detection is held, and the one before
# it too); a reinstall and an upgrade (UPGRADE_DEB, a later version) while
# another user reads a held file (no read succeeds, the service is not
# restarted, apt warns of nothing); a boot without the fanotify allowance
# (the service stays up, the socket stays active, the monitor says why);
# remove (the service stops with its socket; the entry's TryExec
# keeps the generator from making a unit) and purge (nothing left).
# Nothing is installed on this machine itself.
#   package-box.sh DEB FAKE_FILEMANAGER [UPGRADE_DEB]
# Exit status 3 (with the reason on stdout) where no container can boot here.
set -euo pipefail
VELMORIX_ROOT=${VELMORIX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$VELMORIX_ROOT"
. scripts/lib/deps.sh
deb=$1
fake_fm=$2
upgrade_deb=${3:-}
export DEBIAN_FRONTEND=noninteractive

cannot() {
  echo "CANNOT boot a Debian 12 container with systemd here: $*"
  exit 3
}
velmorix_need systemd-container mmdebstrap util-linux >/dev/null 2>&1 || true
for tool in systemd-nspawn mmdebstrap nsenter; do
  command -v "$tool" >/dev/null || cannot "$tool is missing (apt-get install systemd-container mmdebstrap)"
done
[ -d /sys/fs/cgroup ] || cannot "no cgroup file system at /sys/fs/cgroup"

# This machine's own mirror for Debian 12, from its apt sources.
mirror_lines() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
           if ($(i + 1) ~ /^bookworm(-updates|-security)?$/) print "deb " $i " " $(i + 1) " main" }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush(   n, m, a, b, u, s) {
           if (types ~ /(^| )deb( |$)/) {
             n = split(uris, u, " "); m = split(suites, s, " ")
             for (a = 1; a <= n; a++) for (b = 1; b <= m; b++)
               if (s[b] ~ /^bookworm(-updates|-security)?$/) print "deb " u[a] " " s[b] " main"
           }
           types = uris = suites = ""
         }
         /^[ \t]*$/ { flush(); next }
         /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
         /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
         /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
         END { flush() }' "$f"
  done | sort -u
}
mirrors=$(mirror_lines)
[ -n "$mirrors" ] || cannot "this machine's apt sources name no Debian 12 (bookworm) mirror"

# What the box holds besides Debian's essential packages: systemd as PID 1,
# logind and the user's session bus, a virtual display, and what the package
# depends on (so that the install needs no download; apt fetches it otherwise).
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^$' |
  grep -v '^\$' | sort -u | paste -sd, -)
# systemd-journal-remote: the collector and the uploader an administrator of
# many desktops uses, tried with the monitor's record.
include="systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd,xvfb,x11-utils,procps,systemd-journal-remote,$deps"
boxes=$VELMORIX_ROOT/build-deb/box
mkdir -p "$boxes"
key=$(printf '%s\n%s\n' "$mirrors" "$include" | sha256sum | cut -c1-16)
tarball=$boxes/bookworm-$key.tar
if [ ! -s "$tarball" ]; then
  echo "== mmdebstrap bookworm (kept as $(basename "$tarball") for the next run)"
  rm -f "$boxes"/bookworm-*.tar
  t0=$(date +%s)
  echo "$mirrors" >"$boxes/mirrors.list"
  if ! mmdebstrap --variant=apt --format=tar --include="$include" bookworm "$tarball.part" "$boxes/mirrors.list" \
    >"$boxes/mmdebstrap.log" 2>&1; then
    tail -n 20 "$boxes/mmdebstrap.log"
    rm -f "$tarball.part"
    cannot "mmdebstrap could not bootstrap bookworm (log: $boxes/mmdebstrap.log)"
  fi
  mv "$tarball.part" "$tarball"
  echo "   $(du -h "$tarball" | cut -f1) in $(($(date +%s) - t0)) s"
else
  echo "== the bootstrapped bookworm of an earlier run: $(basename "$tarball")"
fi

. scripts/lib/session.sh  # wait_for
. scripts/lib/package-upgrade.sh
work=$(mktemp -d /tmp/velmorix-pkgbox-XXXXXX)
box=$(mktemp -d "$boxes/root-XXXXXX")
machine=velmorix-box-$$
box_pid=""
leader=""
fail=0
began=$(date +%s)
failed() {
  echo "FAIL: $*" >&2
  fail=1
}
# The box goes first: its processes hold its folder.
cleanup() {
  box_halt || true
  rm -rf "$box" "$work"
}
trap cleanup EXIT

echo "== a fresh Debian 12 in $(basename "$box")"
tar -C "$box" -xf "$tarball"
echo "$machine" >"$box/etc/hostname"
# A minimal install, as many are: recommended packages are not pulled in.
echo 'APT::Install-Recommends "false";' >"$box/etc/apt/apt.conf.d/90velmorix-box"
mkdir -p "$box/root/build-deb" "$box/opt/velmorix-test"
cp "$deb" "$box/root/build-deb/"
cp "$fake_fm" "$box/opt/velmorix-test/fake-filemanager"

in_box() { nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
as_ann() {
  nsenter -t "$leader" -a -- setpriv --reuid=1000 --regid=1000 --init-groups -- env -i PATH=/usr/bin:/bin \
    HOME=/home/ann USER=ann LOGNAME=ann LC_ALL=C.UTF-8 XDG_RUNTIME_DIR=/run/user/1000 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus "$@"
}
boots=0
box_boot() {  # nspawn options...
  boots=$((boots + 1))
  local log=$work/boot$boots.log
  systemd-nspawn -q -D "$box" -M "$machine" -b --register=no --keep-unit --console=pipe "$@" \
    </dev/null >"$log" 2>&1 &
  box_pid=$!
  leader=""
  local _
  for _ in $(seq 300); do
    leader=$(pgrep -P "$box_pid" -x systemd || true)
    [ -n "$leader" ] && break
    kill -0 "$box_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$leader" ]; then
    cat "$log" >&2
    return 1
  fi
  # Until its manager answers, then until the boot has ended.
  local state=""
  for _ in $(seq 1200); do
    state=$(timeout 120 nsenter -t "$leader" -a -- systemctl is-system-running --wait 2>/dev/null || true)
    [ -n "$state" ] && break
    kill -0 "$box_pid" 2>/dev/null || break
    sleep 0.1
  done
  case $state in
    running) ;;
    degraded) echo "   (the box boots degraded: $(in_box systemctl --failed --no-legend --plain | cut -d' ' -f1 | paste -sd' ' -))" ;;
    *) cat "$log" >&2; return 1 ;;
  esac
}
box_halt() {  # reboot or poweroff: nspawn ends with the boot either way
  [ -n "$box_pid" ] || return 0
  if kill -0 "$box_pid" 2>/dev/null; then
    [ -n "$leader" ] && nsenter -t "$leader" -a -- systemctl "${1:-poweroff}" >/dev/null 2>&1 || kill -TERM "$box_pid"
    local _
    for _ in $(seq 600); do kill -0 "$box_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$box_pid" 2>/dev/null && kill -KILL "$box_pid"
  fi
  wait "$box_pid" 2>/dev/null || true
  box_pid=""
  leader=""
}
fanotify=(--system-call-filter='fanotify_init fanotify_mark')

t0=$(date +%s)
box_boot "${fanotify[@]}" || cannot "systemd-nspawn -b did not boot the box to a running system (log above)"
echo "   booted with systemd $(in_box systemctl --version | head -n1 | cut -d' ' -f2) in $(($(date +%s) - t0)) s"

echo "== apt-get install ./build-deb/$(basename "$deb") (as the README says)"
if ! in_box sh -c "cd /root && apt-get install -y ./build-deb/$(basename "$deb")" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  failed "the package does not install on a fresh Debian 12"
  exit 1
fi
in_box dpkg -L velmorix | sort >"$work/files"

echo "== the installed package"
for f in /usr/lib/velmorix/velmorix /usr/lib/velmorix/velmorix-holdd /usr/bin/velmorix-sigtool \
  /etc/xdg/autostart/velmorix.desktop /usr/share/applications/velmorix.desktop \
  /usr/share/icons/hicolor/48x48/apps/velmorix.png /var/lib/velmorix/Signature/main.db; do
  [ -e "$box$f" ] || failed "$f is missing"
done
[ "$(readlink "$box/usr/lib/velmorix/Signature")" = /var/lib/velmorix/Signature ] ||
  failed "/usr/lib/velmorix/Signature is no link to /var/lib/velmorix/Signature"
# GNOME reads the entries as the desktop entry standard has them.
velmorix_need desktop-file-utils appstream man-db >/dev/null
desktop-file-validate "$box/etc/xdg/autostart/velmorix.desktop" "$box/usr/share/applications/velmorix.desktop" ||
  failed "a desktop entry does not validate"
appstreamcli validate --no-net --pedantic "$box/usr/share/metainfo/com.velmorix.monitor.metainfo.xml" \
  >"$work/appstream.log" 2>&1 || failed "the AppStream metadata does not validate: $(cat "$work/appstream.log")"
entry=$box/etc/xdg/autostart/velmorix.desktop
grep -qx 'NoDisplay=true' "$entry" || failed "the autostart entry is shown in menus"
grep -qx 'X-GNOME-Autostart-enabled=true' "$entry" || failed "the autostart entry is not enabled"
grep -qx 'TryExec=/usr/lib/velmorix/velmorix' "$entry" || failed "the autostart entry has no TryExec"
MANPAGER=cat MANWIDTH=80 man -l "$box/usr/share/man/man1/velmorix-sigtool.1.gz" 2>&1 |
  grep -q 'make and check the Velmorix monitor' || failed "the man page velmorix-sigtool(1) does not show"

sock=/run/velmorix/holdd.sock
socket_listens() {
  [ "$(in_box systemctl is-active velmorix-holdd.socket)" = active ] && in_box test -S "$sock" &&
    [ "$(in_box stat -c %a "$sock")" = 666 ]
}
socket_listens || failed "velmorix-holdd.socket is not active and listening at $sock after the install"
in_box systemctl is-enabled --quiet velmorix-holdd.socket || failed "velmorix-holdd.socket is not enabled"
score=$(in_box systemd-analyze security velmorix-holdd.service 2>/dev/null | grep 'Overall exposure level' |
  sed 's/.*: \([0-9.]*\).*/\1/')
echo "   systemd-analyze security velmorix-holdd.service: ${score:-?}"
awk -v s="${score:-99}" 'BEGIN { exit !(s <= 3.1) }' || failed "the service's exposure is ${score:-unknown}, above 3.1"

echo "== the signature file's update rule"
db=/var/lib/velmorix/Signature/main.db
printf 'velmorix-package-test\n' >"$box/root/extra.bin"
in_box velmorix-sigtool add "$db" "Package.Test" /root/extra.bin >/dev/null || failed "velmorix-sigtool add into $db"
cp "$box$db" "$work/changed.db"
in_box dpkg -i "/root/build-deb/$(basename "$deb")" >"$work/reinstall.log" 2>&1 ||
  { cat "$work/reinstall.log" >&2; failed "reinstalling the package"; }
cmp -s "$box$db" "$work/changed.db" || failed "the update replaced the changed $db"
cmp -s "$box$db.dpkg-dist" "$box/usr/share/velmorix/main.db" || failed "the update put no $db.dpkg-dist beside it"
cp "$box/usr/share/velmorix/main.db" "$box$db"
in_box dpkg -i "/root/build-deb/$(basename "$deb")" >"$work/reinstall.log" 2>&1 || failed "reinstalling the package"
[ ! -e "$box$db.dpkg-dist" ] || failed "$db.dpkg-dist stays after the file is the shipped one again"

echo "== a desktop user, uid 1000, with systemd --user from log-in to log-in (lingering)"
in_box useradd -m -u 1000 -U -s /bin/bash ann
in_box loginctl enable-linger ann

echo "== reboot"
box_halt reboot
t0=$(date +%s)
box_boot "${fanotify[@]}" || { failed "the box did not boot again"; exit 1; }
echo "   up again in $(($(date +%s) - t0)) s"
socket_listens || failed "velmorix-holdd.socket is not listening after the reboot"

# The user's desktop: a virtual display and the stand-in file manager on the
# user's session bus, the display in the user manager's environment.
user_manager() { [ "$(in_box systemctl is-active user@1000.service)" = active ]; }
fm_pid=""
desktop_up() {
  wait_for 300 user_manager || { failed "systemd --user of uid 1000 did not start"; return 1; }
  rm -f "$box/home/ann/display"
  # Its complaints go to the journal, not into the display's file: the box
  # shares this machine's abstract sockets, so a display number may be taken
  # and Xvfb says so before it picks another.
  as_ann systemd-run --user --quiet --unit=velmorix-xvfb -p StandardOutput=file:/home/ann/display \
    -p StandardError=journal Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp
  wait_for 200 grep -qx '[0-9][0-9]*' "$box/home/ann/display" ||
    { failed "Xvfb gave no display: $(head -c 300 "$box/home/ann/display")"; return 1; }
  display=":$(head -n1 "$box/home/ann/display")"
  as_ann systemctl --user set-environment DISPLAY="$display"
  rm -f "$box/home/ann/fm.in" "$box/home/ann/fm.out"
  as_ann mkfifo /home/ann/fm.in
  as_ann /opt/velmorix-test/fake-filemanager <"$box/home/ann/fm.in" >"$box/home/ann/fm.out" 2>&1 &
  fm_pid=$!
  exec 4>"$box/home/ann/fm.in"
  wait_for 100 grep -q '^ready' "$box/home/ann/fm.out" || { failed "the stand-in file manager did not start"; return 1; }
}
desktop_down() {
  as_ann systemctl --user stop velmorix-test-session.target app-velmorix@autostart.service velmorix-xvfb.service \
    >/dev/null 2>&1 || true
  echo quit >&4 || true
  exec 4>&-
  wait "$fm_pid" 2>/dev/null || true
}
# What a session that starts its autostart entries through systemd does:
# its target wants xdg-desktop-autostart.target (which refuses a start by hand).
session_autostart() {
  if [ ! -f "$box/home/ann/.config/systemd/user/velmorix-test-session.target" ]; then
    as_ann mkdir -p /home/ann/.config/systemd/user
    printf '[Unit]\nDescription=A desktop session, as the package test makes it\nWants=xdg-desktop-autostart.target\n' |
      as_ann sh -c 'cat >/home/ann/.config/systemd/user/velmorix-test-session.target'
    as_ann systemctl --user daemon-reload
  fi
  as_ann systemctl --user start velmorix-test-session.target || failed "the session's target did not start"
  wait_for 100 monitor_running || failed "app-velmorix@autostart.service did not start the monitor"
}
monitor_running() { [ "$(as_ann systemctl --user is-active app-velmorix@autostart.service)" = active ]; }
# This boot's journal only.
# (The monitor's lines by its name: journald in a container on a host with
# the legacy cgroup hierarchy may not tell the user unit.)
monitor_log() { in_box journalctl -b -q --no-pager -o cat -t velmorix; }
holdd_log() { in_box journalctl -b -q --no-pager -o cat -u velmorix-holdd.service; }
monitor_says() { monitor_log | grep -qF "$1"; }
holdd_says() { holdd_log | grep -qF "$1"; }

eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
folders=0
# A new folder with the test file, shown in the stand-in file manager.
show_eicar() {  # name [umask]: 077 by default, 022 for a file others may read
  local dir=/home/ann/$1
  as_ann sh -c "umask ${2:-077} && mkdir -p $dir"
  printf '%s' "$eicar" | as_ann sh -c "umask ${2:-077} && cat >$dir/eicar.com"
  folders=$((folders + 1))
  echo "set /org/velmorix/box/window/$folders file://$dir" >&4
}
alert_shown() {
  as_ann env DISPLAY="$display" xwininfo -root -tree 2>/dev/null | grep -q '"Velmorix Antivirus 2013"'
}
read_as() {  # uid file: "read", or the read's error
  local out
  if out=$(in_box setpriv --reuid="$1" --regid="$1" --clear-groups -- cat "$2" 2>&1 >/dev/null); then
    echo read
  else
    echo "${out##*: }"
  fi
}
refused_to_root() { [ "$(read_as 0 "$1")" = "Operation not permitted" ]; }

echo "== the monitor from the generator's app-velmorix@autostart.service"
desktop_up || exit 1
unit=/run/user/1000/systemd/generator.late/app-velmorix@autostart.service
in_box test -f "$unit" || failed "systemd's autostart generator made no app-velmorix@autostart.service"
session_autostart
show_eicar watched
wait_for 300 alert_shown || failed "the monitor showed no alert for the EICAR file"
wait_for 100 refused_to_root /home/ann/watched/eicar.com ||
  failed "root's read of the held file: $(read_as 0 /home/ann/watched/eicar.com) (expected: Operation not permitted)"
echo "   EICAR detected and held; root's read: $(read_as 0 /home/ann/watched/eicar.com)"
refusal="velmorix-holdd: refused read of /home/ann/watched/eicar.com to process"
wait_for 100 holdd_says "$refusal" ||
  failed "the journal of velmorix-holdd.service shows no refusal: $(holdd_log | tail -n 5)"
echo "   journal: $(holdd_log | grep -F "$refusal" | head -n1)"

echo "== the menu entry while the autostarted monitor runs: it hands over and ends with 0"
menu_line=$(sed -n 's/^Exec=//p' "$box/usr/share/applications/velmorix.desktop")
menu_status=0
# shellcheck disable=SC2086
as_ann env DISPLAY="$display" timeout 30 $menu_line >"$work/menu.log" 2>&1 || menu_status=$?
[ "$menu_status" = 0 ] || failed "the menu entry's start ended with $menu_status: $(cat "$work/menu.log")"
grep -q 'handed over to it' "$work/menu.log" || failed "the menu entry's start did not hand over: $(cat "$work/menu.log")"
monitor_running || failed "the autostarted monitor ended at the menu entry's start"
# shellcheck disable=SC2016
# The loop's status is its last test's; the count alone matters. A
# monitor's reader processes run its own program under their own name.
monitors=$(in_box sh -c 'for p in /proc/[0-9]*; do [ "$(readlink $p/exe 2>/dev/null)" = /usr/lib/velmorix/velmorix ] && [ "$(cat $p/comm 2>/dev/null)" != velmorix-reader ] && echo $p; done; true' | wc -l)
[ "$monitors" = 1 ] || failed "$monitors monitors run after the menu entry's start (expected 1)"
alert_shown || failed "the alert window is gone after the menu entry's start"
echo "   $(cat "$work/menu.log")"

echo "== the record in the journal: a signature load, a detection, \"Clean Check\" and \"Ignore\", by their MESSAGE_ID"
loaded_id=449c3f148a3c45848357389a40820411
detected_id=46b3e6f385f34afface9dbd50e5ff838
deleted_id=2746d85431c54234b0e08b505b0c2133
ignored_id=a1c89c899e9745b48daab037188b82a8
has_entry() {  # journalctl-options... MESSAGE_ID=ID FIELD=VALUE...: an entry with all of them
  local out
  out=$(in_box journalctl -q --no-pager -o export "$@") || return 1
  grep -q '^MESSAGE_ID=' <<<"$out"
}
field_of() {  # journalctl-options... FIELD MESSAGE_ID=ID: the field's value in the last such entry
  local field=$1
  shift
  in_box journalctl -q --no-pager -o export -n 1 "$@" | sed -n "s/^$field=//p" | head -n1
}
sigfile=/usr/lib/velmorix/Signature/main.db
wait_for 100 has_entry -b MESSAGE_ID=$loaded_id VELMORIX_SOURCE=$sigfile SYSLOG_IDENTIFIER=velmorix ||
  failed "no signature load entry for $sigfile: $(monitor_log | tail -n 3)"
echo "   signature load: $(field_of VELMORIX_ENTRIES -b MESSAGE_ID=$loaded_id) entries from $sigfile"
wait_for 100 has_entry -b MESSAGE_ID=$detected_id VELMORIX_PATH=/home/ann/watched/eicar.com \
  VELMORIX_SIGNATURE=EICAR-Test-File VELMORIX_USER=ann ||
  failed "no detection entry for /home/ann/watched/eicar.com: $(in_box journalctl -b -q --no-pager -o verbose -t velmorix | tail -n 20)"
echo "   detection: inode $(field_of VELMORIX_INODE -b MESSAGE_ID=$detected_id VELMORIX_PATH=/home/ann/watched/eicar.com)" \
  "(stat: $(in_box stat -c %i /home/ann/watched/eicar.com))"
# The buttons, clicked in the box's display from here (the box shares this
# machine's abstract sockets): a control's middle in the window's pixels,
# from its place in twips (the client area is 8340 x 5160).
alert=""
find_box_alert() {
  alert=$(DISPLAY=$display xdotool search --onlyvisible --name '^Velmorix Antivirus 2013$' 2>/dev/null | head -n1) &&
    [ -n "$alert" ]
}
click() {  # left top width height
  local WIDTH HEIGHT
  eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$alert")"
  DISPLAY=$display xdotool mousemove --window "$alert" $((($1 + $3 / 2) * WIDTH / 8340)) \
    $((($2 + $4 / 2) * HEIGHT / 5160)) click 1
}
clean_checked() {
  find_box_alert || return 1
  click 7200 4680 1215 255  # "Check All"
  click 120 4680 1695 375   # "Clean Check"
  sleep 0.3
  in_box test ! -e /home/ann/watched/eicar.com
}
if command -v xdotool >/dev/null; then
  wait_for 100 clean_checked || failed "\"Clean Check\" did not delete /home/ann/watched/eicar.com"
  wait_for 100 has_entry -b MESSAGE_ID=$deleted_id VELMORIX_PATH=/home/ann/watched/eicar.com VELMORIX_DELETED=1 ||
    failed "no \"Clean Check\" entry for /home/ann/watched/eicar.com"
  echo "   \"Clean Check\": $(in_box journalctl -b -q --no-pager -o cat MESSAGE_ID=$deleted_id | tail -n1)"
  show_eicar ignored
  wait_for 300 refused_to_root /home/ann/ignored/eicar.com || failed "the file to ignore is not held"
  ignored() {
    find_box_alert || return 1
    click 1920 4680 1695 375  # "Ignore"
    sleep 0.3
    [ "$(read_as 0 /home/ann/ignored/eicar.com)" = read ]
  }
  wait_for 100 ignored || failed "\"Ignore\" did not release /home/ann/ignored/eicar.com"
  # Both rows, and both holds: "Clean Check" leaves its file's row and hold.
  wait_for 100 has_entry -b MESSAGE_ID=$ignored_id VELMORIX_PATH=/home/ann/ignored/eicar.com VELMORIX_ROWS=2 \
    VELMORIX_RELEASED=2 ||
    failed "no \"Ignore\" entry naming /home/ann/ignored/eicar.com"
  echo "   \"Ignore\": $(in_box journalctl -b -q --no-pager -o cat MESSAGE_ID=$ignored_id | tail -n1)"
else
  failed "xdotool is missing here: the alert's buttons cannot be clicked"
fi
echo "   as ann: journalctl --user -t velmorix shows $(as_ann journalctl --user -q --no-pager -t velmorix 2>/dev/null | wc -l) lines"

echo "== the record collected: systemd-journal-upload to a systemd-journal-remote on the loopback"
in_box mkdir -p /var/tmp/collected
# A port of its own: the package's socket unit may hold 19532.
in_box systemd-run --quiet --unit=velmorix-collector /lib/systemd/systemd-journal-remote \
  --listen-http=127.0.0.1:19599 --output=/var/tmp/collected/ ||
  failed "systemd-journal-remote did not start"
uploaded() {
  in_box timeout 60 /lib/systemd/systemd-journal-upload --url=http://127.0.0.1:19599 --follow=no \
    --save-state=/var/tmp/upload.state >>"$work/upload.log" 2>&1
}
wait_for 100 uploaded || failed "systemd-journal-upload did not upload: $(tail -n 3 "$work/upload.log")"
collected() { has_entry --directory=/var/tmp/collected "$@"; }
for kind in "$loaded_id VELMORIX_SOURCE=$sigfile" "$detected_id VELMORIX_PATH=/home/ann/watched/eicar.com" \
  "$deleted_id VELMORIX_PATH=/home/ann/watched/eicar.com" "$ignored_id VELMORIX_PATH=/home/ann/ignored/eicar.com"; do
  # shellcheck disable=SC2086
  set -- $kind
  wait_for 100 collected "MESSAGE_ID=$1" "$2" SYSLOG_IDENTIFIER=velmorix ||
    failed "the collector has no entry MESSAGE_ID=$1 $2"
done
echo "   the collector has $(in_box journalctl -q --no-pager --directory=/var/tmp/collected -o cat -t velmorix | wc -l)" \
  "entries of the monitor, e.g.: $(in_box journalctl -q --no-pager --directory=/var/tmp/collected -o cat MESSAGE_ID=$detected_id | head -n1)"
in_box systemctl stop velmorix-collector.service || true

echo "== the socket started after the monitor"
as_ann systemctl --user stop velmorix-test-session.target app-velmorix@autostart.service
in_box systemctl stop velmorix-holdd.socket velmorix-holdd.service
session_autostart
wait_for 100 monitor_says 'held files stay readable' ||
  failed "the monitor started without the socket does not say so: $(monitor_log | tail -n 3)"
show_eicar before-socket
wait_for 300 alert_shown || failed "no alert for the file detected without a service"
[ "$(read_as 0 /home/ann/before-socket/eicar.com)" = read ] || failed "a file was held without a service"
in_box systemctl start velmorix-holdd.socket
show_eicar after-socket
wait_for 100 refused_to_root /home/ann/after-socket/eicar.com ||
  failed "the detection after the socket started is not held: $(read_as 0 /home/ann/after-socket/eicar.com)"
wait_for 100 refused_to_root /home/ann/before-socket/eicar.com ||
  failed "the file detected before the socket started is not passed on: $(read_as 0 /home/ann/before-socket/eicar.com)"
monitor_log | grep -q 'holds are back' || failed "the monitor does not say that holds are back: $(monitor_log | tail -n 3)"
echo "   the next detection is held, and the one before the socket too"
echo "   the monitor said: $(monitor_log | grep -E 'held files stay readable|holds are back' | cut -c1-150 | paste -sd'|' -)"

# Reinstall and upgrade with a file held: another user (uid 1001, gid 1001)
# reads a world-readable held file every 20 ms all through apt-get.
echo "== apt-get install --reinstall, and an upgrade, while another user reads a held file every 20 ms"
in_box useradd -m -u 1001 -U -s /bin/bash bob
held_file=/home/ann/upgrade/eicar.com
show_eicar upgrade 022
refused_to_bob() { [ "$(read_as 1001 "$held_file")" = "Operation not permitted" ]; }
wait_for 300 refused_to_bob || failed "the world-readable held file, read by uid 1001: $(read_as 1001 "$held_file")"
holdd_pid=$(in_box systemctl show -P MainPID velmorix-holdd.service)
on_target() { in_box "$@"; }
target=$box
reads_dir=/home/bob
kept_running() {  # label: the same service, and the file still held
  local now
  now=$(in_box systemctl show -P MainPID velmorix-holdd.service)
  [ "$now" = "$holdd_pid" ] || failed "$1: the hold service was restarted (pid $holdd_pid, now $now)"
  refused_to_bob || failed "$1: the file is no longer held after apt-get: $(read_as 1001 "$held_file")"
  refused_to_root "$held_file" || failed "$1: root's read after apt-get: $(read_as 0 "$held_file")"
}
note='velmorix: a running hold service goes on with the version it started with'
apt_while_reading reinstall "$held_file" 1001 install -y --reinstall "./build-deb/$(basename "$deb")"
kept_running reinstall
! grep -qF "$note" "$work/reinstall.log" || failed "a reinstall of the same version says the service keeps running"
if [ -n "$upgrade_deb" ]; then
  mkdir -p "$box/root/build-deb/upgrade"
  cp "$upgrade_deb" "$box/root/build-deb/upgrade/"
  apt_while_reading upgrade "$held_file" 1001 install -y "./build-deb/upgrade/$(basename "$upgrade_deb")"
  kept_running upgrade
  [ "$(in_box dpkg-query -W -f='${Version}' velmorix)" = "$(dpkg-deb -f "$upgrade_deb" Version)" ] ||
    failed "the upgrade did not install $(dpkg-deb -f "$upgrade_deb" Version)"
  grep -qF "$note" "$work/upgrade.log" || failed "the upgrade does not say that the old service keeps running"
  # The restart the note offers: the new service, and the monitor holds again.
  t0=$(date +%s.%N)
  in_box systemctl restart velmorix-holdd.service
  wait_for 300 refused_to_bob || failed "the file is not held again after systemctl restart: $(read_as 1001 "$held_file")"
  echo "   systemctl restart velmorix-holdd.service: pid $holdd_pid -> $(in_box systemctl show -P MainPID velmorix-holdd.service)," \
    "the file held again $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after the restart began"
else
  echo "   SKIP the upgrade: no later package given"
fi
desktop_down

echo "== a boot where the kernel gives the service no fanotify group (no system call allowance)"
box_halt reboot
box_boot || { failed "the box did not boot without the allowance"; exit 1; }
desktop_up || exit 1
session_autostart
for n in 1 2 3; do show_eicar nogroup$n; done
wait_for 300 monitor_says 'the hold service answers' ||
  failed "the monitor does not say that the kernel refused: $(monitor_log | tail -n 3)"
for n in 1 2 3; do
  [ "$(read_as 0 /home/ann/nogroup$n/eicar.com)" = read ] || failed "a file was held without a fanotify group"
done
[ "$(in_box systemctl is-active velmorix-holdd.socket)" = active ] || failed "the socket did not stay active"
[ "$(in_box systemctl is-active velmorix-holdd.service)" = active ] || failed "the service did not stay up"
restarts=$(in_box systemctl show -P NRestarts velmorix-holdd.service)
[ "$restarts" = 0 ] || failed "the service was restarted $restarts times"
said=$(holdd_log | grep -c 'every hold is refused' || true)
[ "$said" = 1 ] || failed "the service said why $said times (expected once): $(holdd_log | tail -n 5)"
echo "   socket $(in_box systemctl is-active velmorix-holdd.socket), service $(in_box systemctl is-active velmorix-holdd.service), $restarts restarts"
echo "   the service said: $(holdd_log | grep 'every hold is refused')"
echo "   the monitor said: $(monitor_log | grep 'the hold service answers' | head -n1)"
desktop_down

echo "== apt-get remove velmorix: the autostart entry stays (a conffile), its TryExec keeps it from starting"
in_box systemctl start velmorix-holdd.service
in_box apt-get remove -y velmorix >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; failed "apt-get remove"; }
for u in velmorix-holdd.socket velmorix-holdd.service; do
  [ "$(in_box systemctl is-active "$u")" = inactive ] || failed "$u is $(in_box systemctl is-active "$u") after remove"
done
! grep -qiE '^W:|warning|can still be activated' "$work/remove.log" ||
  failed "apt-get remove warns: $(grep -iE '^W:|warning|can still be activated' "$work/remove.log")"
[ -f "$box/etc/xdg/autostart/velmorix.desktop" ] || failed "the autostart entry went with remove"
as_ann systemctl --user daemon-reload
in_box test ! -e "$unit" || failed "the generator still makes a unit for the removed program"
in_box test ! -e /run/velmorix || failed "/run/velmorix stays after remove"

echo "== apt-get purge velmorix"
in_box apt-get purge -y velmorix >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; failed "apt-get purge"; }
left=()
while read -r f; do
  [ "$f" = /. ] && continue
  if in_box test -e "$f" -o -L "$f"; then
    # A folder another package owns (/usr/share/man/man1, ...) stays, rightly.
    in_box dpkg-query -S "$f" >/dev/null 2>&1 || left+=("$f")
  fi
done <"$work/files"
for f in /var/lib/velmorix /usr/lib/velmorix /run/velmorix /etc/xdg/autostart/velmorix.desktop \
  /etc/systemd/system/sockets.target.wants/velmorix-holdd.socket \
  /var/lib/systemd/deb-systemd-helper-enabled/velmorix-holdd.socket.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/sockets.target.wants/velmorix-holdd.socket \
  /var/lib/systemd/deb-systemd-helper-masked/velmorix-holdd.socket; do
  in_box test -e "$f" -o -L "$f" && left+=("$f")
done
[ ${#left[@]} -eq 0 ] || failed "left after the purge: ${left[*]}"
box_halt poweroff

if [ $fail -ne 0 ]; then
  echo "The package test on a real systemd failed." >&2
  exit 1
fi
echo "== package test on a real systemd passed ($boots boots, $(($(date +%s) - began)) s)"
