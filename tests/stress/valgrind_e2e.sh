#!/bin/sh
# Runs the end-to-end tests of gen_rating with every gen_rating process
# under valgrind's memcheck, then reads every process's report: no error at
# all, and nothing definitely lost in the processes that ended by
# themselves (a process the tests kill leaves no leak summary).
#
# usage: valgrind_e2e.sh BIN_DIR TEST_DIR TEST...
#   BIN_DIR   the build's bin directory (gen_rating, rating-sample)
#   TEST_DIR  where the test binaries are
set -u
bin=$1
tests=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/gr-valgrind-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/reports"

# The tests start $GR_BIN_DIR/gen_rating: here that is valgrind with the real
# program, exec'd so that the process id the tests signal stays the same.
# --vgdb=no: no gdbserver, so no vgdb-pipe-* FIFOs in the temporary
# directory, which a process the tests kill would leave behind.
for f in "$bin"/*; do ln -s "$f" "$work/bin/"; done
rm -f "$work/bin/gen_rating"
cat > "$work/bin/gen_rating" <<WRAP
#!/bin/sh
exec valgrind --tool=memcheck --vgdb=no --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --num-callers=30 --suppressions=$here/valgrind.supp \
  --log-file=$work/reports/gen_rating.%p.log "$bin/gen_rating" "\$@"
WRAP
chmod +x "$work/bin/gen_rating"

status=0
start=$(date +%s)
for t in "$@"; do
  echo "== $t under valgrind"
  if ! GR_BIN_DIR="$work/bin" "$tests/$t" --gtest_brief=1 > "$work/$t.out" 2>&1; then
    echo "$t failed under valgrind:"
    tail -n 60 "$work/$t.out"
    status=1
  fi
done
end=$(date +%s)

processes=0 summaries=0 errors=0 lost=0
for r in "$work"/reports/*.log; do
  [ -e "$r" ] || continue
  processes=$((processes + 1))
  # memcheck writes each error as it happens, with or without a summary.
  e=$(grep -cE '^==[0-9]+== (Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination overlap|Argument .* of function)' "$r")
  if grep -q 'ERROR SUMMARY:' "$r"; then
    summaries=$((summaries + 1))
    n=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$r" | tr -d ,)
    [ "${n:-0}" -gt "$e" ] && e=$n
    d=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$r" | tr -d ,)
    lost=$((lost + ${d:-0}))
  fi
  if [ "$e" -gt 0 ]; then
    echo "memcheck errors in $(basename "$r"):"
    head -n 80 "$r"
    errors=$((errors + e))
  fi
done
if [ "$lost" -gt 0 ]; then
  grep -l 'definitely lost: [1-9]' "$work"/reports/*.log | head -n 3 | xargs -r cat
fi

echo "valgrind memcheck of the end-to-end tests: $processes gen_rating processes," \
  "$summaries with a leak summary, $errors errors, $lost bytes definitely lost," \
  "$((end - start)) s"
[ "$processes" -gt 0 ] || { echo "no gen_rating process ran under valgrind"; status=1; }
[ "$errors" -eq 0 ] && [ "$lost" -eq 0 ] || status=1
exit $status
