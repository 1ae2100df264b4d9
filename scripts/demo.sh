#!/usr/bin/env bash
# The catalogue in one command, with its counting loop: installs what is
# missing, builds the programs, writes a sample service (the registry of its
# sites and 30 days of counts, rating-sample --as-service) and builds the
# first rating from it with rating-build. It then starts nginx on 127.0.0.1
# with several gen_rating workers and the visit counter's workers
# (deploy/local-instance.sh; the counter over TLS with a self-signed
# certificate, and over plain http on loopback), rating-stats on a queue of
# its own, rating-build every minute and the visitor simulator
# (rating-visitors), prints the front page's address and once a minute one
# line (views sent, hits counted, the last build), and serves until Ctrl-C,
# which stops every process it started and removes the queue.
#
# Options, from the environment (make demo PORT=8081 SITES=50000 ...):
#   PORT        the loopback port (8080)
#   SITES       sites in the sample (300000, at most 699999)
#   CATEGORIES  categories in the sample (300, 4 to 499)
#   WORKERS     gen_rating processes; each serves one request at a time (4)
#   HOME_DIR    the sample home, rewritten on every start (demo-home)
#   COUNTER_PORT  the counter's TLS port on loopback (PORT + 363: 8443)
#   COUNTER_HTTP_PORT  the counter's plain http port on loopback (PORT + 364: 8444)
#   VIEWS_PER_SECOND  the simulator's page views a second (300; 0: no simulator)
#   BUILD_EVERY the seconds between two builds of the rating (60)
#   MAIL_PORT   the loopback port of the local mail sink (PORT + 365: 8445)
#   GR_DEMO_BUILD  the build directory (build)
# For the demo's own test: GR_DEMO_BIN=DIR uses the programs in DIR and
# skips the set-up and the build; GR_DEMO_LINE_EVERY sets the seconds
# between two status lines (60).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

port=${PORT:-8080}
sites=${SITES:-300000}
categories=${CATEGORIES:-300}
workers=${WORKERS:-4}
home=${HOME_DIR:-demo-home}
counter_port=${COUNTER_PORT:-$((port + 363))}
counter_http_port=${COUNTER_HTTP_PORT:-$((port + 364))}
views_per_second=${VIEWS_PER_SECOND:-300}
build_every=${BUILD_EVERY:-60}
line_every=${GR_DEMO_LINE_EVERY:-60}

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

case $port in '' | *[!0-9]*) die "PORT must be a number, not '$port'" ;; esac
case $workers in '' | *[!0-9]* | 0) die "WORKERS must be a number above 0, not '$workers'" ;; esac
case $views_per_second in '' | *[!0-9]*) die "VIEWS_PER_SECOND must be a number, not '$views_per_second'" ;; esac
case $build_every in '' | *[!0-9]* | 0) die "BUILD_EVERY must be a number above 0, not '$build_every'" ;; esac

if [ -n "${GR_DEMO_BIN:-}" ]; then
  bin=$GR_DEMO_BIN
else
  build=${GR_DEMO_BUILD:-build}
  bash scripts/setup.sh
  say "building the service and its tools in $build/bin/"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  # Every program, not only those the demo runs: the README goes on with
  # rating-dump and hitq on the same home.
  cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" \
    --target gen_rating gen_rating_placeholder rating-sample rating-dump hitq rating-stats \
    counter rating-sites rating-build rating-site rating-members rating-visitors
  bin=$(cd "$build" && pwd)/bin
fi
[ -x "$bin/gen_rating" ] && [ -x "$bin/rating-sample" ] || die "no gen_rating or rating-sample in $bin"

# A port that something else holds would only show up as a server that
# does not start, after the sample is written; say so plainly, at once, for
# each of the three ports.
case $counter_port in '' | *[!0-9]*) die "COUNTER_PORT must be a number, not '$counter_port'" ;; esac
case $counter_http_port in '' | *[!0-9]*) die "COUNTER_HTTP_PORT must be a number, not '$counter_http_port'" ;; esac
port_busy() {
  # A listening socket on 127.0.0.1 (or every address) at port $1.
  ss -Htln "sport = :$1" 2>/dev/null | grep -q . && return 0
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/"
}
for p in "$port:PORT" "$counter_http_port:COUNTER_HTTP_PORT (PORT + 364)" "$counter_port:COUNTER_PORT (PORT + 363)"; do
  if port_busy "${p%%:*}"; then
    die "port ${p%%:*} on 127.0.0.1 is already in use; choose another with ${p#*:} or PORT=..."
  fi
done

