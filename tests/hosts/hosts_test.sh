#!/usr/bin/env bash
# The catalogue and the counter on three application hosts behind a front
# nginx, on one machine: each host is a network namespace with an IPC
# namespace of its own, joined to the front's namespace by a veth pair on a
# bridge of a private subnet that exists only inside these namespaces. The
# front uses the shipped deploy/hosts/ configuration with the test's
# addresses and paths. Checks: pages are balanced over the hosts, a worker
# refuses a FastCGI peer that is not the front, a publish reaches every host
# and each switches generation, the site pages are balanced over the hosts'
# rating-site while the join and the member pages reach the builder's alone,
# with the form's body and the visitor's address, killing a host's workers
# under load loses only the requests in flight, counter hits of each site land on one host,
# whose visitor numbers carry its index, and the merged build of the hosts'
# day files ranks the sites as their hits were sent.
#
#   hosts_test.sh BIN_DIR SOURCE_DIR
#
# Needs root (network namespaces); exits 77 (skipped) without it, or where
# namespaces cannot be entered (a chroot whose / is no mount point). Removes its
# namespaces and every process in them at the end, also on failure.
#
# HOSTS_TEST_FIGURES=1: the same at full scale (699,999 sites), with a
# 10-second wrk run through the front before the checks of failover, for the
# figures of deploy/README.md ("Several hosts"); about two minutes.
set -euo pipefail

bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
PATH=$PATH:/usr/sbin:/sbin

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}
note() { echo "hosts_test: $*"; }

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for c in ip nsenter unshare spawn-fcgi nginx rsync wrk curl cgi-fcgi openssl; do
  command -v "$c" > /dev/null || skip "$c is not installed"
done

figures=${HOSTS_TEST_FIGURES:-0}
sites=3000 categories=30 limit=150
[ "$figures" = 1 ] && sites=699999 categories=499 limit=600
tag=gr$$
sub=10.231.7
front=$tag-front
namespaces=()
holders=()
watchdog=
work=$(mktemp -d /tmp/hosts-test.XXXXXX)

cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM HUP
  # A reader of the output that went away must not stop the clean-up.
  trap '' PIPE
  # Every process the test started runs in one of its namespaces.
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2> /dev/null); do kill -9 "$pid" 2> /dev/null || true; done
  done
  for ns in "${namespaces[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(ip netns pids "$ns" 2> /dev/null)" ] && break
      sleep 0.1
    done
    ip netns del "$ns" 2> /dev/null || true
  done
  [ -n "$watchdog" ] && kill "$watchdog" 2> /dev/null || true
  if [ $status -ne 0 ] && [ $status -ne 77 ]; then
    for f in "$work"/h?/logs/*.log "$work"/front/logs/*error.log; do
      [ -f "$f" ] && { echo "--- $f"; tail -n 15 "$f"; } 2> /dev/null
    done
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'fail "stopped by a signal or the time limit"' INT TERM
trap 'exit 1' HUP PIPE
# The whole test is bounded: past $limit seconds the watchdog stops it, and
# the clean-up above still runs.
(
  trap 'kill "$s" 2> /dev/null; exit 0' TERM
  exec > /dev/null 2>&1
  sleep "$limit" &
  s=$!
  wait "$s" && kill -TERM $$
) &
watchdog=$!

ip netns add "$front" 2> /dev/null || skip "cannot create network namespaces here"
namespaces+=("$front")
# Entering a namespace makes / a slave mount first, which fails where / is
# no mount point (a plain chroot) or mounts are not allowed (a container
# without the capability); so does an IPC namespace of its own.
probe=$(ip netns exec "$front" true 2>&1) || skip "cannot enter a network namespace here: $probe"
probe=$(unshare --ipc true 2>&1) || skip "cannot make an IPC namespace here: $probe"

# --- The network: the front's bridge, one veth pair per host -------------
ip -n "$front" link set lo up
ip -n "$front" link add br0 type bridge
ip -n "$front" addr add "$sub.1/24" dev br0
ip -n "$front" link set br0 up
for i in 1 2 3; do
  ns=$tag-h$i
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$front" link add "v$i" type veth peer name eth0 netns "$ns"
  ip -n "$front" link set "v$i" master br0 up
  ip -n "$ns" addr add "$sub.1$i/24" dev eth0
  ip -n "$ns" link set eth0 up
  # A holder process keeps the host's own IPC namespace; every program of
  # the host joins its network and IPC namespaces.
  # Started from a subshell, so that this shell never reports its end.
  (ip netns exec "$ns" unshare --ipc sleep 1000 & echo $! > "$work/holder$i")
  holders[$i]=$(cat "$work/holder$i")
done
in_front() { ip netns exec "$front" "$@"; }
in_host() {
  local i=$1
  shift
  nsenter -t "${holders[$i]}" -n -i -- "$@"
}
for i in 1 2 3; do
  for _ in $(seq 50); do
    [ "$(readlink "/proc/${holders[$i]}/ns/ipc" 2> /dev/null)" != "$(readlink /proc/self/ns/ipc)" ] && break
    sleep 0.1
  done
done

# --- Homes: one build, copied to every host -------------------------------
"$bin/rating-sample" --home "$work/build" --sites "$sites" --categories "$categories" --seed 1 > /dev/null
for i in 1 2 3; do
  cp -a "$work/build" "$work/h$i"
  mkdir -p "$work/h$i/logs" "$work/h$i/stat/days"
  # The registry comes with every publish; the host's reader finds it here.
  ln -s ../stat/registry/sites "$work/h$i/conf/sites"
done

# Runs a command on host $1 with the host's settings.
in_host_env() {
  local i=$1
  shift
  in_host "$i" env RATING_HOME="$work/h$i" FCGI_WEB_SERVER_ADDRS="$sub.1" HITS_QUEUE_BYTES=0x100000 \
    COUNTER_HOST_INDEX="$i" "$@"
}
start_pages() {
  local i=$1
  in_host_env "$i" spawn-fcgi -a "$sub.1$i" -p 9000 -F 2 -- "$bin/gen_rating" \
    >> "$work/h$i/logs/spawn-fcgi.log" 2>&1 || fail "spawn-fcgi failed on host $i"
}
for i in 1 2 3; do
  start_pages "$i"
  in_host_env "$i" spawn-fcgi -a "$sub.1$i" -p 9001 -F 2 -- "$bin/counter" \
    >> "$work/h$i/logs/spawn-fcgi.log" 2>&1 || fail "spawn-fcgi of the counter failed on host $i"
  cat > "$work/h$i/rsyncd.conf" << EOF
use chroot = no
reverse lookup = no
pid file = $work/h$i/rsyncd.pid
[stat]
    path = $work/h$i/stat
    read only = no
    munge symlinks = no
    uid = root
    gid = root
    hosts allow = $sub.1
    exclude = *.journal queue* Current* last_visitor
EOF
  (in_host "$i" rsync --daemon --no-detach --config="$work/h$i/rsyncd.conf" --address="$sub.1$i" \
    --port=873 --log-file="$work/h$i/logs/rsyncd.log" &)
done

# --- The front: the shipped configuration with the test's addresses --------
fdir=$work/front
mkdir -p "$fdir/logs" "$fdir/tmp" "$fdir/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=counter.test \
  -keyout "$fdir/tls/counter.key" -out "$fdir/tls/counter.crt" 2> /dev/null
sed -e "s|10\.0\.0\.|$sub.|g" -e "s|/var/log/nginx|$fdir/logs|g" \
  -e "s|/etc/nginx/rating_fastcgi.conf|$fdir/rating_fastcgi.conf|" \
  -e "s|/etc/ssl/rating|$fdir/tls|g" -e "s|/var/lib/rating|$work/build|g" \
  -e "s|listen 80;|listen 8080;|" -e "s|listen 443 |listen 8443 |" \
  -e "s|front.access.log;|front.access.log upstream;|" \
  "$src/deploy/hosts/front.conf" > "$fdir/front.conf"
cp "$src/deploy/hosts/rating_fastcgi.conf" "$fdir/"
if grep -v '^[[:space:]]*#' "$fdir/front.conf" | grep -E '10\.0\.0\.|/var/|/etc/'; then
  fail "a production address or path is left in front.conf"
fi
cat > "$fdir/nginx.conf" << EOF
user root;
worker_processes 2;
daemon off;
pid $fdir/nginx.pid;
error_log $fdir/logs/error.log warn;
events { worker_connections 1024; }
http {
    default_type application/octet-stream;
    client_body_temp_path $fdir/tmp/body;
    fastcgi_temp_path $fdir/tmp/fastcgi;
    proxy_temp_path $fdir/tmp/proxy;
    uwsgi_temp_path $fdir/tmp/uwsgi;
    scgi_temp_path $fdir/tmp/scgi;
    # Which worker answered each request, for the checks of the routes.
    log_format upstream '\$remote_addr \$request_method \$uri \$status \$upstream_addr';
    include $fdir/front.conf;
}
EOF
in_front nginx -t -q -c "$fdir/nginx.conf" -p "$fdir" || fail "nginx refuses front.conf"
(in_front nginx -c "$fdir/nginx.conf" -p "$fdir" &)

page_status() { in_front curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:8080$1" || true; }
for _ in $(seq 100); do
  [ "$(page_status /Rating_plain/)" = 200 ] && break
  sleep 0.1
done
[ "$(page_status /Rating_plain/)" = 200 ] || fail "the front does not serve the catalogue"

# --- Pages are balanced over the three hosts --------------------------------
# Each request is a path the router answers with its 404 page, which the
# serving host logs: the hosts' own logs show who served what.
urls=()
for n in $(seq 30); do urls+=("http://127.0.0.1:8080/Rating_plain/balance-$n/"); done
in_front curl -s -m 20 "${urls[@]}" > /dev/null
total=0
for i in 1 2 3; do
  c=$(grep -c 'cannot generate file /Rating_plain/balance-' "$work/h$i/logs/gen_rating.log" || true)
  note "host $i served $c of 30 page requests"
  [ "$c" -ge 5 ] || fail "host $i served only $c of 30 requests"
  total=$((total + c))
done
[ $total -eq 30 ] || fail "the hosts logged $total requests, not 30"

# --- A FastCGI peer other than the front is refused -------------------------
fcgi_get() {
  env -i REQUEST_METHOD=GET REQUEST_URI=/Rating_plain/ SERVER_NAME=test \
    timeout 5 cgi-fcgi -bind -connect "$1" < /dev/null 2> /dev/null || true
}
answer=$(in_front bash -c "$(declare -f fcgi_get); fcgi_get $sub.11:9000" | head -c 300)
grep -qi 'Content-Type: text/html' <<< "$answer" || fail "host 1 does not answer the front over FastCGI"
for port in 9000 9001; do
  answer=$(in_host 2 bash -c "$(declare -f fcgi_get); fcgi_get $sub.11:$port" | head -c 300)
  [ -z "$answer" ] || fail "host 1 port $port answered a peer that is not the front: $answer"
done
note "an unlisted FastCGI peer (host 2) is refused by host 1's pages and counter"
[ "$(page_status /Rating_plain/)" = 200 ] || fail "the front no longer gets pages after the refused peer"

# --- A publish reaches every host, and each switches generation -----------
# The builder's registry and rating, sent to each host's stat/.
"$bin/rating-sample" --home "$work/build" --sites "$sites" --categories "$categories" --seed 2 > /dev/null
# The member sites the counting below sends hits for, registered on the
# builder: the publish takes the registry to every host.
for s in $(seq 12) 21 22 23 24 25 26; do
  printf '%s\t1\thttp://site%s.test/\tSite %s\n' "$s" "$s" "$s"
done > "$work/sites.tsv"
"$bin/rating-sites" --home "$work/build" import "$work/sites.tsv" > /dev/null
# The sample's plain stat/rating made the home's first generation, as the
# builder's first build would.
mkdir "$work/build/stat/generations"
mv "$work/build/stat/rating" "$work/build/stat/generations/1"
: > "$work/build/stat/generations/1/lock"
ln -s generations/1 "$work/build/stat/rating"
before=()
for i in 1 2 3; do before[$i]=$(grep -c 'done. Last ID' "$work/h$i/logs/gen_rating.log" || true); done
{
  for i in 1 2 3; do echo "h$i rsync://$sub.1$i/stat/"; done
  # A host whose daemon cannot be reached: reported, and left without stamps.
  echo "gone rsync://$sub.11:874/stat/"
} > "$work/hosts"
set +e
in_front "$bin/rating-publish" --hosts "$work/hosts" --home "$work/build" --tries 2 --wait 0 \
  2> "$work/publish.txt"
status=$?
set -e
sed 's/^/    /' "$work/publish.txt"
[ $status -eq 1 ] || fail "rating-publish exited $status with a host unreachable, not 1"
grep -q 'gone: failed, not switched' "$work/publish.txt" || fail "the unreachable host is not reported"
grep -q '3 of 4 hosts switched' "$work/publish.txt" || fail "not every reachable host switched"
for i in 1 2 3; do
  [ "$(readlink "$work/h$i/stat/rating")" = generations/1 ] \
    || fail "host $i's stat/rating is not the relative link to the generation: $(ls -ld "$work/h$i/stat/rating")"
  for f in pages category-0 hits-Today hits-Average; do
    cmp -s "$work/build/stat/rating/$f" "$work/h$i/stat/rating/$f" || fail "host $i has not the new $f"
  done
  [ "$(stat -c %Y "$work/h$i/stat/rating/hits-Today")" = "$(stat -c %Y "$work/build/stat/rating/hits-Today")" ] \
    || fail "host $i's stamps do not carry the build's time"
  cmp -s "$work/build/conf/sites" "$work/h$i/conf/sites" || fail "host $i has not the registry"
done
# The workers move to the new generation before their next request, or
# within a second when idle: a few requests through the front reach every
# worker of every host.
for _ in $(seq 4); do in_front curl -s -m 20 "${urls[@]:0:12}" > /dev/null; done
for i in 1 2 3; do
  after=$(grep -c 'done. Last ID' "$work/h$i/logs/gen_rating.log" || true)
  note "host $i: ${before[$i]} loads of the records before the publish, $after after"
  [ "$after" -gt "${before[$i]}" ] || fail "host $i did not switch to the new build"
done

# --- The site pages on the hosts, the join and the member pages on the builder
# Each host's rating-site serves the pages of the published generation; the
# builder (here the front's namespace, as the shipped addresses have it)
# runs the one registry's rating-site and rating-members, which alone may
# take a join or a log-in.
for i in 1 2 3; do
  in_host_env "$i" spawn-fcgi -a "$sub.1$i" -p 9002 -F 1 -- "$bin/rating-site" \
    >> "$work/h$i/logs/spawn-fcgi.log" 2>&1 || fail "spawn-fcgi of rating-site failed on host $i"
done
mkdir -p "$work/build/logs" "$work/build/stat/join"
printf 'front door long secret\n' | "$bin/rating-sites" --home "$work/build" account add owner@site1.test \
  > /dev/null || fail "cannot make the member account"
in_registry() {
  in_front env RATING_HOME="$work/build" FCGI_WEB_SERVER_ADDRS="$sub.1" RATING_SMTP_URL= \
    RATING_MEMBERS_URL=http://rating.test RATING_MAIL_FROM=rating@rating.test "$@" >> "$work/build/logs/spawn-fcgi.log" 2>&1
}
in_registry spawn-fcgi -a "$sub.1" -p 9002 -F 1 -- "$bin/rating-site" \
  || fail "spawn-fcgi of the registry's rating-site failed"
in_registry spawn-fcgi -a "$sub.1" -p 9003 -F 1 -- "$bin/rating-members" \
  || fail "spawn-fcgi of the registry's rating-members failed"
for _ in $(seq 100); do
  [ "$(page_status /help.html)" = 200 ] && [ "$(page_status /member/)" = 200 ] && break
  sleep 0.1
done
access=$fdir/logs/front.access.log
# Path, and the workers that may answer it: the hosts' site pages (round
# robin, or the one host of the site's ring), or the builder's join or
# member pages; the answer's status (the status page of a request nobody
# made is the 404 page). Each is asked three times.
hosts_site="$sub.11:9002|$sub.12:9002|$sub.13:9002"
while read -r path want spread code; do
  for _ in 1 2 3; do
    got=$(page_status "$path")
    [ "$got" = "$code" ] || fail "GET $path through the front answered $got, not $code"
  done
  uri=${path%%\?*}
  who=$(grep "^127.0.0.1 GET $uri " "$access" | awk '{ print $4 " " $5 }' | sort -u)
  while read -r status addr; do
    [[ $status = "$code" && $addr =~ ^($want)$ ]] || fail "GET $path was answered $status by $addr, not by $want"
  done <<< "$who"
  n=$(wc -l <<< "$who")
  note "GET $path: $code from $(awk '{ print $2 }' <<< "$who" | xargs)"
  case $spread in
    any) [ "$n" -ge 2 ] || fail "GET $path went to one host only, not round robin" ;;
    one) [ "$n" -eq 1 ] || fail "GET $path went to $n workers, not one" ;;
  esac
done << EOF
/catalog/5.html $hosts_site any 200
/help.html $hosts_site any 200
/search.html?q=Site $hosts_site any 200
/stat/5.html $hosts_site one 200
/register.html $sub.1:9002 one 200
/request.html?n=7&t=none $sub.1:9002 one 404
/member/ $sub.1:9003 one 200
EOF

# A log-in through the front reaches the builder's member pages with its body
# and the visitor's address: from loopback over plain http its cookie drops
# Secure (the local demo), from another address it keeps it; the audit log
# and the failed log-in's limit name the visitor, never the front.
login() {
  curl -s -o /dev/null -D - -m 10 --data-urlencode "email=owner@site1.test" \
    --data-urlencode "password=$2" "http://$1:8080/member/login" | tr -d '\r' || true
}
answer=$(in_front bash -c "$(declare -f login); login 127.0.0.1 'front door long secret'")
grep -qi '^location: /member/cabinet.html' <<< "$answer" || fail "the log-in from loopback failed: $answer"
cookie=$(grep -i '^set-cookie:' <<< "$answer")
[[ $cookie != *Secure* ]] || fail "the log-in from loopback over plain http got a Secure cookie: $cookie"
answer=$(in_host 2 bash -c "$(declare -f login); login $sub.1 'front door long secret'")
grep -qi '^location: /member/cabinet.html' <<< "$answer" || fail "the log-in from host 2 failed: $answer"
cookie=$(grep -i '^set-cookie:' <<< "$answer")
[[ $cookie == *"; Secure"* ]] || fail "the log-in from host 2 got a cookie without Secure: $cookie"
answer=$(in_host 3 bash -c "$(declare -f login); login $sub.1 'not the password at all'")
! grep -qi '^location:' <<< "$answer" || fail "a wrong password logged in: $answer"
logins=$(grep 'log-in' "$work/build/logs/audit.log" || true)
if ! grep -q '127\.0\.0\.1' <<< "$logins" || ! grep -q "$sub\.12" <<< "$logins"; then
  fail "the audit log does not name the visitors of the two log-ins: $logins"
fi
! grep -qE "(^|[^0-9.])$sub\.1([^0-9.]|$)" <<< "$logins" || fail "the audit log names the front, not the visitor: $logins"
grep -q "failed log-in from $sub\.13\$" "$work/build/logs/rating-members.log" \
  || fail "the failed log-in is not counted for host 3's address: $(tail -n 3 "$work/build/logs/rating-members.log")"
note "log-ins through the front: the builder's member pages saw the visitors 127.0.0.1, $sub.12, $sub.13"

# A join sent through the front lands in the builder's stat/join, once, and
# never on a host (whose conf/sites is only a copy).
in_host 3 curl -s -o /dev/null -m 10 --data-urlencode "url=http://joining.test/" \
  --data-urlencode "title=Joining" --data-urlencode "email=new@joining.test" \
  --data-urlencode "password=joining long secret" --data "category=1" \
  "http://$sub.1:8080/register.html" || fail "the join through the front failed"
held=$(grep -c "join request from $sub\.13 held" "$work/build/logs/rating-site.log" || true)
[ "$held" -eq 1 ] || fail "the builder holds $held join requests from host 3's address, not 1: $(tail -n 3 "$work/build/logs/rating-site.log")"
for i in 1 2 3; do
  [ -z "$(ls -A "$work/h$i/stat/join" 2> /dev/null)" ] || fail "host $i stored a join request"
done
note "a join through the front is held once, by the builder"

# --- Figures: pages a second through the front -----------------------------
if [ "$figures" = 1 ]; then
  in_front wrk -t 4 -c 24 -d 10s --latency "http://127.0.0.1:8080/Rating_plain/" > "$work/wrk-figures.txt" 2>&1
  sed 's/^/    /' "$work/wrk-figures.txt"
  rate=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk-figures.txt")
  note "figures: $rate pages/s through the front over 3 hosts of 2 workers: $(awk "BEGIN { printf \"%.0f\", $rate / 3 }") per host, $(awk "BEGIN { printf \"%.0f\", $rate / 6 }") per worker"
fi

# --- Killing a host's workers under load ------------------------------------
in_front wrk -t 2 -c 6 -d 4s "http://127.0.0.1:8080/Rating_plain/" > "$work/wrk.txt" 2>&1 &
wrk_pid=$!
sleep 1.5
killed=0
for pid in $(ip netns pids "$tag-h3"); do
  if [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = gen_rating ]; then
    kill -9 "$pid" && killed=$((killed + 1))
  fi
done
wait "$wrk_pid" || fail "wrk failed: $(cat "$work/wrk.txt")"
requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.txt")
non2xx=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$work/wrk.txt")
socket=$(sed -n 's/^ *Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/\1+\2+\3+\4/p' "$work/wrk.txt")
failed=$((${non2xx:-0} + ${socket:-0}))
note "killed $killed workers of host 3 during a 4 s run: $requests requests, $failed failed"
[ "$killed" -ge 1 ] || fail "no worker of host 3 was found to kill"
[ "${requests:-0}" -gt 100 ] || fail "wrk made only ${requests:-0} requests: $(cat "$work/wrk.txt")"
# Only a request a killed worker was serving may fail: one per worker.
[ "$failed" -le "$killed" ] || fail "$failed requests failed, more than the $killed in flight"
for _ in $(seq 6); do
  [ "$(page_status /Rating_plain/)" = 200 ] || fail "a page failed after host 3's workers died"
done

# --- Counting: each site on one host ----------------------------------------
agent='Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0'
counter_url=https://127.0.0.1:8443/c
# Site s (1 to 12) gets s + 1 hits from a returning visitor, and two from
# pages of another site, which the hosts' readers refuse by the published
# registry; sites 21 to 26 one each from a new visitor bringing back the
# first view's cookie without a number, so it gets one now, whose top four
# bits name the serving host.
hits=()
for s in $(seq 12); do
  for _ in $(seq $((s + 1))); do hits+=("$counter_url/$s.gif?u=http%3A%2F%2Fsite$s.test%2F&j=1"); done
  hits+=("$counter_url/$s.gif?u=http%3A%2F%2Fother.test%2F&j=1" "$counter_url/$s.gif?u=http%3A%2F%2Fother.test%2Fp&j=1")
done
in_front curl -k -s -m 30 -A "$agent" -H 'Cookie: visitor=1' "${hits[@]}" > /dev/null
hosts_of_visitors=
for s in 21 22 23 24 25 26; do
  v=$(in_front curl -k -s -o /dev/null -D - -m 5 -A "$agent" -H 'Cookie: visitor=new' \
    "$counter_url/$s.gif?u=http%3A%2F%2Fsite$s.test%2F" \
    | sed -n 's/^set-cookie: visitor=\([0-9]*\);.*/\1/Ip')
  [ -n "$v" ] || fail "no visitor number for site $s"
  hosts_of_visitors+=" $((v >> 28))"
