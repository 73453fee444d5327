#!/usr/bin/env bash
# Installs what is missing, builds HVN and runs it in the foreground on its built-in
# defaults, with the console on standard input. Extra arguments go to hvn.
# First start: makes a self-signed server certificate for the web UI and QAXI where none is
# (HVN never makes one itself) and says that the trust store of the site sessions is empty.
# HVN_RUN_BIN: an hvn already built from this tree, run instead of building one (tests).
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "run.sh: $*"; }

bash scripts/install-deps.sh
if [ -n "${HVN_RUN_BIN:-}" ]; then
  hvn=$HVN_RUN_BIN
  say "running $hvn (HVN_RUN_BIN) without a build"
else
  say "building build-release (the first build takes several minutes; the build's own progress follows)"
  bash scripts/build.sh release
  hvn=./build-release/appl/hvn/src/hvn/hvn
fi

# The folder of server.pem and cacert.pem, as hvn reads it (relative to this folder).
certs=${Vane_CertificatePath:-./certs/server/}
server=${certs%/}/server.pem
ca=${certs%/}/cacert.pem
if [ ! -e "$server" ]; then
  host=$(hostname)
  fqdn=$(timeout 3 hostname -f 2>/dev/null || true)
  names=("$host" localhost)
  [ -n "$fqdn" ] && [ "$fqdn" != "$host" ] && names+=("$fqdn")
  # shellcheck disable=SC2207
  addresses=(127.0.0.1 ::1 $(hostname -I 2>/dev/null || true))
  san=""
  for n in "${names[@]}"; do san+="${san:+,}DNS:$n"; done
  for a in "${addresses[@]}"; do san+=",IP:$a"; done
  work=$(mktemp -d)
  (umask 077 && mkdir -p "$certs" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 825 \
      -subj "/CN=$host" -addext "subjectAltName=$san" -addext "extendedKeyUsage=serverAuth" \
      -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/err" &&
    cat "$work/cert.pem" "$work/key.pem" >"$server") ||
    { cat "$work/err" >&2; rm -rf "$work"; echo "run.sh: no certificate made in $certs" >&2; exit 1; }
  cp "$work/cert.pem" "$ca"
  rm -rf "$work"
  chmod 0600 "$server"
  chmod 0644 "$ca"
  fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$ca" | sed 's/^[^=]*=//')
  say "made a self-signed P-256 certificate for $san in $server (key, mode 0600) and $ca, valid 825 days, SHA-256 fingerprint $fingerprint"
elif [ ! -e "$ca" ]; then
  say "$ca is missing: QAXI closes every connection until it holds the authority of $server"
fi

# The sites' certificates are vouched for by certs/trusted only; HVN fills nothing there.
trusted=certs/trusted
mkdir -p "$trusted"
if [ ! -s "$trusted/ca-bundle.crt" ] && [ -z "$(find "$trusted" -maxdepth 1 -name '*.[0-9]' -print -quit)" ]; then
  say "the site trust store $trusted is empty: no site's TLS session is accepted until its authority's certificate is there (ca-bundle.crt, or files named by 'openssl rehash $trusted')"
fi

exec "$hvn" "$@"
