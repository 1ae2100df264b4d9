#!/bin/sh
# The counter's benchmark in full: bench/run.sh calls it as
#   sh bench/counter/run.sh BUILD_DIR HOME
# (HOME is not needed: the counter counts into a home of its own). Builds
# what it needs in BUILD_DIR, prints every figure and exits non-zero when a
# judged ratio misses.
set -e
build=$1
[ -n "$build" ] || { echo "usage: run.sh BUILD_DIR HOME" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" -j2 --target counter gen_rating rating-site rating-sample hitq counter-agent-bench >/dev/null
exec python3 "$here/counter_bench.py" --build "$build" \
    --seconds "${GR_COUNTER_BENCH_SECONDS:-3}" --rounds "${GR_COUNTER_BENCH_ROUNDS:-3}"