done
note "host indexes in the visitor numbers of sites 21-26:$hosts_of_visitors"

# The counters hand their last batch over when stopped; each host's reader
# then counts its queue into its day files.
for i in 1 2 3; do
  for pid in $(ip netns pids "$tag-h$i"); do
    [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = counter ] && kill -TERM "$pid"
  done
done
for _ in $(seq 50); do
  left=0
  for i in 1 2 3; do
    for pid in $(ip netns pids "$tag-h$i"); do
      [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = counter ] && left=1
    done
  done
  [ $left -eq 0 ] && break
  sleep 0.1
done
today=$(date +%F)
declare -A site_host site_hits
used_hosts=0
for i in 1 2 3; do
  in_host_env "$i" "$bin/rating-stats" --once -q \
    || fail "rating-stats failed on host $i"
  shown=$(in_host_env "$i" "$bin/rating-stats" show --day "$today" 2> /dev/null || true)
  n=0
  while read -r id h _; do
    [[ $id =~ ^[0-9]+$ ]] || continue
    [ -z "${site_host[$id]:-}" ] || fail "site $id counted on host ${site_host[$id]} and host $i"
    site_host[$id]=$i
    site_hits[$id]=$h
    n=$((n + 1))
  done < <(tail -n +2 <<< "$shown")
  note "host $i counted $n sites"
  [ $n -gt 0 ] && used_hosts=$((used_hosts + 1))
