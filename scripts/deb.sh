#!/usr/bin/env bash
# Builds the Debian package from the build tree BUILD (default build/):
# dpkg-buildpackage with debian/rules, which reuses the tree (debian/rules
# says how). The package, its .buildinfo and .changes go to BUILD/deb/, not
# beside the source tree as dpkg-buildpackage would put them.
#   scripts/deb.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=$build/deb
mkdir -p "$out"
version=$(dpkg-parsechangelog -S Version)
# The package's version is the project's (CMakeLists.txt), with a Debian
# revision after "-" when there is one.
project=$(sed -n 's/^project(gen_rating VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "${version%%-*}" = "$project" ] || { echo "deb: debian/changelog says $version, CMakeLists.txt $project" >&2; exit 1; }
GR_BUILD_DIR=$build GR_DEB_DIR=$out dpkg-buildpackage -b -us -uc --no-sign -d \
  --buildinfo-file="$out/rating-catalogue_${version}_amd64.buildinfo" \
  --buildinfo-option=-u"$out" --changes-file="$out/rating-catalogue_${version}_amd64.changes" \
  --changes-option=-u"$out" > "$out/build.log" 2>&1 || { tail -n 30 "$out/build.log"; exit 1; }
# dpkg-buildpackage leaves its bookkeeping in debian/.
rm -rf debian/rating-catalogue debian/.debhelper debian/files debian/*.substvars debian/*.debhelper \
  debian/*.debhelper.log debian/debhelper-build-stamp
echo "$out/rating-catalogue_${version}_amd64.deb"
