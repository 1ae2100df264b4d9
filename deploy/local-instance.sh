#!/usr/bin/env bash
# A private instance of the catalogue's web server, for the demo, the tests
# and the benchmark: the site files of this folder with their production
# paths replaced by the instance's own, listening on 127.0.0.1 only, with
# every pid, log, socket and temporary file inside the instance directory.
#
#   local-instance.sh write nginx|lighttpd|apache --dir DIR --home HOME --bin GEN_RATING
#                     --port PORT [--workers N] [--web-workers K] [--user USER --group GROUP]
#                     [--site-bin RATING_SITE] [--members-bin RATING_MEMBERS]
#                     [--counter-bin COUNTER --counter-port TLS_PORT [--counter-workers N]
#                      [--counter-http-port HTTP_PORT]]
#   local-instance.sh check   --dir DIR   syntax check of what write wrote
#   local-instance.sh start   --dir DIR   workers (nginx) and server, until it answers
#   local-instance.sh workers --dir DIR [--workers N] [--bin PROGRAM]
#                                         (nginx) replace the FastCGI workers
#   local-instance.sh counter-workers --dir DIR [--counter-workers N] [--counter-bin PROGRAM]
#                                         (nginx) replace the counter's workers
#   local-instance.sh stop    --dir DIR   stop everything start started
#
# The pages besides the ratings (statistics and their exports, search, catalogue, joining,
# help) go to RATING_SITE: by default rating-site beside GEN_RATING, and
# GEN_RATING itself when there is none (a test's own responder, say). The
# member pages under /member/ go to RATING_MEMBERS: by default
# rating-members beside GEN_RATING; without one, /member/ is not routed.
#
# nginx: DIR/nginx.conf includes DIR/rating.conf (deploy/nginx/rating.conf);
#   spawn-fcgi starts the workers on DIR/gen_rating.sock, and one rating-site
#   worker on DIR/rating-site.sock when there is a RATING_SITE of its own,
#   and one rating-members worker on DIR/rating-members.sock.
# lighttpd: DIR/lighttpd.conf (deploy/lighttpd/lighttpd.conf) starts the
#   workers of both itself.
# apache: DIR/apache2/, a throw-away copy of /etc/apache2 with the site of
#   deploy/apache/rating.conf and mod_fcgid enabled, which starts the
#   workers of both itself; rating-members goes through mod_proxy_fcgi to
#   DIR/rating-members.sock, which spawn-fcgi makes (as in production,
#   where it runs as "rating"). Apache started as root runs as www-data, which
#   must be able to read the home and the programs and to write the home's
#   logs/ and stat/join/ (the one exception to the home's modes; the tests
#   hand it those two).
#
# --user/--group: the account of the web server's workers and of the
# gen_rating workers when started as root.
#
# --counter-bin (nginx, lighttpd): the visit counter too, over TLS on
#   127.0.0.1:TLS_PORT (and [::1]:TLS_PORT where loopback has IPv6), with a
#   self-signed certificate for 127.0.0.1, ::1 and localhost made in
#   DIR/tls/. nginx: deploy/nginx/counter.conf, spawn-fcgi starts the
#   counter's workers on DIR/counter.sock with the caller's HITS_*
#   variables; lighttpd: deploy/lighttpd/counter.conf, which starts them.
#   --counter-http-port (nginx): the counter also over plain http on
#   127.0.0.1:HTTP_PORT, for the demo's visitors and a browser without a
#   certificate warning.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
PATH=$PATH:/usr/sbin:/sbin

die() { echo "local-instance: $*" >&2; exit 1; }

