#!/usr/bin/env bash
# The soak run of the real monitor (see bench/soak.py); prints its figures.
# Usage: bench/soak.sh [BUILD_DIR] [soak.py options...]; BUILD_DIR defaults
# to build/, which must hold velmorix and velmorix-fake-filemanager.
set -euo pipefail
VELMORIX_ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$VELMORIX_ROOT/scripts/lib/deps.sh"
velmorix_need python3 dbus xvfb xdotool
build=${1:-$VELMORIX_ROOT/build}
shift || true
exec /usr/bin/python3 "$VELMORIX_ROOT/bench/soak.py" "$build" "$@"
