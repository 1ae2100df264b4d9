#!/bin/sh
# The rating builder at full scale: sh bench/build/run.sh BUILD_DIR HOME
# builds its programs in BUILD_DIR and times rating-build (699,999 sites,
# 499 categories, 31 day files) against rating-sample writing a home of the
# same size, in scratch homes of its own (HOME is not used). Exits non-zero
# when the build takes more than twice the sample's time or more than 1 GiB.
set -e
build=$1
if [ -z "$build" ]; then
    echo "usage: sh bench/build/run.sh BUILD_DIR [HOME]" >&2
    exit 2
fi
cmake --build "$build" -j2 --target build-bench rating-sample rating-build >/dev/null
dir=$(mktemp -d /tmp/gr-build-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
"$build/bin/build-bench" --dir "$dir" --sample "$build/bin/rating-sample" \
    --builder "$build/bin/rating-build" --rounds 3 --check
