#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (only
# those missing) and creates the KOI8-R collation locale the category tree
# sorts its names with. Safe to run again; does nothing when all is there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config locales ccache valgrind
  libfcgi-dev libfcgi-bin
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-format
  nginx-light lighttpd lighttpd-mod-openssl spawn-fcgi apache2 libapache2-mod-fcgid
  uap-core libyaml-cpp-dev libpcre2-dev libhyperscan-dev libgd-dev openssl
  wrk curl wget python3 chromium chromium-driver logrotate
  iproute2 rsync
  libabsl-dev zlib1g-dev libidn2-dev
  ${GR_EXTRA_PACKAGES:-}
)

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update -qq || true
  sudo_if_needed apt-get install -y -qq "${missing[@]}"
fi

# The collation locale of the category tree's names.
if ! locale -a 2>/dev/null | grep -qi '^ru_SU\.koi8r$'; then
  echo "setup: creating locale ru_SU.KOI8-R"
  sudo_if_needed localedef -i ru_RU -f KOI8-R ru_SU.KOI8-R
fi
