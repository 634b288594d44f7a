#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over every translation unit of the product, the
# hold service, the tools and the test kit, from a build's
# compile_commands.json. Usage: tidy.sh [BUILD-DIR] (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "tidy: run-clang-tidy is not installed" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json (configure the build first)" >&2
  exit 2
fi
binary=$(command -v clang-tidy-14 || command -v clang-tidy)
# The generated sources (moc, resources) are Qt's, not ours.
"$tidy" -quiet -clang-tidy-binary "$binary" -p "$build" -j "${VELMORIX_TIDY_JOBS:-$(nproc)}" \
  "$PWD/(src|holdd|tools|testkit)/.*\.cpp$" >"$build/tidy.log" 2>&1 || status=$?
sed 's/\x1b\[[0-9;]*m//g' "$build/tidy.log" | grep -aE '^/.*(warning|error):' | sort -u || true
if [ "${status:-0}" -ne 0 ]; then
  echo "tidy: findings above (all of its output: $build/tidy.log)" >&2
  exit 1
fi
echo "tidy: clean"
