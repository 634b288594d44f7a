#!/usr/bin/env bash
# The Windows build: velmorix.exe for 32-bit Windows as the artifact, and the
# portable suites plus the Win32 backend's tests run under Wine inside one
# virtual X display with one long-lived wineserver.
set -uo pipefail
VELMORIX_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$VELMORIX_ROOT"
out=$VELMORIX_ROOT/build-win32
mkdir -p "$out/artifacts"
jobs=${VELMORIX_WIN32_JOBS:-2}

. scripts/lib/deps.sh
. scripts/lib/summary.sh
fail() {
  echo "win32: FAILED: $*" >&2
  velmorix_summary "win32" 0 1 0 "failed: $*"
  exit 1
}

# Everything here is installable on this kind of machine: a package that
# cannot be installed fails the step (a skipped platform would let a
# Windows regression land unseen).
packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 libwine:amd64
          xvfb googletest imagemagick cmake ninja-build)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  [ "$(id -u)" -eq 0 ] || fail "the i386 architecture is not enabled and this is not root"
  dpkg --add-architecture i386 || fail "cannot add the i386 architecture"
  unset VELMORIX_APT_UPDATED  # the lists must be fetched again for it
fi
velmorix_need "${packages[@]}" || fail "cannot install what the Windows build needs (the reason is above)"

# Warnings fail the Windows builds as they fail the Linux ones.
configure() {  # dir arch [extra...]
  local dir=$1 arch=$2
  shift 2
  cmake -S "$VELMORIX_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$VELMORIX_ROOT/cmake/toolchain-mingw32.cmake" -DVELMORIX_MINGW_ARCH="$arch" \
    -DVELMORIX_WITH_QT=OFF -DVELMORIX_BENCH=OFF -DVELMORIX_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}
suites=(tests_platform tests_contain tests_detect tests_scan tests_app tests_win32)
status=0

# The product: 32-bit, static runtime, with an empty signature folder.
echo "== win32: i686 build (the product)"
configure "$out/i686" i686 || fail "the i686 build does not configure"
cmake --build "$out/i686" -j "$jobs" --target velmorix || fail "the i686 product does not build"
cp "$out/i686/src/app/velmorix.exe" "$out/artifacts/velmorix.exe"
mkdir -p "$out/artifacts/Signature"
[ -f "$out/artifacts/Signature/main.db" ] || printf '[Velmorix signatures]\r\n' >"$out/artifacts/Signature/main.db"
# psapi's own EmptyWorkingSet, not the kernel32 alias that older Windows lacks.
if i686-w64-mingw32-objdump -p "$out/artifacts/velmorix.exe" | grep -q K32EmptyWorkingSet; then
  echo "win32: velmorix.exe imports K32EmptyWorkingSet" >&2
  velmorix_summary "win32 product" 0 1 0 "failed: velmorix.exe imports K32EmptyWorkingSet"
  status=1
fi

# Where this host runs 32-bit code, the tests run in the 32-bit build under
# wine32; otherwise the same sources are tested as a 64-bit build under wine64.
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  arch=i686 loader=/usr/lib/wine/wine winearch=win32
else
  echo "win32: this kernel does not run 32-bit programs (wine32 fails with Exec format error);" \
    "testing the same sources as a 64-bit build under wine64"
  arch=x86_64 loader=/usr/lib/wine/wine64 winearch=win64
  note="the kernel runs no 32-bit programs: the 64-bit build of the same sources stands in, under wine64"
fi
tests=$out/$arch
echo "== win32: $arch build of the tests"
configure "$tests" "$arch" -DCMAKE_CROSSCOMPILING_EMULATOR="$loader" || fail "the $arch test build does not configure"
cmake --build "$tests" -j "$jobs" --target velmorix "${suites[@]}" -- -k 0 >"$tests.build.log" 2>&1
for s in "${suites[@]}"; do
  if [ ! -f "$tests/tests/$s.exe" ]; then
    echo "win32: $s does not build for Windows:" >&2
    folder=${s#tests_}
    [ "$folder" = win32 ] && folder=platform/win32
    grep -E "error:" "$tests.build.log" | grep -F "/tests/$folder/" | head -5 >&2
    velmorix_summary "win32 $s" 0 1 0 "failed: $s does not build for Windows"
    status=1
  fi
done

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display WINEPREFIX=$tests/wineprefix WINEARCH=$winearch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null
  kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT
echo "== win32: starting the wineserver and the prefix"
wineserver -p </dev/null >/dev/null 2>&1
if ! timeout 900 "$loader" wineboot --init </dev/null >"$tests.wineboot.log" 2>&1; then
  cat "$tests.wineboot.log"
  fail "the Wine prefix did not start"
fi

echo "== win32: tests under Wine"
export VELMORIX_SCREENSHOT="Z:$out/artifacts/alert-window-win32.bmp"
rm -f "$out/artifacts/alert-window-win32.bmp"
# One Wine start per suite; every suite must pass.
for s in "${suites[@]}"; do
  [ -f "$tests/tests/$s.exe" ] || continue
  log=$tests/$s.wine.log
  # Wine's processes inherit no pipe of ours: output goes to a file.
  (cd "$tests/tests" && timeout 900 "$loader" "$s.exe" </dev/null >"$log" 2>&1)
  rc=$?
  summary=$(grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$log" | tr '\n' ' ')
  python3 scripts/lib/junit_summary.py --gtest-log "win32 $s ($arch)" "$log" "$rc" >>"${VELMORIX_SUMMARY:-/dev/null}"
  if [ $rc -eq 0 ]; then
    echo "win32: $s: $summary"
  else
    echo "win32: $s FAILED (exit $rc): $summary"
    grep -E -A6 '^\[ RUN|Failure$' "$log" | grep -v '^\[       OK' | head -60
    status=1
  fi
done
if [ -f "$out/artifacts/alert-window-win32.bmp" ]; then
  convert "$out/artifacts/alert-window-win32.bmp" "$out/artifacts/alert-window-win32.png" &&
    rm -f "$out/artifacts/alert-window-win32.bmp"
  echo "win32: screenshot $out/artifacts/alert-window-win32.png"
else
  echo "win32: no screenshot was made" >&2
  velmorix_summary "win32 screenshot" 0 1 0 "failed: no screenshot was made"
  status=1
fi
[ -n "${note:-}" ] && velmorix_summary_note "win32: $note"
echo "win32: artifacts in $out/artifacts"
exit $status
