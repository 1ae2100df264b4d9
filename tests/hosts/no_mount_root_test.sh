#!/usr/bin/env bash
# The tests that need namespaces, run where none can be made: in a chroot
# whose / is no mount point (a plain chroot of a fresh system), entering a
# network namespace fails ("mount --make-rslave /": Invalid argument) and so
# does making / private for a mount namespace of one's own. Each of those
# tests must then skip with its reason instead of failing.
#
#   no_mount_root_test.sh HOSTS_TEST READ_ONLY_TEST BIN_DIR SOURCE_DIR
#
# Needs root, unshare and chroot; exits 77 (skipped) without them. The chroot
# is a directory of /tmp holding bind mounts of every top-level directory,
# made in a private mount namespace that ends with the test.
set -uo pipefail

hosts_test=$1 read_only_test=$2 bin=$3 src=$4
PATH=$PATH:/usr/sbin:/sbin

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "a chroot needs root"
for c in unshare chroot mount; do
  command -v "$c" > /dev/null || skip "$c is not installed"
done

root=$(mktemp -d /tmp/no-mount-root.XXXXXX)
cleanup() {
  # The mounts lived in the namespace that has ended: only empty directories
  # and links are left, removed one by one (never a recursive removal
  # through what might still be a mount).
  for e in "$root"/*; do
    if [ -L "$e" ]; then rm -f "$e"; else rmdir "$e" 2> /dev/null; fi
  done
  rm -f "$root/out"
  rmdir "$root"
}
trap cleanup EXIT

# Runs "$@" in the chroot; its output goes to $root/out (outside it).
in_chroot() {
  timeout 120 unshare --mount bash -c '
    root=$1
    shift
    mount --make-rprivate / || exit 90
    for d in /*; do
      name=${d#/}
      if [ -L "$d" ]; then
        [ -L "$root/$name" ] || ln -s "$(readlink "$d")" "$root/$name"
      elif [ -d "$d" ] && [ "$d" != "$root" ]; then
        mkdir -p "$root/$name" && mount --rbind "$d" "$root/$name" || exit 91
      fi
    done
    exec chroot "$root" "$@"
  ' chroot-setup "$root" "$@" > "$root.out" 2>&1
  local status=$?
  mv "$root.out" "$root/out" 2> /dev/null || true
  return $status
}

# The chroot really has the condition: / is no mount point there.
in_chroot sh -c 'mount --make-rslave / 2>&1 && echo mounted'
status=$?
[ $status -ne 90 ] && [ $status -ne 91 ] || skip "cannot make the chroot: $(cat "$root/out")"
grep -q mounted "$root/out" && skip "/ is a mount point even in the chroot"
echo "in the chroot: $(head -n 1 "$root/out")"

in_chroot "$hosts_test" "$bin" "$src"
status=$?
sed 's/^/    hosts_test: /' "$root/out" | tail -n 5
[ $status -eq 77 ] || fail "hosts_test exited $status in the chroot, not 77 (skipped)"
grep -q 'SKIPPED: cannot enter a network namespace here' "$root/out" || fail "hosts_test gave no reason"

in_chroot env GR_SOURCE_DIR="$src" GR_BIN_DIR="$bin" "$read_only_test"
status=$?
grep -E 'SKIPPED|FAILED|no read-only window' "$root/out" | sed 's/^/    hits_read_only_test: /'
[ $status -eq 0 ] || fail "hits_read_only_test exited $status in the chroot"
grep -q '^\[  SKIPPED \] ReadOnlyTest' "$root/out" || fail "hits_read_only_test was not skipped"
grep -q 'no read-only window can be set up here: making / private' "$root/out" \
  || fail "hits_read_only_test gave no reason"
echo "both tests skip with their reason where / is no mount point"