command=${1:-}
[ $# -gt 0 ] && shift
server=
if [ "$command" = write ]; then
  server=${1:-}
  [ $# -gt 0 ] && shift
fi

dir= home= bin= site_bin= members_bin= port= workers=2 web_workers=1 user= group= workers_given=0
counter_bin= counter_port= counter_workers=2 counter_workers_given=0 counter_http_port=
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2 ;;
    --home) home=$2 ;;
    --bin) bin=$2 ;;
    --site-bin) site_bin=$2 ;;
    --members-bin) members_bin=$2 ;;
    --port) port=$2 ;;
    --workers) workers=$2 workers_given=1 ;;
    --web-workers) web_workers=$2 ;;
    --user) user=$2 ;;
    --group) group=$2 ;;
    --counter-bin) counter_bin=$2 ;;
    --counter-port) counter_port=$2 ;;
    --counter-workers) counter_workers=$2 counter_workers_given=1 ;;
    --counter-http-port) counter_http_port=$2 ;;
    *) die "unknown option $1" ;;
  esac
  shift 2 || die "option $1 needs a value"
done
[ -n "$dir" ] || die "--dir is required"

# Replaces every occurrence of $1 by $2 in file $3; both are plain text.
replace() {
  local from=$1 to=$2 file=$3 text
  text=$(cat "$file")
  printf '%s\n' "${text//"$from"/"$to"}" > "$file"
}

# Fails when a production path or address is left in file $1.
assert_private() {
  if grep -nE '/var/lib/rating|/run/gen_rating|/run/rating-site|/run/rating-members|/usr/local/bin/gen_rating|/usr/local/bin/rating-site|/usr/local/bin/rating-members|/var/log/(nginx|lighttpd)|listen +80;|listen +\[::\]|^server\.port = 80$|\*:80' "$1" >&2; then
    die "$1 still names a production path or address"
  fi
}

# The production values of deploy/ and the instance's own.
localize() {
  local file=$1
  replace /usr/local/bin/gen_rating "$bin" "$file"
  replace /usr/local/bin/rating-site "$site_bin" "$file"
  replace /usr/local/bin/rating-members "$members_bin" "$file"
  replace /var/lib/rating "$home" "$file"
  replace /run/gen_rating "$dir" "$file"
  replace /run/rating-site "$dir" "$file"
  replace /run/rating-members "$dir" "$file"
  replace /var/log/nginx "$dir/logs" "$file"
  replace /var/log/lighttpd "$dir/logs" "$file"
  # The join form's mail needs a sender whose domain has a dot: the
  # caller's RATING_MAIL_FROM, else one of localhost's.
  replace rating@rating.example.org "${RATING_MAIL_FROM:-rating@localhost.localdomain}" "$file"
  replace rating.example.org localhost "$file"
  replace /usr/local/bin/counter "$counter_bin" "$file"
  replace /etc/ssl/rating "$dir/tls" "$file"
  replace counter.example.org localhost "$file"
}

# True when the loopback interface has the IPv6 address ::1.
loopback_ipv6() {
  grep -q '^00000000000000000000000000000001 .* lo$' /proc/net/if_inet6 2>/dev/null
}

# A self-signed certificate for the counter's TLS port, made once.
make_certificate() {
  mkdir -p "$dir/tls"
  [ -s "$dir/tls/counter.pem" ] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=127.0.0.1 -addext 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost' \
    -keyout "$dir/tls/counter.key" -out "$dir/tls/counter.crt" > "$dir/logs/openssl.log" 2>&1 \
    || die "openssl failed: $(cat "$dir/logs/openssl.log")"
  cat "$dir/tls/counter.crt" "$dir/tls/counter.key" > "$dir/tls/counter.pem"
  chmod 0600 "$dir/tls/counter.key" "$dir/tls/counter.pem"
}

write_counter_nginx() {
  make_certificate
  cp "$here/nginx/counter.conf" "$dir/counter.conf"
  localize "$dir/counter.conf"
  if [ -n "$counter_http_port" ]; then
    replace 'listen 443 ssl http2;' "listen 127.0.0.1:$counter_port ssl http2;
    listen 127.0.0.1:$counter_http_port;" "$dir/counter.conf"
  else
    replace 'listen 443 ssl http2;' "listen 127.0.0.1:$counter_port ssl http2;" "$dir/counter.conf"
  fi
  if loopback_ipv6; then
    replace 'listen [::]:443 ssl http2;' "listen [::1]:$counter_port ssl http2;" "$dir/counter.conf"
  else
    replace 'listen [::]:443 ssl http2;' '# (no IPv6 on loopback)' "$dir/counter.conf"
  fi
  assert_private "$dir/counter.conf"
  replace "    include $dir/rating.conf;" "    include $dir/rating.conf;
    include $dir/counter.conf;" "$dir/nginx.conf"
}

