# The Debian package as a user gets it: built and linted by scripts/package,
# then installed on a freshly bootstrapped Debian 12 booted with systemd in a
# container (scripts/lib/package-box.sh). Where no such container can boot
# here, it says why and tries the package on this machine instead, with
# systemd emulated (scripts/lib/package-emulated.sh). Both also get a later
# version of the same build, to try an upgrade.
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
# A later version of the same build, for the test of an upgrade: a new entry
# on top of debian/changelog, packaged again from the built tree (-nc: no
# clean, so nothing is compiled again; dh's log goes so that every binary
# step runs again). It goes into build-deb/upgrade/.
upgrade_deb=""
src=$VELMORIX_ROOT/build-deb/src
up=$VELMORIX_ROOT/build-deb/upgrade
rm -rf "$up"
mkdir -p "$up"
v1=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
v2=$v1+upgrade1
maint=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Maintainer)
cp "$src/debian/changelog" "$up/changelog.$v1"
{
  printf 'velmorix (%s) unstable; urgency=medium\n\n  * A later version, for the package test of an upgrade.\n\n -- %s  %s\n\n' \
    "$v2" "$maint" "$(date -R)"
  cat "$up/changelog.$v1"
} >"$src/debian/changelog"
rm -f "$src"/debian/*.debhelper.log
if (cd "$src" && dpkg-buildpackage -b -nc -us -uc) >"$up/build.log" 2>&1 &&
  mv "$VELMORIX_ROOT"/build-deb/velmorix_"$v2"_amd64.deb "$up/"; then
  upgrade_deb=$up/velmorix_${v2}_amd64.deb
  echo "   the upgrade: $upgrade_deb"
else
  tail -n 20 "$up/build.log" >&2
  echo "The upgrade package did not build; the whole log: $up/build.log" >&2
  exit 1
fi
rm -f "$VELMORIX_ROOT"/build-deb/*"$v2"*
cp "$up/changelog.$v1" "$src/debian/changelog"
built=$(date +%s)
echo "   (package built and linted, and the upgrade packaged, in $((built - began)) s)"

status=0
if [ -n "${VELMORIX_PACKAGE_EMULATED:-}" ]; then
  echo "== the emulated path, as asked (VELMORIX_PACKAGE_EMULATED)"
  bash scripts/lib/package-emulated.sh "$deb" "$fake_fm" "$upgrade_deb" || status=$?
else
  bash scripts/lib/package-box.sh "$deb" "$fake_fm" "$upgrade_deb" || status=$?
  if [ "$status" -eq 3 ]; then
    echo "== FALLBACK to the emulated path: no container with systemd could boot here (the reason is above)"
    velmorix_summary_note "package: no container with systemd could boot here; the package was tried with systemd emulated"
    status=0
    bash scripts/lib/package-emulated.sh "$deb" "$fake_fm" "$upgrade_deb" || status=$?
  fi
fi
echo "   (package test: $(($(date +%s) - built)) s after the build, $(($(date +%s) - began)) s in all)"
exit "$status"
