#!/usr/bin/env bash
# Builds the QAXI request reader fuzz target and runs it for a bounded time from its seeds;
# a crash fails. Usage: run_fuzz.sh [seconds] [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../../../.." && pwd)
exec bash "$src/scripts/run_fuzz.sh" vni_fuzz appl/hvn/src/vni/vni_fuzz "${1:-30}" \
  "${2:-$src/build-fuzz}" "$here/seeds"
