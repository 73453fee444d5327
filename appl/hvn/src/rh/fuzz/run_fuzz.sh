#!/usr/bin/env bash
# Builds the attach fuzz target and runs it for a bounded time; a crash, a leak or a
# transaction that never ends fails.
# Usage: run_fuzz.sh [seconds] [build folder]
set -euo pipefail
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
exec bash "$src/scripts/run_fuzz.sh" rh_attach_fuzz appl/hvn/src/rh/rh_attach_fuzz "${1:-30}" \
  "${2:-$src/build-fuzz}" "" -max_len=64
