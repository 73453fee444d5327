#!/usr/bin/env bash
# Builds the QACL reader fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time; a crash fails.
# Usage: run_fuzz.sh [seconds] [build folder]
set -euo pipefail
seconds=${1:-30}
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
dir=${2:-$src/build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$src" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_TESTS=OFF -DHVN_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j "${HVN_FUZZ_JOBS:-4}" --target qacl_fuzz >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/qacl_fuzz_run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
cd "$work"
QACL_FUZZ_SEED_DIR="$work/corpus" ASAN_OPTIONS=detect_leaks=1 \
  "$dir/appl/hvn/src/qacl/qacl_fuzz" -max_total_time="$seconds" -max_len=16384 \
  -timeout=10 -print_final_stats=1 "$work/corpus"