say "writing a sample service of $sites sites in $categories categories to $home"
"$bin/rating-sample" --home "$home" --sites "$sites" --categories "$categories" --as-service
home=$(cd "$home" && pwd)
mkdir -p "$home/stat/rating" "$home/stat/build" "$home/.www/data/i"
# Site 1 is the demo's member page (below): the reader counts a hit only
# when its page is on the host the site registered.
"$bin/rating-sites" --home "$home" set 1 "url=http://127.0.0.1:$port/i/member.html" \
  "title=Демо: страница участника" stats=open email=owner@demo.example > /dev/null
# The member pages' demo accounts: the owner of site 1 and an operator,
# made anew like the rest of the sample (sessions and mail of an earlier
# start go too).
rm -rf "$home/conf/accounts" "$home/stat/members" "$home/mail"
demo_owner_password="owner demo pass 1"
demo_operator_password="operator demo pass 1"
echo "$demo_owner_password" | "$bin/rating-sites" --home "$home" account add owner@demo.example > /dev/null
echo "$demo_operator_password" | "$bin/rating-sites" --home "$home" operator add operator@demo.example > /dev/null
say "building the first rating from the registry and the day files"
RATING_HOME=$home "$bin/rating-build" || die "rating-build failed: $(tail -n 3 "$home/logs/rating-build.log" 2>/dev/null)"

# The queue gets keys of its own, derived from the port, so that the demo
# touches no queue of a real service on the machine.
key=$((0x52000000 + (port % 65536) * 16))
export RATING_HOME=$home HITS_IPC_MODE=0600 HITS_QUEUE_BYTES=$((16 << 20))
# The addresses the statistics pages, the join requests' pages and
# rating-sites print in the snippet: what this demo serves, the counter on
# its plain http port (no certificate warning keeps the image from loading).
export RATING_SERVER_NAME=http://127.0.0.1:$port
export RATING_COUNTER_NAME=http://127.0.0.1:$counter_http_port
export HITS_SEM_KEY=$(printf '0x%X' "$key") HITS_QUEUE_KEY=$(printf '0x%X' $((key + 1)))
export HITS_COUNTERS_KEY=$(printf '0x%X' $((key + 2)))
# The mail goes to a local sink (Debian's python3-aiosmtpd) that keeps each
# message as a file of a maildir in the home.
mail_port=${MAIL_PORT:-$((port + 365))}
case $mail_port in '' | *[!0-9]*) die "MAIL_PORT must be a number, not '$mail_port'" ;; esac
mail_dir=$home/mail
sink=0
if /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  sink=1
  export RATING_SMTP_URL=smtp://127.0.0.1:$mail_port
else
  say "no python3-aiosmtpd: mail waits in $home/stat/members/mail/"
fi
export RATING_MEMBERS_URL=http://127.0.0.1:$port RATING_MAIL_FROM=rating@demo.example
counter=(--counter-bin "$bin/counter" --counter-port "$counter_port" --counter-workers 2
  --counter-http-port "$counter_http_port")
# A member's page with the snippet, on the catalogue's port: the counter
# is another site, as for a real member. Plain http, so that no
# certificate warning stands between a visitor and the count.
{
  echo '<!DOCTYPE html><html><head><meta charset="utf-8"><title>A member page</title></head><body>'
  echo "<p>A member's page. Every view counts one hit of site 1: see today's visits on"
  echo "<a href=\"http://127.0.0.1:$port/stat/1.html\">the site's statistics page</a> at once,"
  echo "and its places after the next build (at most $build_every seconds).</p>"
  sed -e "s|https://counter.example.org|$RATING_COUNTER_NAME|g" \
    -e "s|https://rating.example.org|$RATING_SERVER_NAME|g" -e 's/12345/1/g' counter/snippet.html
  echo '</body></html>'
} > "$home/.www/data/i/member.html"

# Everything the running instance writes besides the home's logs/: its
# configuration, pid files, the FastCGI socket, the server's logs.
instance=$(mktemp -d /tmp/gr-demo-XXXXXX)
account=()
# As root, nginx would hand the requests to "nobody", which may not reach
# the home; the demo runs on loopback only and keeps the invoking account.
[ "$(id -u)" -eq 0 ] && account=(--user root --group root)

