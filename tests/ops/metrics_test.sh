#!/usr/bin/env bash
# Every figure of every program, read back through node_exporter's textfile
# collector on 127.0.0.1: a live home (tests/ops/live_home.sh) with
# RATING_METRICS_DIR set, some views through the counter and some pages,
# then one scrape. Skips (77) without nginx, spawn-fcgi or the exporter.
#   metrics_test.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
PATH=$PATH:/usr/sbin:/sbin
exporter=$(command -v prometheus-node-exporter || command -v node_exporter || true)
for need in nginx spawn-fcgi curl python3; do
  command -v "$need" > /dev/null || { echo "SKIP: $need is not installed"; exit 77; }
done
[ -n "$exporter" ] || { echo "SKIP: prometheus-node-exporter is not installed"; exit 77; }

work=$(mktemp -d /tmp/metrics_test.XXXXXX)
exporter_pid=
cleanup() {
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2> /dev/null && wait "$exporter_pid" 2> /dev/null
  live_stop
  [ -n "${KEEP:-}" ] && return; rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=live_home.sh
. "$src/tests/ops/live_home.sh"
export RATING_METRICS_DIR=$work/metrics
mkdir -p "$RATING_METRICS_DIR"
fail() {
  echo "FAIL: $*"
  tail -n 5 "$home"/logs/*.log 2> /dev/null
  exit 1
}

live_start || fail "the live home did not start"
"$bin/rating-visitors" --home "$home" --port "$counter_http_port" --rate 200 --views 60 \
  --robots 20 --seconds 20 > /dev/null 2>&1 || fail "rating-visitors failed"
for path in /Rating_plain/ /stat/1.html /no-such-page.html; do
  curl -s -o /dev/null "http://127.0.0.1:$port$path" || fail "no answer for $path"
done

# Every file is written every 10 s: wait until the workers' files show the
# requests and the reader's the hits.
prom() { cat "$RATING_METRICS_DIR"/*.prom 2> /dev/null; }
# A sample whose name and labels match the pattern $1 and whose value is above zero.
positive() { prom | grep -Eq "^$1 [1-9]"; }
wait_until 250 positive 'rating_hits_kept_total\{[^}]*\}' || fail "the counter's figures show no hits"
wait_until 250 positive rating_reader_hits_counted_total || fail "the reader's figures show no hits"
wait_until 250 positive 'rating_requests_total\{program="gen_rating",[^}]*\}' || fail "gen_rating shows no requests"
wait_until 250 positive 'rating_requests_total\{program="rating-site",[^}]*\}' || fail "rating-site shows no requests"

eport=$(free_port)
"$exporter" --web.listen-address="127.0.0.1:$eport" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$RATING_METRICS_DIR" \
  > "$work/exporter.log" 2>&1 &
exporter_pid=$!
scrape() { curl -sf "http://127.0.0.1:$eport/metrics" > "$work/scrape"; }
wait_until 100 scrape || fail "node_exporter did not answer: $(cat "$work/exporter.log")"
grep -q '^node_textfile_scrape_error 0' "$work/scrape" || fail "the collector could not read a file: $(grep textfile "$work/scrape")"

# Each figure, as the exporter serves it; the ones a working home must
# have moved are checked for a value above zero.
missing=0
check() {
  local name=$1 nonzero=${2:-}
  if ! grep -Eq "^$name(\{[^}]*\})? " "$work/scrape"; then
    echo "missing: $name"
    missing=1
  elif [ -n "$nonzero" ] && ! grep -Eq "^$name(\{[^}]*\})? [1-9]" "$work/scrape"; then
    echo "zero: $name"
    missing=1
  fi
}
for name in rating_requests_total rating_error_pages_total rating_generation_seconds \
  rating_views_total rating_hits_kept_total rating_reader_hits_taken_total \
  rating_reader_hits_counted_total rating_reader_open_day rating_reader_open_journals \
  rating_build_last_run_seconds rating_build_last_success_seconds rating_build_sites_rated \
  rating_build_sites_registered rating_queue_ring_capacity_bytes rating_reader_set_entries; do
  check "$name" nonzero
done
for name in rating_hits_refused_batches_total rating_hits_dropped_total \
  rating_reader_hits_per_second rating_reader_lag_seconds rating_queue_blocks \
  rating_queue_ring_bytes rating_queue_file_mode rating_queue_file_bytes \
  rating_build_last_exit_status rating_build_duration_seconds rating_reader_moved_to_today_total; do
  check "$name"
done
for reason in malformed "not GET" "no agent" robot crawler prefetch; do
  grep -q "^rating_views_not_counted_total{.*reason=\"$reason\"" "$work/scrape" ||
    { echo "missing: not counted for $reason"; missing=1; }
done
for rule in over_address_cap bad_identifier foreign_page no_page_address unregistered damaged_block; do
  grep -q "^rating_reader_rejected_total{rule=\"$rule\"}" "$work/scrape" ||
    { echo "missing: rejected by $rule"; missing=1; }
done
# The robots and HEAD views the simulator mixed in were not counted, and
# the page that does not exist was an error page.
grep -Eq '^rating_views_not_counted_total\{.*reason="(robot|crawler)".* [1-9]' "$work/scrape" ||
  { echo "zero: robots not counted"; missing=1; }
grep -Eq '^rating_error_pages_total\{[^}]*program="gen_rating"[^}]*\} [1-9]' "$work/scrape" ||
  { echo "zero: gen_rating's 404 page"; missing=1; }
# One series per worker: two gen_rating workers, two counter workers.
[ "$(grep -c '^rating_requests_total{.*program="gen_rating"' "$work/scrape")" -eq 2 ] ||
  { echo "not one file per gen_rating worker"; missing=1; }
[ "$(grep -c '^rating_views_total{' "$work/scrape")" -eq 2 ] ||
  { echo "not one file per counter worker"; missing=1; }
[ "$missing" -eq 0 ] || fail "figures missing from the scrape"

if command -v promtool > /dev/null; then
  promtool check metrics < "$work/scrape" > "$work/lint" 2>&1 || fail "promtool: $(cat "$work/lint")"
fi

# A worker stopped takes its file with it; the builder's and the
# reader's stay for the collector.
live_stop
worker_files() { ls "$RATING_METRICS_DIR" | grep -E '^(gen_rating|rating-site|counter)\.'; }
no_worker_files() { ! worker_files > /dev/null; }
wait_until 50 no_worker_files ||
  fail "workers' files outlived them: $(worker_files)"
[ -f "$RATING_METRICS_DIR/rating-build.prom" ] && [ -f "$RATING_METRICS_DIR/rating-stats.prom" ] ||
  fail "the builder's or the reader's file went: $(ls "$RATING_METRICS_DIR")"
echo "metrics_test: every figure read back through node_exporter"
