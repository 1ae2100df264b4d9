#!/bin/sh
# The site pages benchmark at full scale: bench/run.sh calls it as
#   sh bench/site/run.sh BUILD_DIR HOME
set -e
build=$1
home=$2
[ -n "$build" ] && [ -n "$home" ] || { echo "usage: run.sh BUILD_DIR HOME" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" -j2 --target gen_rating rating-site rating-sample rating-build site-files site-details >/dev/null
exec python3 "$here/site_bench.py" --build "$build" --home "$home" \
    --seconds "${GR_SITE_BENCH_SECONDS:-3}" --rounds "${GR_SITE_BENCH_ROUNDS:-3}" \
    --sites 699999 --categories 499
