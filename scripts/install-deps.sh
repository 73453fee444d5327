#!/usr/bin/env bash
# Installs every Debian package that building, running and testing HVN needs.
# Idempotent: packages already present are left alone. Needs root (or sudo).
set -euo pipefail
PKGS=(
  build-essential cmake g++ pkg-config git
  libssl-dev openssl
  libpugixml-dev libjansson-dev libpcre2-dev zlib1g-dev
  libboost1.81-dev  # the web server library (Beast/Asio)
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography python3-websockets
  unicode-data faketime gzip procps iproute2
  curl  # the web server tests' client
  netcat-openbsd  # nc: the console of a daemon (README)
  clang libclang-rt-14-dev libxml2-utils  # the QACL fuzz test (libFuzzer), xmllint
  valgrind  # memory checks of a build without sanitizers
  chromium  # the web UI's browser tests (driven by playwright-core, appl/hvn/test/web)
)
# Node and npm run the browser tests. A Node from elsewhere (nodesource) brings its own
# npm, which Debian's npm package conflicts with: both are installed only without an npm.
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
