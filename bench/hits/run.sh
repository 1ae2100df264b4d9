#!/bin/sh
# The hit queue's benchmark at full scale: sh bench/hits/run.sh BUILD_DIR HOME
# (HOME is not used: the benchmark makes a scratch statistics directory of
# its own). Fails when the ring moves blocks less than 1.5 times as fast as
# a default pipe.
set -e
build=$1
cmake --build "$build" -j2 --target hits-bench >/dev/null
"$build/bin/hits-bench" --mb 1024 --hits 2000000 --rounds 3 --check
