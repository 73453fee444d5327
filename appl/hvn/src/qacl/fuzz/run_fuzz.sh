#!/usr/bin/env bash
# Builds the QACL reader fuzz target and runs it for a bounded time; a crash fails.
# Usage: run_fuzz.sh [seconds] [build folder]
set -euo pipefail
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
exec bash "$src/scripts/run_fuzz.sh" qacl_fuzz appl/hvn/src/qacl/qacl_fuzz "${1:-30}" \
  "${2:-$src/build-fuzz}"