done
[ $used_hosts -ge 2 ] || fail "all sites were counted on one host"
for s in $(seq 12) 21 22 23 24 25 26; do
  [ -n "${site_host[$s]:-}" ] || fail "site $s was counted nowhere"
  want=$((s + 1))
  [ "$s" -gt 20 ] && want=1
  [ "${site_hits[$s]}" = "$want" ] || fail "site $s: ${site_hits[$s]} hits counted, $want sent"
done
read -r -a vh <<< "$hosts_of_visitors"
for k in 0 1 2 3 4 5; do
  s=$((21 + k))
  [ "${vh[$k]}" = "${site_host[$s]}" ] \
    || fail "site $s is counted on host ${site_host[$s]} but its visitor number names host ${vh[$k]}"
done

# --- The merged build ranks the sites as their hits were sent --------------
# The hosts' statistics directories, fetched here with rsync as a builder
# would (the hosts' daemons serve them read-only), summed by one build.
merge=$work/merge
mkdir -p "$merge/conf" "$merge/logs"
cp "$work/build/conf/categories" "$merge/conf/"
cp "$work/build/conf/sites" "$merge/conf/"
stats_args=()
for i in 1 2 3; do
  mkdir -p "$merge/host$i/days"
  in_front rsync -r --times --timeout=10 "rsync://$sub.1$i/stat/days/" "$merge/host$i/days/" \
    || fail "cannot fetch host $i's day files"
  stats_args+=(--stats "$merge/host$i")
