#!/usr/bin/env bash
# Idle cost of the real monitor with no file-manager window: CPU time and
# resident memory over SECONDS (default 60), on the offscreen platform.
# Usage: bench/idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
VELMORIX_ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$VELMORIX_ROOT/scripts/lib/deps.sh"
velmorix_need python3 dbus
build=${1:-$VELMORIX_ROOT/build}
exec /usr/bin/python3 "$VELMORIX_ROOT/bench/soak.py" "$build" --platform offscreen --idle "${2:-60}"
