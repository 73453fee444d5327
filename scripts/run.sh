#!/usr/bin/env bash
# Installs what is missing, builds HVN and runs it in the foreground on its built-in
# defaults, with the console on standard input. Extra arguments go to hvn.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release >/dev/null
exec ./build-release/appl/hvn/src/hvn/hvn "$@"
