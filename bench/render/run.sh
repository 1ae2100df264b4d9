#!/bin/sh
# The page build benchmark at full scale: sh bench/render/run.sh BUILD_DIR HOME
# builds its program in BUILD_DIR and runs it against the sample home HOME.
# Exits non-zero when the ratio of a page build to a memcpy of the page
# passes its limit of 50, or when the rows' program takes more than half the
# time a row of the row writer it replaced, measured in the same run.
set -e
build=$1
home=$2
if [ -z "$build" ] || [ -z "$home" ]; then
    echo "usage: sh bench/render/run.sh BUILD_DIR HOME" >&2
    exit 2
fi
cmake --build "$build" -j2 --target page-build-bench >/dev/null
"$build/bin/page-build-bench" --home "$home" --check
