# Sourced by scripts/fuzz and scripts/lib/test-fuzz.sh: installs clang and
# libFuzzer where missing and builds the fuzz targets into build-fuzz/.
# Sets VELMORIX_FUZZ_DIR and VELMORIX_FUZZ_TARGETS.

. "$VELMORIX_ROOT/scripts/lib/deps.sh"
velmorix_need cmake ninja-build clang libclang-rt-14-dev

VELMORIX_FUZZ_DIR=${VELMORIX_FUZZ_DIR:-$VELMORIX_ROOT/build-fuzz}
VELMORIX_FUZZ_TARGETS=(signatures location fingerprint holdd)

velmorix_build_fuzz() {
  # Light on purpose: no Qt, no tests, no benchmarks, only the core.
  velmorix_configure "$VELMORIX_FUZZ_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMORIX_FUZZ=ON -DVELMORIX_WITH_QT=OFF -DVELMORIX_TESTS=OFF -DVELMORIX_BENCH=OFF
  local t targets=()
  for t in "${VELMORIX_FUZZ_TARGETS[@]}"; do targets+=("fuzz_$t"); done
  cmake --build "$VELMORIX_FUZZ_DIR" -j "${VELMORIX_JOBS:-2}" --target "${targets[@]}"
}

# Long-file windows start at 3910, so that target needs inputs past 4520 bytes.
velmorix_fuzz_max_len() {
  case $1 in
    fingerprint) echo 6000 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
