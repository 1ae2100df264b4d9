#!/usr/bin/env bash
# The catalogue in one command: installs what is missing, builds the
# service and its tools, writes a sample home, starts nginx on 127.0.0.1 with
# several gen_rating workers behind it (deploy/nginx/rating.conf through
# deploy/local-instance.sh), prints the front page's address and serves
# until Ctrl-C, which stops the server and every worker. The visit counter
# runs beside it over TLS (deploy/nginx/counter.conf, a self-signed
# certificate), with a member page holding the snippet and a queue of its
# own, removed again at the end.
#
# Options, from the environment (make demo PORT=8081 SITES=50000 ...):
#   PORT        the loopback port (8080)
#   SITES       sites in the sample (300000, at most 699999)
#   CATEGORIES  categories in the sample (300, 4 to 499)
#   WORKERS     gen_rating processes; each serves one request at a time (4)
#   HOME_DIR    the sample home, rewritten on every start (demo-home)
#   COUNTER_PORT  the counter's TLS port on loopback (PORT + 363: 8443)
#   GR_DEMO_BUILD  the build directory (build)
# For the demo's own test: GR_DEMO_BIN=DIR uses gen_rating and
# rating-sample (and counter and hitq, when there) from DIR and skips the
# set-up and the build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

port=${PORT:-8080}
sites=${SITES:-300000}
categories=${CATEGORIES:-300}
workers=${WORKERS:-4}
home=${HOME_DIR:-demo-home}
counter_port=${COUNTER_PORT:-$((port + 363))}

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

case $port in '' | *[!0-9]*) die "PORT must be a number, not '$port'" ;; esac
case $workers in '' | *[!0-9]* | 0) die "WORKERS must be a number above 0, not '$workers'" ;; esac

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
    counter rating-sites rating-build
  bin=$(cd "$build" && pwd)/bin
fi
[ -x "$bin/gen_rating" ] && [ -x "$bin/rating-sample" ] || die "no gen_rating or rating-sample in $bin"

# A port that something else holds would only show up as a server that
# does not start; say so plainly instead.
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
  die "port $port on 127.0.0.1 is already in use; choose another with PORT=..."
fi

say "writing a sample home of $sites sites in $categories categories to $home"
"$bin/rating-sample" --home "$home" --sites "$sites" --categories "$categories"
home=$(cd "$home" && pwd)

# The counter, when built: its queue gets keys of its own, derived from the
# port, so that the demo touches no queue of a real service on the machine.
counter=()
if [ -x "$bin/counter" ] && [ -x "$bin/hitq" ]; then
  case $counter_port in '' | *[!0-9]*) die "COUNTER_PORT must be a number, not '$counter_port'" ;; esac
  key=$((0x52000000 + (port % 65536) * 16))
  export RATING_HOME=$home HITS_IPC_MODE=0600 HITS_QUEUE_BYTES=$((16 << 20))
  export HITS_SEM_KEY=$(printf '0x%X' "$key") HITS_QUEUE_KEY=$(printf '0x%X' $((key + 1)))
  export HITS_COUNTERS_KEY=$(printf '0x%X' $((key + 2)))
  mkdir -p "$home/stat" "$home/.www/data/i"
  counter=(--counter-bin "$bin/counter" --counter-port "$counter_port" --counter-workers 2)
  # A member's page with the snippet, on the catalogue's port: the counter
  # is another site, as for a real member.
  {
    echo '<!DOCTYPE html><html><head><meta charset="utf-8"><title>A member page</title></head><body>'
    echo "<p>A member's page. Every view counts one hit of site 1; see them with the hitq drain line the demo printed.</p>"
    sed -e "s|https://counter.example.org|https://127.0.0.1:$counter_port|g" -e "s|https://rating.example.org|http://127.0.0.1:$port|g" \
      -e 's/12345/1/g' counter/snippet.html
    echo '</body></html>'
  } > "$home/.www/data/i/member.html"
fi

# Everything the running instance writes besides the home's logs/: its
# configuration, pid files, the FastCGI socket, the server's logs.
instance=$(mktemp -d /tmp/gr-demo-XXXXXX)
account=()
# As root, nginx would hand the requests to "nobody", which may not reach
# the home; the demo runs on loopback only and keeps the invoking account.
[ "$(id -u)" -eq 0 ] && account=(--user root --group root)

stopped=0
stop() {
  [ "$stopped" = 1 ] && return
  stopped=1
  trap '' INT TERM
  say "stopping the web server and the workers"
  bash deploy/local-instance.sh stop --dir "$instance" || true
  rm -rf "$instance"
  if [ ${#counter[@]} -gt 0 ]; then "$bin/hitq" remove 2>/dev/null || true; fi
  say "stopped"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

bash deploy/local-instance.sh write nginx --dir "$instance" --home "$home" \
  --bin "$bin/gen_rating" --port "$port" --workers "$workers" "${account[@]}" "${counter[@]}" >/dev/null
bash deploy/local-instance.sh check --dir "$instance"
say "starting nginx with $workers gen_rating workers"
bash deploy/local-instance.sh start --dir "$instance"

echo
echo "The catalogue is at http://127.0.0.1:$port/Rating_plain/"
echo "(log: $home/logs/gen_rating.log; press Ctrl-C to stop)"
if [ ${#counter[@]} -gt 0 ]; then
  echo "The counter is at https://127.0.0.1:$counter_port/c/ (a self-signed certificate:"
  echo "let the browser accept it once), a member page at http://127.0.0.1:$port/i/member.html;"
  echo "its hits: RATING_HOME=$home HITS_SEM_KEY=$HITS_SEM_KEY HITS_QUEUE_KEY=$HITS_QUEUE_KEY \\"
  echo "  HITS_COUNTERS_KEY=$HITS_COUNTERS_KEY $bin/hitq drain"
fi
echo

# Serve until Ctrl-C; end as well when the server dies on its own (a
# zombie counts as ended: nothing may be reaping it).
running() {
  local state
  state=$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}
server=$(cat "$instance/server.pid")
while running "$server"; do
  sleep 1 &
  wait $! || true
done
if [ "$stopped" = 0 ]; then
  tail -n 20 "$instance"/logs/*.log "$instance"/logs/*.out 2>/dev/null || true
  die "nginx ended by itself"
fi
