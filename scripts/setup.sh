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
  iproute2 rsync strace
  libabsl-dev zlib1g-dev libidn2-dev
  prometheus prometheus-node-exporter
  debhelper lintian debootstrap fakeroot
  libsodium-dev libcurl4-openssl-dev python3-aiosmtpd
  ${GR_EXTRA_PACKAGES:-}
)

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The HTML checker of the page tests runs on Java and comes from npm;
# either may already be there from elsewhere (a newer Node.js than
# Debian's, say), and then Debian's package is not asked for.
command -v java > /dev/null || packages+=(default-jre-headless)
command -v npm > /dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The tests start their own private web servers on loopback ports; the
# packages' own services would each take port 80 (and one of them would
# fail to), and stay on at every boot. While installing, a policy-rc.d
# refuses every start (exit 101, as Debian's policy defines), and the
# services of the web servers, Prometheus and its node exporter installed
# here are disabled afterwards.
web_services=()
for p in "${missing[@]}"; do
  case $p in
    nginx-light) web_services+=(nginx) ;;
    lighttpd | apache2 | prometheus | prometheus-node-exporter) web_services+=("$p") ;;
  esac
done
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by the rating setup while it installs: no service starts.\nexit 101\n' |
      sudo_if_needed tee "$policy" > /dev/null
    sudo_if_needed chmod 755 "$policy"
    own_policy=1
    trap 'sudo_if_needed rm -f "$policy"' EXIT
  fi
  status=0
  sudo_if_needed apt-get update -qq || true
  sudo_if_needed apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" || status=$?
  if [ "$own_policy" = 1 ]; then
    sudo_if_needed rm -f "$policy"
    trap - EXIT
  fi
  [ "$status" = 0 ] || exit "$status"
  if [ ${#web_services[@]} -gt 0 ] && [ -d /run/systemd/system ]; then
    sudo_if_needed systemctl disable --now "${web_services[@]}" > /dev/null 2>&1 || true
  fi
fi

# The Nu Html Checker (npm's vnu-jar) for the page tests, in the build's
# tool folder; tests that need it skip with the reason where it is missing.
vnu_dir=$(cd "$(dirname "$0")/.." && pwd)/build-tools/vnu
if [ ! -f "$vnu_dir/node_modules/vnu-jar/build/dist/vnu.jar" ] && command -v npm > /dev/null; then
  echo "setup: installing vnu-jar into $vnu_dir"
  mkdir -p "$vnu_dir"
  npm install --prefix "$vnu_dir" --no-save --no-audit --no-fund vnu-jar@26 > /dev/null ||
    echo "setup: vnu-jar could not be installed; the HTML check will be skipped"
fi

# The collation locale of the category tree's names.
if ! locale -a 2>/dev/null | grep -qi '^ru_SU\.koi8r$'; then
  echo "setup: creating locale ru_SU.KOI8-R"
  sudo_if_needed localedef -i ru_RU -f KOI8-R ru_SU.KOI8-R
fi
