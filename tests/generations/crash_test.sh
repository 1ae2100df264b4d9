#!/usr/bin/env bash
# A build killed at any step of its publish leaves a home that serves one
# generation whole: rating-build runs under strace, which kills it (SIGKILL)
# at the N-th call of one system call, for every N until a build gets
# through, for each call that writes or moves a file (write, rename,
# renameat2, symlink, mkdir, unlink, fdatasync, fsync, msync). After each
# kill, stat/rating must name a directory whose pages file and ranking files
# are byte for byte those of the build before or of the killed build, with
# its four stamps and its lock; gen_rating run as CGI must answer the front
# page from it; and the next build must publish.
#
#   crash_test.sh BIN_DIR
#
# Exits 77 (skipped) without strace, or where it cannot trace (no ptrace).
set -uo pipefail

bin=$(cd "$1" && pwd)
command -v strace > /dev/null || { echo "SKIPPED: strace is not installed"; exit 77; }
probe=$(strace -qq -e trace=none true 2>&1) || { echo "SKIPPED: strace cannot trace here: $probe"; exit 77; }

work=$(mktemp -d /tmp/crash-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The pristine home: a registry, 30 days of day files, one build published
# (the conversion of the plain stat/rating), and the shared image directory
# so that the builder writes its image too.
"$bin/rating-sample" --home "$work/pristine" --sites 200 --categories 4 --as-service > /dev/null \
  || { echo "FAILED: rating-sample"; exit 1; }
mkdir -m 0750 "$work/pristine/images"
day1=$(date -d '-2 days' +%F) day2=$(date -d '-1 day' +%F)
"$bin/rating-build" --home "$work/pristine" --day "$day1" || { echo "FAILED: the first build"; exit 1; }

# The files of a generation that must match: pages and every ranking file.
fingerprint() {
  (cd "$1" && for f in pages category-*; do printf '%s ' "$f"; md5sum < "$f"; done)
}
old=$(fingerprint "$work/pristine/stat/rating")
cp -a "$work/pristine" "$work/reference"
"$bin/rating-build" --home "$work/reference" --day "$day2" || { echo "FAILED: the reference build"; exit 1; }
new=$(fingerprint "$work/reference/stat/rating")
[ "$old" != "$new" ] || { echo "FAILED: the two builds publish the same files; the test would see nothing"; exit 1; }

# Checks the home $1 after a build killed at call $2.
check_home() {
  local home=$1 what=$2 dir got
  dir=$(readlink -f "$home/stat/rating")
  [ -d "$dir" ] || { fail "$what: stat/rating names no directory"; return; }
  for f in hits-Today hits-Week hits-Month hits-Average lock; do
    [ -f "$dir/$f" ] || fail "$what: ${dir#"$home"/} has no $f"
  done
  got=$(fingerprint "$dir" 2> /dev/null)
  [ "$got" = "$old" ] || [ "$got" = "$new" ] \
    || fail "$what: ${dir#"$home"/} is neither the build before nor the killed one, whole"
  local answer
  answer=$(env -i RATING_HOME="$home" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET \
    REQUEST_URI=/Rating_plain/ "$bin/gen_rating" < /dev/null 2> /dev/null | head -c 4000)
  case $answer in
    *"200 OK"* | Content-Type:*) ;;
    *) fail "$what: gen_rating's answer from the home is not a page: ${answer:0:200}" ;;
  esac
  "$bin/rating-build" --home "$home" --day "$day2" \
    || fail "$what: the next build failed: $(tail -3 "$home/logs/rating-build.log")"
  [ "$(fingerprint "$home/stat/rating")" = "$new" ] || fail "$what: the next build is not whole"
}

kills=0
for call in write rename renameat2 symlink mkdir unlink fdatasync fsync msync; do
  for ((n = 1; n <= 400; n++)); do
    rm -rf "$work/home"
    cp -a "$work/pristine" "$work/home"
    # In the background, so that the shell does not report each kill.
    strace -f -qq -o /dev/null -e "trace=$call" -e "inject=$call:signal=KILL:when=$n" \
      "$bin/rating-build" --home "$work/home" --day "$day2" 2> /dev/null &
    { wait $!; } 2> /dev/null
    status=$?
    if [ $status -eq 0 ]; then
      # The build had fewer such calls than n: none left to kill in.
      [ "$(fingerprint "$work/home/stat/rating")" = "$new" ] || fail "$call: an unkilled build is not whole"
      break
    fi
    [ $status -eq 137 ] || { fail "$call #$n: the build ended with $status, not by the kill"; continue; }
    kills=$((kills + 1))
    check_home "$work/home" "killed at $call #$n"
  done
  [ $n -le 400 ] || fail "$call: still killed after 400 calls; the loop is not bounded by the build"
done

[ $kills -gt 30 ] || fail "only $kills builds were killed: the injection did not reach the publish"
[ $failures -eq 0 ] || exit 1
echo "crash_test: $kills builds killed at a write, rename, link, directory or sync call: each left one generation whole"
