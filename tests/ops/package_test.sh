#!/usr/bin/env bash
# The Debian package's acceptance, in a Debian 12 root of its own made by
# debootstrap --variant=minbase (cached under BUILD_DIR/debootstrap, with
# the packages apt downloaded, so that a rerun is fast): the package built
# from the build tree, lintian without an error, apt-get install of the
# .deb with its dependencies, the account, group and folders, nothing
# started or enabled, rating-setup, systemd-analyze verify of the units,
# each unit's ExecStart run by hand (no systemd runs there) with its
# workers as rating, nginx with the shipped site serving the front page, a
# rebuilt package installed over it keeping the home, remove keeping the
# data and purge removing it. Skips (77) without root, debootstrap or the
# Debian registry; stops itself after 420 seconds.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
PATH=$PATH:/usr/sbin:/sbin
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, mounts)"
for need in debootstrap dpkg-buildpackage dh lintian curl chroot mount python3; do
  command -v "$need" > /dev/null || skip "$need is not installed"
done
mirror=${GR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
curl -sf --max-time 10 -o /dev/null "$mirror/dists/bookworm/Release" || skip "the Debian registry $mirror cannot be reached"

# The whole test stops itself after 420 s, its mounts undone.
if [ -z "${GR_PACKAGE_TEST_TIMED:-}" ]; then
  GR_PACKAGE_TEST_TIMED=1 exec timeout -k 10 420 "$0" "$@"
fi

cache=$build/debootstrap
root=$(mktemp -d /tmp/package_test.XXXXXX)
pids_in_root() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2> /dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
}
cleanup() {
  local p
  for p in $(pids_in_root); do kill -KILL "$p" 2> /dev/null; done
  # The root shares the host's IPC: the build tree's hitq removes its queue.
  [ -n "${keys_env:-}" ] && env $keys_env "$build/bin/hitq" -q remove > /dev/null 2>&1
  for m in dev/pts dev proc sys; do umount -l "$root/$m" 2> /dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tail -n 5 "$root"/var/lib/rating/logs/*.log "$root/tmp/units.log" 2> /dev/null
  exit 1
}
in_root() { chroot "$root" "$@"; }
step() { echo "--- $* ($SECONDS s)"; }

step "the package from $build"
deb=$(bash "$src/scripts/deb.sh" "$build" | tail -n 1) || fail "make deb failed"
[ -f "$deb" ] || fail "no package: $deb"
lintian "$deb" > "$root.lintian" 2>&1
grep '^E:' "$root.lintian" && fail "lintian reports errors"
rm -f "$root.lintian"

step "the Debian 12 root"
if [ ! -f "$cache/base/etc/debian_version" ]; then
  rm -rf "$cache/base.new"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$cache/base.new" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
    skip "debootstrap could not make the root: $(tail -n 2 "$cache/debootstrap.log")"
  mv "$cache/base.new" "$cache/base"
fi
cp -a "$cache/base/." "$root/"
mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" && mount --bind /dev/pts "$root/dev/pts" &&
  mount --bind /sys "$root/sys" || fail "cannot mount into the root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Nothing may start while packages install: the web server's package would.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"
export DEBIAN_FRONTEND=noninteractive LC_ALL=C
in_root apt-get update -qq > "$root/tmp/apt.log" 2>&1 || skip "apt-get update failed in the root: $(tail -n 2 "$root/tmp/apt.log")"

step "apt-get install ./$(basename "$deb")"
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" nginx-light curl \
  >> "$root/tmp/apt.log" 2>&1 || fail "apt-get install failed: $(tail -n 15 "$root/tmp/apt.log")"
# The packages apt fetched stay in the cache for the next run.
mkdir -p "$cache/base/var/cache/apt/archives"
cp -n "$root"/var/cache/apt/archives/*.deb "$cache/base/var/cache/apt/archives/" 2> /dev/null

step "account, group, folders; nothing started"
in_root id rating > /dev/null || fail "no account rating"
in_root getent group rating-fcgi | grep -q 'www-data' || fail "www-data is not in rating-fcgi"
while read -r path mode; do
  [ "$(in_root stat -c '%U:%G %a' "/var/lib/rating/$path")" = "rating:rating $mode" ] ||
    fail "/var/lib/rating/$path is $(in_root stat -c '%U:%G %a' "/var/lib/rating/$path"), not rating:rating $mode"
done << 'TABLE'
. 755
conf 755
.www 755
stat 770
stat/join 2770
logs 750
TABLE
[ -z "$(pids_in_root)" ] || fail "the install left processes running: $(pids_in_root | xargs ps -o comm= -p)"
for unit in gen_rating.service rating-site.service rating-members.service counter.service rating-stats.service rating-build.timer; do
  [ "$(in_root systemctl is-enabled "$unit" 2> /dev/null)" = disabled ] || fail "$unit is enabled by the install"
done
[ ! -e "$root/etc/nginx/sites-enabled/rating" ] || fail "the nginx site is enabled by the install"
[ -f "$root/etc/nginx/sites-available/rating" ] || fail "no nginx site in sites-available"

step "rating-setup, systemd-analyze verify"
# The hit queue of this root gets keys of its own (the host's IPC is shared).
key=$((0x56000000 + ($$ % 65536) * 16))
keys_env="HITS_SEM_KEY=$(printf '0x%X' $key) HITS_QUEUE_KEY=$(printf '0x%X' $((key + 1))) HITS_COUNTERS_KEY=$(printf '0x%X' $((key + 2))) HITS_QUEUE_BYTES=1048576"
printf '%s\n' $keys_env >> "$root/etc/rating/rating.env"
in_root rating-setup --categories /usr/share/rating-catalogue/categories.example > "$root/tmp/setup.log" 2>&1 ||
  fail "rating-setup: $(cat "$root/tmp/setup.log")"
in_root runuser -u rating -- rating-sites --home /var/lib/rating add --url http://member.example.org/ --title Member --category news > /dev/null ||
  fail "rating-sites add failed"
[ "$(in_root stat -c '%U:%G %a' /var/lib/rating/stat/join)" = "rating:rating 2770" ] ||
  fail "rating-setup left stat/join $(in_root stat -c '%U:%G %a' /var/lib/rating/stat/join)"

step "rating-setup --web-server apache, twice: the join store's group rule"
# A folder and files of the store as www-data left them before the rule:
# its own group, modes of a narrow umask.
in_root install -d -o www-data -g www-data -m 0700 /var/lib/rating/stat/join/keys
in_root install -o www-data -g www-data -m 0600 /dev/null /var/lib/rating/stat/join/keys/0123456789abcdef
in_root install -o rating -g rating -m 0600 /dev/null /var/lib/rating/stat/join/lock
for run in 1 2; do
  in_root rating-setup --web-server apache --categories /usr/share/rating-catalogue/categories.example \
    > "$root/tmp/setup.log" 2>&1 || fail "rating-setup --web-server apache ($run): $(cat "$root/tmp/setup.log")"
  while read -r path owner mode; do
    got=$(in_root stat -c '%U:%G %a' "/var/lib/rating/$path")
    [ "$got" = "$owner $mode" ] || fail "run $run: /var/lib/rating/$path is $got, not $owner $mode"
  done << 'TABLE'
stat/join rating:rating 2770
stat/join/keys www-data:rating 2770
stat/join/keys/0123456789abcdef www-data:rating 640
stat/join/lock rating:rating 660
stat rating:rating 770
logs rating:rating 750
TABLE
  in_root id -nG www-data | tr ' ' '\n' | grep -qx rating || fail "run $run: www-data is not in the group rating"
done
in_root rating-setup --web-server iis --categories /usr/share/rating-catalogue/categories.example > /dev/null 2>&1 &&
  fail "rating-setup took --web-server iis"
rm -f "$root/var/lib/rating/stat/join/keys/0123456789abcdef"
units=(gen_rating.service rating-site.service rating-members.service counter.service rating-stats.service rating-build.service rating-build.timer)
in_root systemd-analyze verify "${units[@]/#//lib/systemd/system/}" > "$root/tmp/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$root/tmp/verify.log")"

step "each ExecStart, as systemd would run it"
rating_uid=$(in_root id -u rating)
# The real user id of a process (the account's names are the root's, not the host's).
uid_of() { awk '/^Uid:/ { print $2 }' "/proc/$1/status"; }
# The unit's ExecStart (its continuation lines joined), with the unit's
# Environment= lines and then /etc/rating/rating.env, as User= says.
exec_start() {
  awk '/^ExecStart=/ { on = 1; sub(/^ExecStart=/, "") }
       on { more = sub(/\\$/, ""); printf "%s ", $0; if (!more) exit }' "$root/lib/systemd/system/$1"
}
run_unit() {
  local unit=$1 user env
  user=$(sed -n 's/^User=//p' "$root/lib/systemd/system/$unit")
  env=$(sed -n 's/^Environment=//p' "$root/lib/systemd/system/$unit"; grep -v '^#' "$root/etc/rating/rating.env" | grep .)
  local runtime
  runtime=$(sed -n 's/^RuntimeDirectory=//p' "$root/lib/systemd/system/$unit")
  [ -n "$runtime" ] && install -d -m 755 "$root/run/$runtime"
  local as=()
  [ -n "$user" ] && as=(runuser -u "$user" --)
  # A simple service is its process: it stays in the background.
  if [ "$(sed -n 's/^Type=//p' "$root/lib/systemd/system/$unit")" = simple ]; then
    in_root "${as[@]}" env $env sh -c "$(exec_start "$unit")" >> "$root/tmp/units.log" 2>&1 &
  else
    in_root "${as[@]}" env $env sh -c "$(exec_start "$unit")" >> "$root/tmp/units.log" 2>&1
  fi
}
run_unit rating-stats.service
wait_for() {
  local i
  for i in $(seq 1 100); do "$@" && return 0; sleep 0.1; done
  return 1
}
wait_for in_root env $keys_env hitq -q counters 1 > /dev/null 2>&1 || fail "rating-stats did not start"
run_unit rating-build.service || fail "rating-build's ExecStart failed"
run_unit gen_rating.service || fail "gen_rating's ExecStart failed"
run_unit rating-site.service || fail "rating-site's ExecStart failed"
run_unit rating-members.service || fail "rating-members' ExecStart failed"
run_unit counter.service || fail "the counter's ExecStart failed"
for pidfile in /run/gen_rating/workers.pid /run/rating-site/workers.pid /run/rating-members/workers.pid \
  /run/gen_rating/counter-workers.pid; do
  wait_for test -s "$root$pidfile" || fail "no $pidfile"
  for pid in $(cat "$root$pidfile"); do
    [ "$(uid_of "$pid")" = "$rating_uid" ] || fail "worker $pid of $pidfile runs as uid $(uid_of "$pid")"
  done
done
for p in $(pids_in_root); do
  [ "$(ps -o comm= -p "$p")" = rating-stats ] || continue
  [ "$(uid_of "$p")" = "$rating_uid" ] || fail "rating-stats runs as uid $(uid_of "$p")"
  readers=1
done
[ -n "${readers:-}" ] || fail "rating-stats is not running"

step "nginx with the shipped site"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i -e "s/^\( *\)listen 80;/\1listen 127.0.0.1:$port;/" -e '/listen \[::\]:80;/d' "$root/etc/nginx/sites-available/rating"
rm -f "$root/etc/nginx/sites-enabled/default"
ln -s ../sites-available/rating "$root/etc/nginx/sites-enabled/rating"
in_root nginx -t > "$root/tmp/nginx.log" 2>&1 || fail "nginx -t: $(cat "$root/tmp/nginx.log")"
in_root nginx || fail "nginx did not start"
front=$(curl -s --max-time 10 -w '%{http_code}' -o "$root/tmp/front.html" "http://127.0.0.1:$port/Rating_plain/")
[ "$front" = 200 ] || fail "the front page answered $front"
grep -q 'Rating_plain' "$root/tmp/front.html" || fail "the front page is not the catalogue's"
stat_page=$(curl -s --max-time 10 -w '%{http_code}' -o /dev/null "http://127.0.0.1:$port/help.html")
[ "$stat_page" = 200 ] || fail "rating-site's help page answered $stat_page"
in_root nginx -s quit 2> /dev/null
for p in $(pids_in_root); do kill -TERM "$p" 2> /dev/null; done
wait  # the reader's runuser, in the background
wait_for test -z "$(pids_in_root)" || fail "processes outlived SIGTERM: $(pids_in_root | xargs ps -o pid=,stat=,comm= -p)"

step "a rebuilt package over it keeps the home"
grep -q 'deb-systemd-invoke restart' "$root/var/lib/dpkg/info/rating-catalogue.postinst" ||
  fail "the postinst does not restart the services on an upgrade"
home_sums() { (cd "$root/var/lib/rating" && find . -path ./logs -prune -o -type f -print0 | sort -z | xargs -0 sha256sum); }
home_sums > "$root/tmp/home.before"
rebuilt=$root/tmp/rebuilt
dpkg-deb -R "$deb" "$rebuilt"
sed -i 's/^Version: \(.*\)$/Version: \1+rebuilt1/' "$rebuilt/DEBIAN/control"
dpkg-deb -b "$rebuilt" "$root/tmp/rebuilt.deb" > /dev/null
in_root apt-get install -y -qq /tmp/rebuilt.deb >> "$root/tmp/apt.log" 2>&1 || fail "the upgrade failed: $(tail -n 5 "$root/tmp/apt.log")"
home_sums > "$root/tmp/home.after"
cmp -s "$root/tmp/home.before" "$root/tmp/home.after" ||
  fail "the upgrade changed the home: $(diff "$root/tmp/home.before" "$root/tmp/home.after" | head -5)"
grep -q 'rating-sites 1' "$root/var/lib/rating/conf/sites" 2> /dev/null || [ -s "$root/var/lib/rating/conf/sites" ] ||
  fail "the registry is gone"

step "remove keeps the data, purge removes it"
in_root apt-get remove -y -qq rating-catalogue >> "$root/tmp/apt.log" 2>&1 || fail "remove failed"
[ -s "$root/var/lib/rating/conf/sites" ] && [ -f "$root/var/lib/rating/conf/categories" ] || fail "remove took the data"
in_root apt-get purge -y -qq rating-catalogue >> "$root/tmp/apt.log" 2>&1 || fail "purge failed"
[ ! -e "$root/var/lib/rating" ] || fail "purge left /var/lib/rating"
[ ! -e "$root/etc/rating" ] || fail "purge left /etc/rating"
echo "package_test: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) installed, set up, served and removed in $SECONDS s"
