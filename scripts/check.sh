#!/usr/bin/env bash
# The whole test suite: set up, build, run every test under ctest, then build
# again with AddressSanitizer and UndefinedBehaviorSanitizer and run the unit
# tests and the allocation-failure test of gen_rating once more, then run
# every fuzz target for half a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=${GR_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4

echo "== build (plain)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== tests (plain)"
(cd build && ctest --output-on-failure -j"$jobs" ${GR_CTEST_ARGS:-})

echo "== build (sanitizers)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DGR_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
echo "== tests (sanitizers, unit)"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" -L unit)
echo "== allocation failures of gen_rating (sanitizers)"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 GR_ALLOC_POINTS=${GR_ALLOC_POINTS:-500} \
  ctest --output-on-failure -R '^stress_service_alloc_test$')

# Every fuzz target for a short bounded time (build-fuzz/, clang): some four
# minutes of fuzzing in all. The longer run is documented in scripts/fuzz.sh.
GR_JOBS=$jobs bash scripts/fuzz.sh "${GR_FUZZ_SECONDS:-30}"
echo "== all tests passed"
