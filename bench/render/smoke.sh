#!/bin/sh
# Runs the page build benchmark once on a tiny sample home without
# templates, as bench/run.sh writes its home: it must work end to end; its
# figures mean nothing at this size and are not judged.
set -e
sample=$1
bench=$2
home=$(mktemp -d /tmp/gr-page-bench-smoke-XXXXXX)
trap 'rm -rf "$home"' EXIT
"$sample" --home "$home" --sites 2000 --categories 30 --skeleton '' >/dev/null
"$bench" --home "$home" --pages 20 --seconds 10
