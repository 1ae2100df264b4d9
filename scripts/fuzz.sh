#!/usr/bin/env bash
# Runs every fuzz target for a given time and prints its figures.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 30); TARGET names (default every one that
# fuzz/targets.txt lists). The targets are built with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/, warnings
# counting as errors as in every build of the test command. Each run starts
# from the seed corpus in fuzz/corpus/<target> and keeps what it learns in
# build-fuzz/fuzz-work/<target>, so a later run goes on from there; the seed
# corpus itself is never written. An input that crashes a target is kept in
# build-fuzz/fuzz-crashes/<target>/; copy it into fuzz/corpus/<target> once
# the fault is mended, and the unit suite replays it from then on.
#
# The test command runs this with 30 seconds a target. The longer run, for a
# quiet machine and before a release, gives each target an hour:
#
#   bash scripts/fuzz.sh 3600
#
# Exit status 0 when no target crashed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
# Every target of fuzz/targets.txt, the one list of them.
mapfile -t all < <(grep -E '^[a-z0-9_]+$' fuzz/targets.txt)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
jobs=${GR_JOBS:-2}

echo "== build (fuzz targets, clang)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGR_SANITIZE=ON -DGR_FUZZ=ON -DGR_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
summary=()
for t in "${targets[@]}"; do
  bin=build-fuzz/bin/fuzz_$t
  [ -x "$bin" ] || { echo "fuzz: no target $t"; exit 2; }
  work=build-fuzz/fuzz-work/$t
  crashes=build-fuzz/fuzz-crashes/$t
  log=build-fuzz/fuzz-logs/$t.log
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  echo "== fuzz $t for ${seconds}s"
  marker=$(mktemp)
  status=0
  # The outer timeout bounds a target that hangs in a way libFuzzer misses.
  timeout -k 10 $((seconds + 60)) "$bin" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$(find "$crashes" -type f -newer "$marker" | wc -l)
  rm -f "$marker"
  if [ "$status" -ne 0 ]; then
    failed=1
    found=$((found > 0 ? found : 1))
    echo "fuzz: $t stopped with status $status; the end of $log:"
    tail -40 "$log"
  fi
  line=$(printf '%-16s executions %10s  exec/s %7s  crashes %s' "$t" "${runs:-0}" "${rate:-0}" "$found")
  echo "$line"
  summary+=("$line")
done
echo "== fuzz summary (${seconds}s a target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
