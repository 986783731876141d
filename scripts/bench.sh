#!/usr/bin/env bash
# Builds the benchmarks (normal build) and runs each; every program ends with its ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja > /dev/null
cmake --build "$root/build"
for b in "$root"/build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
