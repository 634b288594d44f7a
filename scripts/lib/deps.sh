# Sourced by scripts/run and scripts/test: installs what the build needs.
# Usage: velmorix_need PACKAGE... ; installs the missing ones (root) or says
# which apt-get line to run.

# apt-get that waits for the package manager's locks (another apt-get, an
# unattended upgrade) instead of failing at once: dpkg's lock through apt's
# own timeout, the package lists' lock (which that timeout does not cover)
# by trying again, for up to 10 minutes in all.
velmorix_apt() {
  local deadline=$(($(date +%s) + 600)) err rc
  err=$(mktemp)
  while :; do
    if apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$err"; then
      rm -f "$err"
      return 0
    fi
    rc=$?
    if grep -qiE 'could not get lock|unable to acquire|is held by process' "$err" && [ "$(date +%s)" -lt "$deadline" ]; then
      echo "apt-get $1: waiting for the package manager's lock" >&2
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}

# The package lists, fetched once per script; a failure (no network) leaves
# the lists as they were, which may still have what is missing.
velmorix_apt_update() {
  [ -n "${VELMORIX_APT_UPDATED:-}" ] && return 0
  velmorix_apt update -qq || echo "apt-get update failed; trying with the package lists as they are" >&2
  VELMORIX_APT_UPDATED=1
}

velmorix_need() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    velmorix_apt_update
    if ! velmorix_apt install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
      echo "cannot install ${missing[*]}: apt-get failed (its reason is above)" >&2
      return 1
    fi
  else
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# What every build of the monitor needs.
VELMORIX_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 xvfb xauth
  systemd util-linux bindfs fuse3 libfuse3-dev libcap2-bin xdotool
  libxcb1-dev libsystemd-dev liburing-dev desktop-file-utils python3
)

# What building, checking and trying the Debian package needs (scripts/package,
# scripts/lib/test-package.sh), and the window manager test.
VELMORIX_PACKAGE_PACKAGES=(
  debhelper dpkg-dev lintian desktop-file-utils appstream man-db systemd util-linux
  systemd-container mmdebstrap
)
VELMORIX_DESKTOP_PACKAGES=(mutter nautilus xdotool x11-utils imagemagick)
# GNOME's own Wayland session for the alert window's test on Wayland
# (scripts/lib/test-wayland.sh); gdbus asks the shell.
VELMORIX_WAYLAND_PACKAGES=(gnome-shell xwayland qt6-wayland nautilus libglib2.0-bin)
# The habits scripts/test checks: clang-tidy (scripts/lib/tidy.sh) and the
# format check (scripts/lib/format.sh).
VELMORIX_CHECK_PACKAGES=(clang-tidy-14 clang-format-14)

velmorix_configure() {  # build-dir [cmake args...]
  local dir=$1
  shift
  local gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$VELMORIX_ROOT" -B "$dir" "${gen[@]}" "$@"
  else
    cmake -S "$VELMORIX_ROOT" -B "$dir" "$@" >/dev/null
  fi
}