# The loop's own processes, stopped in reverse order.
loop_pids=()
stopped=0
stop() {
  [ "$stopped" = 1 ] && return
  stopped=1
  trap '' INT TERM
  say "stopping the simulator, the builder, the reader, the web server and the workers"
  local pid i
  for pid in "${loop_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${loop_pids[@]}"; do
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bash deploy/local-instance.sh stop --dir "$instance" || true
  rm -rf "$instance"
  "$bin/hitq" -q remove 2>/dev/null || true
  say "stopped"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

bash deploy/local-instance.sh write nginx --dir "$instance" --home "$home" \
  --bin "$bin/gen_rating" --port "$port" --workers "$workers" "${account[@]}" "${counter[@]}" >/dev/null
bash deploy/local-instance.sh check --dir "$instance"

# The reader first: it creates the queue and the shared counters, which
# rating-site attaches only at its start for today's live numbers. Each
# process of the loop runs in a session of its own, like the server, so that
# a Ctrl-C reaches only this script, which stops them in order.
setsid "$bin/rating-stats" --log "$home/logs/rating-stats.log" &
reader_started=$SECONDS
loop_pids=("$!" "${loop_pids[@]}")
for _ in $(seq 1 50); do
  "$bin/hitq" -q counters 1 > /dev/null 2>&1 && break
  sleep 0.1
done
if [ "$sink" = 1 ]; then
  setsid /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$mail_port" -c aiosmtpd.handlers.Mailbox \
    "$mail_dir" > "$home/logs/mail-sink.log" 2>&1 &
  loop_pids=("$!" "${loop_pids[@]}")
fi
say "starting nginx with $workers gen_rating workers and 2 counter workers"
bash deploy/local-instance.sh start --dir "$instance"

# Then the builder and the visitors.
setsid "$bin/rating-build" --every "$build_every" &
loop_pids=("$!" "${loop_pids[@]}")
status=$instance/visitors.status
if [ "$views_per_second" -gt 0 ]; then
  setsid "$bin/rating-visitors" --home "$home" --port "$counter_http_port" --rate "$views_per_second" \
    --seconds 86400 --status "$status" > "$home/logs/rating-visitors.log" 2>&1 &
  loop_pids=("$!" "${loop_pids[@]}")
fi

echo
echo "The catalogue is at http://127.0.0.1:$port/Rating_plain/"
echo "(logs in $home/logs; press Ctrl-C to stop)"
echo "A member page is at http://127.0.0.1:$port/i/member.html; the counter is at"
echo "http://127.0.0.1:$counter_http_port/c/ and https://127.0.0.1:$counter_port/c/ (self-signed)."
echo "The pages and rating-sites print the snippet for these addresses when run with"
echo "RATING_SERVER_NAME=$RATING_SERVER_NAME RATING_COUNTER_NAME=$RATING_COUNTER_NAME"
echo "(for example before rating-sites --home $home pending, approve N)."
echo "The member pages are at http://127.0.0.1:$port/member/: the owner of site 1 is"
echo "owner@demo.example (password: $demo_owner_password), the operator is"
echo "operator@demo.example (password: $demo_operator_password)."
if [ "$sink" = 1 ]; then
  echo "Mail goes to a local sink on 127.0.0.1:$mail_port; each message lands as a file in $mail_dir/new/."
fi
echo "The simulator sends $views_per_second views a second; the rating is built every"
echo "$build_every seconds, so the places of today's catalogue move from the second build on."
echo

# The minute's line: views the simulator sent, hits the reader counted
# today (its day file, written once a minute), the last build.
report() {
  local views=0 hits last
  if [ -f "$status" ]; then views=$(awk '{print $2}' "$status"); fi
  hits=$("$bin/rating-stats" show --day "$(date +%F)" 2>/dev/null | awk 'NR > 2 { s += $2 } END { print s + 0 }')
  last=$(tail -n 1 "$home/logs/rating-build.log" 2>/dev/null | sed 's/^\[[^:]*:\([0-9:]*\)\] build of [^:]*: /\1, /')
  say "$(date +%H:%M) views sent $views, hits counted $hits, last build ${last:-none}"
}

# Serve until Ctrl-C; end as well when the server or the reader dies on
# its own (a zombie counts as ended: nothing may be reaping it).
running() {
  local state
  state=$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}
server=$(cat "$instance/server.pid")
reader=${loop_pids[-1]}
# The reader rewrites today's day file every 60 s from its start; the line
# comes up to half a minute off those writes, on a fixed beat, so that it
# does not read the file just before a write and show the same count twice.
offset=$((line_every / 2 < 30 ? line_every / 2 : 30))
next_line=$((reader_started + offset + line_every))
while running "$server" && running "$reader"; do
  sleep 1 &
  wait $! || true
  if [ "$SECONDS" -ge "$next_line" ]; then
    report
    while [ "$next_line" -le "$SECONDS" ]; do next_line=$((next_line + line_every)); done
  fi
done
if [ "$stopped" = 0 ]; then
  tail -n 20 "$instance"/logs/*.log "$instance"/logs/*.out "$home/logs/rating-stats.log" 2>/dev/null || true
  die "nginx or rating-stats ended by itself"
fi
