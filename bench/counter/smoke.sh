#!/bin/sh
# Runs the counter's benchmark once with short wrk runs and a few hundred
# agents: it must work end to end; its figures are not judged.
set -e
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/counter_bench.py" --build "$1" --seconds 1 --rounds 1 --agents 300 --smoke