write_counter_lighttpd() {
  make_certificate
  cp "$here/lighttpd/counter.conf" "$dir/counter.conf"
  localize "$dir/counter.conf"
  replace '$SERVER["socket"] == ":443"' "\$SERVER[\"socket\"] == \"127.0.0.1:$counter_port\"" "$dir/counter.conf"
  replace '"max-procs" => 2' "\"max-procs\" => $counter_workers" "$dir/counter.conf"
  assert_private "$dir/counter.conf"
  printf '\ninclude "%s"\n' "$dir/counter.conf" >> "$dir/lighttpd.conf"
}

write_nginx() {
  cp "$here/nginx/rating.conf" "$dir/rating.conf"
  localize "$dir/rating.conf"
  replace 'listen 80;' "listen 127.0.0.1:$port;" "$dir/rating.conf"
  replace 'listen [::]:80;' '# (no IPv6 listener in a private instance)' "$dir/rating.conf"
  assert_private "$dir/rating.conf"

  local user_line="# (workers run as the invoking user)"
  [ -n "$user" ] && user_line="user $user ${group:-$user};"
  cat > "$dir/nginx.conf" <<EOF
# Private instance written by deploy/local-instance.sh; not for production.
$user_line
worker_processes $web_workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/nginx-error.log warn;

events {
    worker_connections 1024;
}

http {
    types {
        text/html html;
        text/plain txt;
        image/gif gif;
        image/png png;
    }
    default_type application/octet-stream;
    server_tokens off;
    keepalive_timeout 30s;

    client_body_temp_path $dir/tmp/body;
    fastcgi_temp_path $dir/tmp/fastcgi;
    proxy_temp_path $dir/tmp/proxy;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;

    include $dir/rating.conf;
}
EOF
}

