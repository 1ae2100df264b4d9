#!/bin/sh
# Runs the web benchmark once on a tiny sample home with short wrk runs: it
# must work end to end; its figures mean nothing at this size and are not
# judged.
set -e
build=$1
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d /tmp/gr-web-bench-smoke-XXXXXX)
trap 'rm -rf "$home"' EXIT
"$build/bin/rating-sample" --home "$home" --sites 2000 --categories 30 --big-leaf 600 \
    --skeleton '' >/dev/null
python3 "$here/web_bench.py" --build "$build" --home "$home" --seconds 1 --rounds 1 --smoke
