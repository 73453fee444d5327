#!/usr/bin/env bash
# Configures and builds HVN. Usage: scripts/build.sh [release|test|tsan|bench]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=$(nproc)
case "$kind" in
  release) dir=build-release; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_TESTS=OFF) ;;
  test)    dir=build-test;    opts=(-DCMAKE_BUILD_TYPE=Debug -DHVN_SANITIZE=ON -DHVN_TESTS=ON) ;;
  tsan)    dir=build-tsan;    opts=(-DCMAKE_BUILD_TYPE=Debug -DHVN_TSAN=ON -DHVN_TESTS=ON) ;;
  bench)   dir=build-bench;   opts=(-DCMAKE_BUILD_TYPE=Release -DHVN_TESTS=OFF -DHVN_BENCH=ON) ;;
  *) echo "usage: $0 [release|test|tsan|bench]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
echo "$dir"
