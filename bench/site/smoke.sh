#!/bin/sh
# Runs the site pages benchmark once on a tiny sample home: it must work end
# to end; its figures mean nothing at this size and are not judged.
set -e
build=$1
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d /tmp/gr-site-bench-smoke-XXXXXX)
trap 'rm -rf "$home"' EXIT
"$build/bin/rating-sample" --home "$home" --sites 2000 --categories 30 --skeleton '' >/dev/null
python3 "$here/site_bench.py" --build "$build" --home "$home" --sites 2000 --categories 30 --smoke
