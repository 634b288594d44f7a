# The Debian package as a user gets it: built and linted by scripts/package,
# then installed on a freshly bootstrapped Debian 12 booted with systemd in a
# container (scripts/lib/package-box.sh). Where no such container can boot
# here, it says why and tries the package on this machine instead, with
# systemd emulated (scripts/lib/package-emulated.sh).
# Run by scripts/test (as root); VELMORIX_ROOT is the checkout.
# VELMORIX_PACKAGE_EMULATED=1 takes the emulated path on purpose.
set -euo pipefail
VELMORIX_ROOT=${VELMORIX_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$VELMORIX_ROOT"

. scripts/lib/summary.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP package test: installing a package needs root"
  velmorix_summary_skip "package" "installing a package needs root"
  exit 0
fi
began=$(date +%s)
VELMORIX_WERROR=${VELMORIX_WERROR:-ON} bash scripts/package
deb=$(ls "$VELMORIX_ROOT"/build-deb/velmorix_*_amd64.deb)
fake_fm=$VELMORIX_ROOT/build-deb/src/obj-x86_64-linux-gnu/tools/velmorix-fake-filemanager
built=$(date +%s)
echo "   (package built and linted in $((built - began)) s)"

status=0
if [ -n "${VELMORIX_PACKAGE_EMULATED:-}" ]; then
  echo "== the emulated path, as asked (VELMORIX_PACKAGE_EMULATED)"
  bash scripts/lib/package-emulated.sh "$deb" "$fake_fm" || status=$?
else
  bash scripts/lib/package-box.sh "$deb" "$fake_fm" || status=$?
  if [ "$status" -eq 3 ]; then
    echo "== FALLBACK to the emulated path: no container with systemd could boot here (the reason is above)"
    velmorix_summary_note "package: no container with systemd could boot here; the package was tried with systemd emulated"
    status=0
    bash scripts/lib/package-emulated.sh "$deb" "$fake_fm" || status=$?
  fi
fi
echo "   (package test: $(($(date +%s) - built)) s after the build, $(($(date +%s) - began)) s in all)"
exit "$status"
