# Sourced by scripts/run and scripts/test: installs what the build needs.
# Usage: velmorix_need PACKAGE... ; installs the missing ones (root) or says
# which apt-get line to run.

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
    if [ -z "${VELMORIX_APT_UPDATED:-}" ]; then
      apt-get update -qq || true
      VELMORIX_APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# What every build of the monitor needs.
VELMORIX_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 xvfb xauth
  systemd util-linux bindfs fuse3 libfuse3-dev libcap2-bin xdotool
  libxcb1-dev
)

# What building, checking and trying the Debian package needs (scripts/package,
# scripts/lib/test-package.sh), and the window manager test.
VELMORIX_PACKAGE_PACKAGES=(
  debhelper dpkg-dev lintian desktop-file-utils appstream man-db systemd util-linux
  systemd-container mmdebstrap
)
VELMORIX_DESKTOP_PACKAGES=(mutter nautilus xdotool x11-utils imagemagick)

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
