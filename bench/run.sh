#!/bin/sh
# Builds and runs every benchmark at full scale and prints each figure with
# its baseline and limit. Exits non-zero when a figure exceeds its limit.
#   bench/run.sh                 build into build-bench/ beside the sources
#   GR_BENCH_BUILD=DIR bench/run.sh   build elsewhere
#   GR_BENCH_HOME=DIR bench/run.sh    reuse (or keep) the full-scale sample home
#   bench/run.sh web hits        run only the named parts (rating, render, web, hits, stats, counter, build, site)
set -e
parts="$*"
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GR_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target rating-sample rating-bench >/dev/null

home=${GR_BENCH_HOME:-}
if [ -z "$home" ]; then
    home=$(mktemp -d /tmp/gr-bench-home-XXXXXX)
    trap 'rm -rf "$home"' EXIT
fi
if [ ! -f "$home/stat/rating/pages" ]; then
    echo "writing the full-scale sample home in $home"
    "$build/bin/rating-sample" --home "$home" --sites 699999 --categories 499 \
        --big-leaf 300000 --skeleton ''
fi

wanted() { [ -z "$parts" ] || case " $parts " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
status=0
if wanted rating; then
    echo "== rating data"
    "$build/bin/rating-bench" --home "$home" --rounds 5 --check || status=1
fi
# Every other part: bench/PART/run.sh BUILD_DIR HOME builds its own targets
# in BUILD_DIR and runs them against the full-scale home.
for script in "$root"/bench/*/run.sh; do
    [ -f "$script" ] || continue
    part=$(basename "$(dirname "$script")")
    wanted "$part" || continue
    echo "== $part"
    sh "$script" "$build" "$home" || status=1
done
exit $status
