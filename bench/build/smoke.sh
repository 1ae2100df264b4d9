#!/bin/sh
# Runs the builder benchmark once at a tiny size: it must work end to end;
# its figures mean nothing at this size and are not judged.
set -e
bench=$1
sample=$2
builder=$3
dir=$(mktemp -d /tmp/gr-build-bench-smoke-XXXXXX)
trap 'rm -rf "$dir"' EXIT
"$bench" --dir "$dir" --sample "$sample" --builder "$builder" --sites 2000 --categories 30 --rounds 1
