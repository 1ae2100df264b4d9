#!/usr/bin/env bash
# rating-status on a live home (tests/ops/live_home.sh): all well with exit
# status 0, then each fault it must name with status 1: an old rating, the
# reader stopped, the queue in file mode, a stopped program's workers.
# Skips (77) without nginx or spawn-fcgi.
#   status_test.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
PATH=$PATH:/usr/sbin:/sbin
for need in nginx spawn-fcgi curl python3; do
  command -v "$need" > /dev/null || { echo "SKIP: $need is not installed"; exit 77; }
done
work=$(mktemp -d /tmp/status_test.XXXXXX)
trap 'live_stop; rm -rf "$work"' EXIT
# shellcheck source=live_home.sh
. "$src/tests/ops/live_home.sh"
fail() {
  echo "FAIL: $*"
  cat "$work/out" 2> /dev/null
  exit 1
}
status() {
  "$bin/rating-status" --home "$home" "$@" > "$work/out" 2>&1
}

live_start || fail "the live home did not start"
# The reader writes today's day file at its start; the first build is new.
wait_until 50 test -f "$home/stat/days/$(date +%Y%m%d).day" || fail "no day file"
status || fail "rating-status on a working home said something is wrong"
grep -q '^all is well$' "$work/out" || fail "no 'all is well'"
grep -q '^workers      gen_rating 2, rating-site 1, counter 2$' "$work/out" || fail "workers miscounted"
grep -q '^queue        memory mode' "$work/out" || fail "queue not shown in memory mode"

# Each fault, alone, gives exit status 1 and its own line.
expect_wrong() {
  local pattern=$1
  shift
  if status "$@"; then fail "exit status 0 with: $pattern"; fi
  grep -q "^WRONG: .*$pattern" "$work/out" || fail "no line for: $pattern"
}
# A rating older than three periods of 60 s.
touch -d '-200 seconds' "$home"/stat/rating/hits-*
expect_wrong "no build published for" --build-every 60
status --build-every 100 || fail "a rating of 200 s with a period of 100 s is not old"
# The counter's workers gone.
counter_pids=$(cat "$instance/counter-workers.pid")
for pid in $counter_pids; do kill -TERM "$pid"; done
counter_gone() {
  local pid
  for pid in $counter_pids; do kill -0 "$pid" 2> /dev/null && return 1; done
  return 0
}
wait_until 50 counter_gone || fail "the counter's workers did not stop"
expect_wrong "counter has no running process"
status --expect gen_rating,rating-site,rating-stats || fail "a program not expected was required"
# The reader stopped: the queue fills its ring of 4 MiB, then its files.
kill -TERM "${live_pids[0]}" && wait "${live_pids[0]}"
live_pids=()
expect_wrong "rating-stats has no running process" --expect gen_rating,rating-stats
"$bin/hitq" -q put --synthetic 60000 --wait 1 > /dev/null 2>&1
expect_wrong "the hit queue is in file mode" --expect ""
grep -Eq '^queue        file mode, .* files [1-9][0-9]* bytes' "$work/out" || fail "no file bytes shown"
echo "status_test: all well and each fault named"
