#!/bin/sh
# The web benchmark at full scale: bench/run.sh calls it as
#   sh bench/web/run.sh BUILD_DIR HOME
# with HOME the full-scale sample home. Builds what it needs in BUILD_DIR,
# prints every figure and exits non-zero when a judged ratio misses.
set -e
build=$1
home=$2
[ -n "$build" ] && [ -n "$home" ] || { echo "usage: run.sh BUILD_DIR HOME" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" -j2 --target gen_rating rating-sample fcgi-ceiling fcgi-writev web-publish-bench >/dev/null
exec python3 "$here/web_bench.py" --build "$build" --home "$home" \
    --seconds "${GR_WEB_BENCH_SECONDS:-3}" --rounds "${GR_WEB_BENCH_ROUNDS:-5}"
