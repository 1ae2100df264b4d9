#!/usr/bin/env bash
# rating-publish against hosts that are local directories (rsync copies
# between paths without a daemon): every host of the list is served, the
# last line too when the file does not end with a newline; a destination
# that would read as an option is refused before anything is sent; a home
# whose path begins with "-" still publishes; and the hosts get the
# registry with every owner's e-mail address taken out, its format kept.
#
#   publish_test.sh BIN_DIR
#
# Exits 77 (skipped) without rsync.
set -uo pipefail

publish=$(cd "$1" && pwd)/rating-publish
command -v rsync > /dev/null || { echo "SKIPPED: rsync is not installed"; exit 77; }

work=$(mktemp -d /tmp/publish-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A build: the publish checks only that the pages file and the stamps are
# there, so small stand-ins do.
make_home() {
  mkdir -p "$1/stat/rating" "$1/conf"
  for f in pages category-0 hits-Today hits-Week hits-Month hits-Average; do
    echo "$f of $1" > "$1/stat/rating/$f"
  done
  # A title in KOI8-R bytes ("Сайт"), an empty e-mail, an empty title.
  printf 'rating-sites 1\nnext 4\n# id\tcategory\tstats\tregistered\taddress\temail\ttitle\n' > "$1/conf/sites"
  printf '1\t10\topen\t2026-12-01\thttp://a.example/\towner@a.example\t\xf3\xc1\xca\xd4\n' >> "$1/conf/sites"
  printf '2\t11\topen\t2026-12-01\thttp://c.example/\t\tC\n' >> "$1/conf/sites"
  printf '3\t12\tclosed\t2026-12-02\thttps://b.example/p\tx@b.example\t\n' >> "$1/conf/sites"
}
stripped() {
  printf 'rating-sites 1\nnext 4\n# id\tcategory\tstats\tregistered\taddress\temail\ttitle\n'
  printf '1\t10\topen\t2026-12-01\thttp://a.example/\t\t\xf3\xc1\xca\xd4\n'
  printf '2\t11\topen\t2026-12-01\thttp://c.example/\t\tC\n'
  printf '3\t12\tclosed\t2026-12-02\thttps://b.example/p\t\t\n'
}

# Runs the publish; its standard error in $work/out, its status returned.
run() {
  "$publish" --tries 1 --wait 0 "$@" 2> "$work/out"
}
served() {  # host directory $1 has the whole build of home $2
  for f in pages category-0 hits-Today hits-Average; do
    cmp -s "$2/stat/rating/$f" "$1/rating/$f" || return 1
  done
}

# --- Every host, the last without a final newline; the registry stripped ---
make_home "$work/home"
mkdir h1 h2
printf '# the test hosts\nh1 %s/h1/\n\nh2 %s/h2/' "$work" "$work" > hosts
run --hosts hosts --home "$work/home"
status=$?
[ $status -eq 0 ] || fail "publish to two hosts exited $status: $(cat out)"
grep -q '2 of 2 hosts switched' out || fail "not both hosts switched: $(cat out)"
for h in h1 h2; do
  served "$h" "$work/home" || fail "$h has not the build"
  cmp -s <(stripped) "$h/registry/sites" || fail "$h's registry is not the registry without e-mail addresses: $(cat -A "$h/registry/sites" 2>&1)"
done
grep -q 'owner@a.example' "$work/home/conf/sites" || fail "the home's own registry lost its e-mail addresses"

# --- A destination that would read as an option: nothing is sent ----------
mkdir h3
printf 'h3 %s/h3/\nh4 --rsh=touch%s/h3/ran\n' "$work" "$work" > hosts-bad
run --hosts hosts-bad --home "$work/home"
status=$?
[ $status -eq 2 ] || fail "a destination beginning with - gave status $status, not 2"
grep -q 'h4: a destination must not begin with -' out || fail "the refusal names no host: $(cat out)"
[ -z "$(ls -A h3)" ] || fail "a host got files although the list was refused: $(ls -A h3)"

# --- A home whose relative path begins with "-" ----------------------------
make_home "$work/-home"
mkdir h5
printf 'h5 %s/h5/\n' "$work" > hosts-dash
run --hosts hosts-dash --home -home
status=$?
[ $status -eq 0 ] || fail "publish of the home -home exited $status: $(cat out)"
served h5 "$work/-home" || fail "h5 has not the build of the home -home"

[ $failures -eq 0 ] || exit 1
echo "rating-publish: every listed host served, bad destinations refused, registry sent without e-mail addresses"
