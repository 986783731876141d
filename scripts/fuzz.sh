#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 and libFuzzer and runs each for a bounded time.
#   fuzz.sh [SECONDS]   (30 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DVELMORA_FUZZ=ON > /dev/null
cmake --build "$root/build-fuzz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for target in "$root"/build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$work/$name"
  seeds="$root/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/$name/"
  (cd "$work" && "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -timeout=10 -print_final_stats=1 "$work/$name" > "$work/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/${names[$i]}.log" | grep -o '[0-9]*$') runs, no fault"
  else
    echo "fuzz ${names[$i]}: FAILED" >&2
    tail -n 60 "$work/${names[$i]}.log" >&2
    status=1
  fi
done
exit $status
