#!/usr/bin/env bash
# The whole test suite: set up, check the layout of every C++ file against
# .clang-format, build (warnings count as errors in every build), run every
# test under ctest, then build again with AddressSanitizer and
# UndefinedBehaviorSanitizer and run the unit tests and the
# allocation-failure test of gen_rating once more, then run every fuzz target
# for half a minute. Each stage prints its time when it
# ends, and the times of all stages and the total come once more at the end
# (also when a stage failed), so that a change can say what it added.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
timings=()

# Minutes and seconds of a number of seconds, as "12m05s".
duration() {
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

# stage NAME COMMAND...: runs one stage under its heading and notes its time.
stage() {
  local name=$1
  shift
  echo "== $name"
  local from
  from=$(date +%s)
  "$@"
  local took=$(($(date +%s) - from))
  timings+=("$(printf '  %-48s %s' "$name" "$(duration "$took")")")
  echo "== $name: $(duration "$took")"
}

summary() {
  local status=$?
  echo "== times of the stages"
  local line
  for line in "${timings[@]}"; do echo "$line"; done
  printf '  %-48s %s\n' "total" "$(duration $(($(date +%s) - started)))"
  [ "$status" -eq 0 ] || echo "== stopped by a failure (status $status)"
}
trap summary EXIT

stage "setup" bash scripts/setup.sh
jobs=${GR_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4

build_plain() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGR_WERROR=ON >/dev/null
  cmake --build build -j"$jobs"
}
# The soaks (label slow) run briefly here: the publish soak with 100 builds
# instead of 500 (GR_SOAK_BUILDS; unset it for the long run).
tests_plain() {
  (cd build && GR_SOAK_BUILDS=${GR_SOAK_BUILDS-100} ctest --output-on-failure -j"$jobs" ${GR_CTEST_ARGS:-})
}
build_sanitize() {
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DGR_SANITIZE=ON -DGR_WERROR=ON >/dev/null
  cmake --build build-sanitize -j"$jobs"
}
tests_sanitize() {
  (cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j"$jobs" -L unit)
}
allocation_sweep() {
  (cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 GR_ALLOC_POINTS=${GR_ALLOC_POINTS:-500} \
    ctest --output-on-failure -R '^stress_service_alloc_test$')
}
# Every fuzz target for a short bounded time (build-fuzz/, clang): some six
# and a half minutes of fuzzing in all. The longer run is documented in
# scripts/fuzz.sh.
fuzzing() {
  GR_JOBS=$jobs bash scripts/fuzz.sh "${GR_FUZZ_SECONDS:-30}"
}

# The layout check comes before the builds: it takes a second, and a file
# that differs is named at once.
stage "format (clang-format --check)" bash scripts/format.sh --check
stage "build (plain)" build_plain
stage "tests (plain)" tests_plain
stage "build (sanitizers)" build_sanitize
stage "tests (sanitizers, unit)" tests_sanitize
stage "allocation failures of gen_rating (sanitizers)" allocation_sweep
stage "fuzzing (clang build and every target)" fuzzing
echo "== all tests passed"
