#!/bin/sh
# The statistics reader's benchmark at full scale: sh bench/stats/run.sh
# BUILD_DIR HOME (HOME is not used: the benchmark makes a scratch home of its
# own). Fails when the reader takes hits less than half as fast as a bare
# drain, or when a big day's sets pass 1 GiB resident, with or without the
# details.
set -e
build=$1
cmake --build "$build" -j2 --target stats-bench hitq rating-stats >/dev/null
"$build/bin/stats-bench" --bin "$build/bin" --hits 1000000 --rounds 3 --check
