#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test with CTest; also compiles the
# optimised benchmark build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh test >/dev/null
# The benchmarks are compiled (never run) so that none rots unseen.
bash scripts/build.sh bench >/dev/null
# Its hvn, without sanitizers, is the one whose return of memory a test can measure.
export HVN_PLAIN_BIN="$PWD/build-bench/appl/hvn/src/hvn/hvn"
cd build-test
export HVN_RT=0
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