done
"$bin/rating-build" --home "$merge" "${stats_args[@]}" || fail "the merged build failed: $(cat "$merge/logs/rating-build.log")"
order=$("$bin/rating-dump" --home "$merge" category 0 --period Today --sort Hits --first 12 | sed '1,/^first/d' | xargs)
note "merged ranking by today's hits: $order"
[ "$order" = "12 11 10 9 8 7 6 5 4 3 2 1" ] || fail "the merged build ranks $order"

# --- The owner's cabinet on the builder sums the fetched directories --------
# The builder counts nothing; with RATING_MEMBER_STATS naming the fetched
# directories its cabinet shows the site's hits of whichever host counted it.
"$bin/rating-sites" --home "$work/build" set 1 email=owner@site1.test > /dev/null \
  || fail "cannot give site 1 to the member account"
answer=$(in_front bash -c "$(declare -f login); login 127.0.0.1 'front door long secret'")
session=$(sed -n 's/^set-cookie: \(member_session=[^;]*\);.*/\1/Ip' <<< "$answer")
[ -n "$session" ] || fail "no session for the cabinet: $answer"
cabinet() {
  in_front env RATING_HOME="$work/build" RATING_SMTP_URL= RATING_MEMBERS_URL=http://rating.test \
    RATING_MAIL_FROM=rating@rating.test RATING_MEMBER_STATS="$1" REQUEST_METHOD=GET \
    REQUEST_URI=/member/cabinet.html HTTP_COOKIE="$session" REMOTE_ADDR=127.0.0.1 \
    "$bin/rating-members" < /dev/null 2> /dev/null || true
}
shown=$(cabinet "$merge/host1:$merge/host2:$merge/host3")
grep -q "Сегодня: посещений ${site_hits[1]}," <<< "$shown" \
  || fail "the cabinet does not show site 1's ${site_hits[1]} hits of host ${site_host[1]}: $(grep -m1 'Сегодня' <<< "$shown")"
shown=$(cabinet "")
grep -q "Сегодня: посещений 0," <<< "$shown" \
  || fail "the cabinet of the builder's own stat shows hits it never counted: $(grep -m1 'Сегодня' <<< "$shown")"
note "the builder's cabinet shows site 1's ${site_hits[1]} hits, counted on host ${site_host[1]}"

note "passed"
