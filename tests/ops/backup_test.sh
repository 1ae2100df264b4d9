#!/usr/bin/env bash
# The backup round trip: a live home (tests/ops/live_home.sh) counts some
# views, rating-backup archives it while the reader runs, --restore puts it
# into a new home, and after one build each the two homes serve the same
# pages: catalogue pages of gen_rating and statistics pages of rating-site,
# run as CGI programs. Also: a restore refuses a home that has a registry.
# Skips (77) without nginx or spawn-fcgi.
#   backup_test.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
PATH=$PATH:/usr/sbin:/sbin
for need in nginx spawn-fcgi curl python3 flock; do
  command -v "$need" > /dev/null || { echo "SKIP: $need is not installed"; exit 77; }
done
work=$(mktemp -d /tmp/backup_test.XXXXXX)
trap 'live_stop; rm -rf "$work"' EXIT
# shellcheck source=live_home.sh
. "$src/tests/ops/live_home.sh"
fail() {
  echo "FAIL: $*"
  exit 1
}

live_start || fail "the live home did not start"
"$bin/rating-visitors" --home "$home" --port "$counter_http_port" --rate 300 --views 200 \
  --seconds 20 > /dev/null 2>&1 || fail "rating-visitors failed"
# Every hit taken and journalled (the reader syncs its journals each second).
queue_empty() { "$bin/hitq" -q stat 2> /dev/null | grep -q '^count	0'; }
wait_until 100 queue_empty || fail "the queue did not drain"
sleep 2
# A pending join request, so that stat/join/ travels too.
curl -s -o /dev/null --data-urlencode "url=http://join.example.org/" \
  --data-urlencode "title=Joining" --data-urlencode "email=a@example.org" \
  --data-urlencode "password=joining long secret" \
  --data "category=1" "http://127.0.0.1:$port/register.html"

"$bin/rating-backup" --home "$home" --output "$work/backup.tar.gz" > "$work/backup.out" ||
  fail "rating-backup: $(cat "$work/backup.out")"
tar -tzf "$work/backup.tar.gz" > "$work/list"
for f in rating-backup/BACKUP rating-backup/conf/sites rating-backup/conf/categories \
  rating-backup/stat/last_visitor "rating-backup/stat/days/$(date +%Y%m%d).journal"; do
  grep -qx "$f" "$work/list" || fail "$f is not in the archive"
done

# The original, with everything written: its reader stops, then one build.
kill -TERM "${live_pids[0]}" && wait "${live_pids[0]}"
live_pids=()
day=$(date +%F)
"$bin/rating-build" --home "$home" --day "$day" || fail "the original's build failed"

# A new home: the same skin, none of the data.
new=$work/new
mkdir -p "$new/logs" "$new/stat/rating" "$new/stat/build"
cp -a "$home/.www" "$new/"
echo "x" > "$new/conf-probe"
"$bin/rating-backup" --restore "$work/backup.tar.gz" --home "$new" > /dev/null || fail "restore failed"
[ "$(stat -c %a "$new/stat")" = 770 ] && [ "$(stat -c %a "$new/conf")" = 755 ] || fail "restored folders' modes"
cmp -s "$home/conf/sites" "$new/conf/sites" || fail "the registry differs"
# The reader of the new home replays the journals (a queue of its own).
(
  key=$((0x54000000 + ($$ % 65536) * 16))
  export RATING_HOME=$new HITS_SEM_KEY=$(printf '0x%X' "$key")
  export HITS_QUEUE_KEY=$(printf '0x%X' $((key + 1))) HITS_COUNTERS_KEY=$(printf '0x%X' $((key + 2)))
  "$bin/rating-stats" --once -q --log "$new/logs/rating-stats.log"
  status=$?
  "$bin/hitq" -q remove > /dev/null 2>&1
  exit $status
) || fail "the new home's reader failed: $(cat "$new/logs/rating-stats.log")"
RATING_HOME=$new "$bin/rating-build" --day "$day" || fail "the new home's build failed"
if [ -e "$home/stat/totals" ]; then cmp -s "$home/stat/totals" "$new/stat/totals" || fail "the totals differ"; fi

page() {
  # The dates and the cache time follow each home's build, not its data.
  env -i RATING_HOME="$1" REQUEST_METHOD=GET REQUEST_URI="$3" "$bin/$2" < /dev/null |
    sed -e '/^Last-Modified:/d' -e '/^Expires:/d' -e '/^Cache-Control:/d'
}
compared=0
for uri in /Rating_plain/ /Rating_plain/All/Week/Hits/1.html /Rating_plain/All/Today/Hosts/2.html; do
  page "$home" gen_rating "$uri" > "$work/a"
  page "$new" gen_rating "$uri" > "$work/b"
  grep -q '^Status: 200' "$work/a" || fail "no page $uri"
  cmp -s "$work/a" "$work/b" || fail "$uri differs: $(diff "$work/a" "$work/b" | head -5)"
  compared=$((compared + 1))
done
for id in 1 2 3 5 8; do
  page "$home" rating-site "/stat/$id.html" > "$work/a"
  page "$new" rating-site "/stat/$id.html" > "$work/b"
  cmp -s "$work/a" "$work/b" || fail "/stat/$id.html differs: $(diff "$work/a" "$work/b" | head -5)"
  compared=$((compared + 1))
done

# A second restore over the registry is refused and changes nothing.
if "$bin/rating-backup" --restore "$work/backup.tar.gz" --home "$new" 2> "$work/err"; then
  fail "a restore over a registry was not refused"
fi
grep -q "has a registry already" "$work/err" || fail "refusal without its reason: $(cat "$work/err")"
echo "backup_test: $compared pages the same after the restore and one build"