write_lighttpd() {
  cp "$here/lighttpd/lighttpd.conf" "$dir/lighttpd.conf"
  localize "$dir/lighttpd.conf"
  replace 'server.port = 80' "server.port = $port
server.bind = \"127.0.0.1\"
server.upload-dirs = ( \"$dir/tmp\" )" "$dir/lighttpd.conf"
  replace '"max-procs" => 4' "\"max-procs\" => $workers" "$dir/lighttpd.conf"
  # lighttpd refuses to switch to uid 0: as root without another account
  # it simply keeps running as root.
  if [ -n "$user" ] && [ "$user" != root ]; then
    replace 'server.username = "rating"' "server.username = \"$user\"" "$dir/lighttpd.conf"
    replace 'server.groupname = "rating"' "server.groupname = \"${group:-$user}\"" "$dir/lighttpd.conf"
  else
    replace 'server.username = "rating"' '# (runs as the invoking user)' "$dir/lighttpd.conf"
    replace 'server.groupname = "rating"' '' "$dir/lighttpd.conf"
  fi
  # Without a rating-members the member pages are not routed (lighttpd
  # would refuse an empty bin-path): their block is the file's last.
  if [ -z "$members_bin" ]; then
    sed -i '/^# rating-members, the member pages/,$d' "$dir/lighttpd.conf"
  fi
  assert_private "$dir/lighttpd.conf"
}

write_apache() {
  local conf=$dir/apache2
  rm -rf "$conf"
  cp -a /etc/apache2 "$conf"
  rm -f "$conf"/sites-enabled/*
  cp "$here/apache/rating.conf" "$conf/sites-available/rating.conf"
  localize "$conf/sites-available/rating.conf"
  replace '<VirtualHost *:80>' "<VirtualHost 127.0.0.1:$port>" "$conf/sites-available/rating.conf"
  replace 'FcgidMaxProcessesPerClass 4' "FcgidMaxProcessesPerClass $workers" "$conf/sites-available/rating.conf"
  assert_private "$conf/sites-available/rating.conf"
  ln -s ../sites-available/rating.conf "$conf/sites-enabled/rating.conf"
  # mod_fcgid for the workers, mod_proxy_fcgi for the member pages, mod_deflate
  # and mod_filter for compression.
  for f in fcgid.load fcgid.conf proxy.load proxy.conf proxy_fcgi.load deflate.load deflate.conf filter.load; do
    [ -e "$conf/mods-enabled/$f" ] || ln -s "../mods-available/$f" "$conf/mods-enabled/$f"
  done
  printf 'Listen 127.0.0.1:%s\n' "$port" > "$conf/ports.conf"
  cat > "$conf/conf-enabled/instance-fcgid.conf" <<EOF
# Private instance: mod_fcgid's sockets and process table inside $dir.
<IfModule mod_fcgid.c>
  FcgidIPCDir $dir/fcgid-sock
  FcgidProcessTableFile $dir/fcgid-shm
</IfModule>
EOF
  # Apache refuses to serve as root; started by root it runs as www-data,
  # its own account, as in production.
  local run_user=${user:-$(id -un)} run_group=${group:-$(id -gn)}
  if [ "$run_user" = root ]; then run_user=www-data run_group=www-data; fi
  cat >> "$conf/envvars" <<EOF

# Private instance: every run-time path inside $dir.
export APACHE_RUN_USER=$run_user
export APACHE_RUN_GROUP=$run_group
export APACHE_PID_FILE=$dir/apache2.pid
export APACHE_RUN_DIR=$dir/apache-run
export APACHE_LOCK_DIR=$dir/apache-lock
export APACHE_LOG_DIR=$dir/logs
EOF
}

save_settings() {
  cat > "$dir/instance.env" <<EOF
server=$server
home=$home
bin=$bin
site_bin=$site_bin
members_bin=$members_bin
port=$port
workers=$workers
user=$user
group=$group
counter_bin=$counter_bin
counter_port=$counter_port
counter_workers=$counter_workers
EOF
}

load_settings() {
  [ -f "$dir/instance.env" ] || die "$dir holds no instance (run write first)"
  local key value
  while IFS='=' read -r key value; do
    case $key in
      server) server=$value ;;
      home) home=$value ;;
      bin) if [ -z "$bin" ]; then bin=$value; fi ;;
      site_bin) if [ -z "$site_bin" ]; then site_bin=$value; fi ;;
      members_bin) if [ -z "$members_bin" ]; then members_bin=$value; fi ;;
      port) port=$value ;;
      workers) if [ "$workers_given" = 0 ]; then workers=$value; fi ;;
      user) user=$value ;;
      group) group=$value ;;
      counter_bin) if [ -z "$counter_bin" ]; then counter_bin=$value; fi ;;
      counter_port) counter_port=$value ;;
      counter_workers) if [ "$counter_workers_given" = 0 ]; then counter_workers=$value; fi ;;
    esac
  done < "$dir/instance.env"
}

# Waits (at most 10 s) until the instance answers HTTP on its port.
# A server that ends before it answers (a port already taken, say) is
# reported at once with what it said.
wait_ready() {
  local i pid out=$1
  pid=$(cat "$dir/server.pid")
  for i in $(seq 1 100); do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/i/"; then return 0; fi
    alive "$pid" || die "the server ended at start: $(tail -n 5 "$out")"
    sleep 0.1
  done
  die "no answer on 127.0.0.1:$port after 10 s (see $dir/logs)"
}

# True while process $1 runs. A zombie has ended: the servers and workers
# outlive the script that started them, and whoever inherited them may be
# slow to reap (or, in a container, never reap) them.
alive() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

# Sends TERM to the pids in file $1, waits up to 5 s, then KILLs the rest.
stop_pids() {
  local file=$1 pid left i
  [ -f "$file" ] || return 0
  for pid in $(cat "$file"); do kill -TERM "$pid" 2>/dev/null || true; done
  for i in $(seq 1 50); do
    left=
    for pid in $(cat "$file"); do alive "$pid" && left=1; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  for pid in $(cat "$file"); do alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
  rm -f "$file"
}

start_workers() {
  local account=()
  # spawn-fcgi drops to the account only from root, and never to root.
  if [ "$(id -u)" -eq 0 ] && [ -n "$user" ] && [ "$user" != root ]; then
    account=(-u "$user" -g "${group:-$user}" -U "$user" -G "${group:-$user}")
  fi
  rm -f "$dir/gen_rating.sock"
  RATING_HOME=$home spawn-fcgi -s "$dir/gen_rating.sock" -M 0660 "${account[@]}" \
    -F "$workers" -P "$dir/workers.pid" -- "$bin" > "$dir/logs/spawn-fcgi.log" 2>&1 \
    || die "spawn-fcgi failed: $(cat "$dir/logs/spawn-fcgi.log")"
  # rating-site (statistics and their exports, search, catalogue, joining, help) when there is
  # one: one worker on its own socket.
  if [ "$site_bin" != "$bin" ] && [ -x "$site_bin" ]; then
    rm -f "$dir/rating-site.sock"
    RATING_HOME=$home spawn-fcgi -s "$dir/rating-site.sock" -M 0660 "${account[@]}" \
      -F 1 -P "$dir/site-workers.pid" -- "$site_bin" > "$dir/logs/spawn-fcgi-site.log" 2>&1 \
      || die "spawn-fcgi failed for rating-site: $(cat "$dir/logs/spawn-fcgi-site.log")"
  fi
}

# rating-members (nginx and apache instances): one worker on its own socket.
# Under apache the socket belongs to Apache's account, which connects to it.
start_members_workers() {
  [ -n "$members_bin" ] && [ -x "$members_bin" ] || return 0
  local account=() owner=()
  if [ "$(id -u)" -eq 0 ] && [ -n "$user" ] && [ "$user" != root ]; then
    account=(-u "$user" -g "${group:-$user}" -U "$user" -G "${group:-$user}")
  fi
  if [ "$server" = apache ] && [ "$(id -u)" -eq 0 ]; then
    owner=(-U "${user:-www-data}")
    [ "${user:-root}" = root ] && owner=(-U www-data)
  fi
  rm -f "$dir/rating-members.sock"
  RATING_HOME=$home spawn-fcgi -s "$dir/rating-members.sock" -M 0660 "${account[@]}" "${owner[@]}" \
    -F 1 -P "$dir/members-workers.pid" -- "$members_bin" > "$dir/logs/spawn-fcgi-members.log" 2>&1 \
    || die "spawn-fcgi failed for rating-members: $(cat "$dir/logs/spawn-fcgi-members.log")"
}

# The counter's workers (nginx instances), as the same account as
# gen_rating's, on their own socket; the HITS_* variables of the caller
# name the queue.
start_counter_workers() {
  [ -n "$counter_bin" ] || return 0
  local account=()
  if [ "$(id -u)" -eq 0 ] && [ -n "$user" ] && [ "$user" != root ]; then
    account=(-u "$user" -g "${group:-$user}" -U "$user" -G "${group:-$user}")
  fi
  rm -f "$dir/counter.sock"
  RATING_HOME=$home spawn-fcgi -s "$dir/counter.sock" -M 0660 "${account[@]}" \
    -F "$counter_workers" -P "$dir/counter-workers.pid" -- "$counter_bin" \
    > "$dir/logs/spawn-fcgi-counter.log" 2>&1 \
    || die "spawn-fcgi failed: $(cat "$dir/logs/spawn-fcgi-counter.log")"
}

case $command in
  write)
    [ -n "$home" ] && [ -n "$bin" ] && [ -n "$port" ] || die "write needs --home, --bin and --port"
    home=$(cd "$home" && pwd)
    if [ -z "$site_bin" ]; then
      site_bin=$(dirname "$bin")/rating-site
      [ -x "$site_bin" ] || site_bin=$bin
    fi
    if [ -z "$members_bin" ]; then
      members_bin=$(dirname "$bin")/rating-members
      [ -x "$members_bin" ] || members_bin=
    fi
    # The servers' logs hold request paths, visitors' data: the invoking
    # account only, as the home's logs/ (deploy/README.md, "Accounts and modes").
    mkdir -p "$dir" "$dir/tmp"
    mkdir -p -m 0750 "$dir/logs"
    dir=$(cd "$dir" && pwd)
    case $server in
      nginx) write_nginx ;;
      lighttpd) write_lighttpd ;;
      apache) write_apache ;;
      *) die "write: server must be nginx, lighttpd or apache" ;;
    esac
    if [ -n "$counter_bin" ]; then
      [ -n "$counter_port" ] || die "--counter-bin needs --counter-port"
      case $server in
        nginx) write_counter_nginx ;;
        lighttpd) write_counter_lighttpd ;;
        *) die "the counter runs behind nginx or lighttpd" ;;
      esac
    fi
    save_settings
    ;;
  check)
    load_settings
    case $server in
      nginx) nginx -t -q -p "$dir" -c "$dir/nginx.conf" ;;
      lighttpd) lighttpd -tt -f "$dir/lighttpd.conf" ;;
      apache) APACHE_CONFDIR=$dir/apache2 apache2ctl configtest ;;
    esac
    ;;
  start)
    load_settings
    case $server in
      # In a session of its own, so that a Ctrl-C meant for the caller
      # does not stop the server behind its back: stop does that.
      nginx)
        start_workers
        start_counter_workers
        start_members_workers
        setsid nginx -p "$dir" -c "$dir/nginx.conf" > "$dir/logs/nginx.out" 2>&1 &
        ;;
      lighttpd)
        setsid lighttpd -D -f "$dir/lighttpd.conf" > "$dir/logs/lighttpd.out" 2>&1 &
        ;;
      apache)
        # What apache2ctl does, but with apache2 itself in the foreground
        # as the process to stop; mod_fcgid starts the workers.
        start_members_workers
        APACHE_CONFDIR=$dir/apache2 setsid bash -c \
          '. "$APACHE_CONFDIR/envvars" && mkdir -p "$APACHE_RUN_DIR" "$APACHE_LOCK_DIR" &&
           exec apache2 -d "$APACHE_CONFDIR" -DFOREGROUND' > "$dir/logs/apache.out" 2>&1 &
        ;;
    esac
    echo $! > "$dir/server.pid"
    wait_ready "$dir/logs/$server.out"
    ;;
  workers)
    load_settings
    [ "$server" = nginx ] || die "workers: only for nginx instances"
    stop_pids "$dir/workers.pid"
    stop_pids "$dir/site-workers.pid"
    stop_pids "$dir/members-workers.pid"
    start_workers
    start_members_workers
    ;;
  counter-workers)
    load_settings
    [ "$server" = nginx ] || die "counter-workers: only for nginx instances"
    [ -n "$counter_bin" ] || die "counter-workers: the instance has no counter"
    stop_pids "$dir/counter-workers.pid"
    start_counter_workers
    ;;
  stop)
    load_settings
    stop_pids "$dir/server.pid"
    stop_pids "$dir/workers.pid"
    stop_pids "$dir/counter-workers.pid"
    stop_pids "$dir/site-workers.pid"
    stop_pids "$dir/members-workers.pid"
    rm -f "$dir/gen_rating.sock" "$dir/counter.sock" "$dir/rating-site.sock" "$dir/rating-members.sock"
    ;;
  *)
    sed -n '2,40p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
