#!/usr/bin/env bash
# rating-publish against hosts that are local directories (rsync copies
# between paths without a daemon): every host of the list is served, the
# last line too when the file does not end with a newline; each host gets
# the generation's directory and then the relative link to it, keeps the
# newest two generations, and a host's plain stat/rating is replaced by the
# link; a home without a published generation publishes nothing; a destination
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

# A build, generation $2 (default 1) of home $1: the publish checks only
# that the pages file, the stamps and the lock are there, so small
# stand-ins do.
make_generation() {
  local g=${2:-1}
  mkdir -p "$1/stat/generations/$g"
  for f in pages category-0 hits-Today hits-Week hits-Month hits-Average lock; do
    echo "$f of $1 generation $g" > "$1/stat/generations/$g/$f"
  done
  echo image > "$1/stat/generations/$g/records-v1-1.img"
  ln -sfn "generations/$g" "$1/stat/rating"
}
make_home() {
  mkdir -p "$1/conf"
  make_generation "$1"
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
served() {  # host directory $1 has the whole build of home $2, and its link
  local target
  target=$(readlink "$2/stat/rating")
  [ "$(readlink "$1/rating")" = "$target" ] || return 1
  for f in pages category-0 hits-Today hits-Average lock; do
    cmp -s "$2/stat/$target/$f" "$1/rating/$f" || return 1
  done
  [ ! -e "$1/rating/records-v1-1.img" ]  # the builder's image stays at home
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

# --- Later generations: the newest two stay; a plain directory goes --------
mkdir -p h1/generations/notes && echo kept > h1/generations/notes/x  # not a generation
rm h2/rating && mkdir h2/rating && echo old > h2/rating/pages  # published before generations
for g in 2 3 4; do
  make_generation "$work/home" "$g"
  run --hosts hosts --home "$work/home"
  status=$?
  [ $status -eq 0 ] || fail "publish of generation $g exited $status: $(cat out)"
  for h in h1 h2; do served "$h" "$work/home" || fail "$h has not generation $g: $(ls -l "$h")"; done
done
for h in h1 h2; do
  [ "$(ls "$h/generations" | grep -E '^[0-9]+$' | sort -n | tr '\n' ' ')" = "3 4 " ] \
    || fail "$h keeps other generations than the newest two: $(ls "$h/generations")"
done
[ -f h1/generations/notes/x ] || fail "a directory that is no generation was removed"

# --- A home without a published generation: nothing is sent ----------------
mkdir -p "$work/plain/stat/rating" h6
echo x > "$work/plain/stat/rating/pages"
printf 'h6 %s/h6/\n' "$work" > hosts-plain
run --hosts hosts-plain --home "$work/plain"
status=$?
[ $status -eq 1 ] || fail "a home whose stat/rating is a plain directory gave status $status, not 1"
grep -q 'is not a link to a generation' out || fail "no reason given for the plain home: $(cat out)"
[ -z "$(ls -A h6)" ] || fail "a host got files from a home with no generation: $(ls -A h6)"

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
echo "rating-publish: every listed host served its generation through the link, the newest two kept, bad destinations refused, registry sent without e-mail addresses"
