#!/bin/sh
# Runs the rating benchmark once on a tiny sample home: it must work end to
# end; its figures mean nothing at this size and are not judged.
set -e
sample=$1
bench=$2
home=$(mktemp -d /tmp/gr-bench-smoke-XXXXXX)
trap 'rm -rf "$home"' EXIT
"$sample" --home "$home" --sites 2000 --categories 30 --big-leaf 600 --skeleton '' >/dev/null
"$bench" --home "$home" --rounds 1
