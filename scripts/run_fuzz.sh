#!/usr/bin/env bash
# Builds one fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it for a bounded time on a fresh corpus in a temporary working folder; a crash
# fails. A target may write its own seeds into the folder FUZZ_SEED_DIR names when it starts.
# Usage: run_fuzz.sh TARGET BINARY [seconds] [build folder] [seed folder] [libFuzzer options...]
#   BINARY: the target's path below the build folder; an empty seed folder is none.
#   The options follow the defaults (-max_len=16384), so a later -max_len wins.
set -euo pipefail
target=$1
binary=$2
seconds=${3:-30}
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${4:-$src/build-fuzz}
seeds=${5:-}
shift $(($# < 5 ? $# : 5))
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$src" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_TESTS=OFF -DHVN_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j "${HVN_FUZZ_JOBS:-4}" --target "$target" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/${target}_run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
if [ -n "$seeds" ]; then cp "$seeds"/* "$work/corpus/"; fi
cd "$work"
FUZZ_SEED_DIR="$work/corpus" ASAN_OPTIONS=detect_leaks=1 \
  "$dir/$binary" -max_total_time="$seconds" -max_len=16384 -timeout=10 -print_final_stats=1 \
  "$@" "$work/corpus"
