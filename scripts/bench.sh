#!/usr/bin/env bash
# Builds the benchmarks (normal build) and runs each; every program ends with its ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: bench.sh [--no-color] [--repetitions N] [--filter REGEX] [PROGRAM...]

Builds the benchmark programs of bench/ and runs them (all, or the PROGRAMs named,
e.g. media_bench). Each prints Google Benchmark's table, the median of N repetitions
of each benchmark (5 by default), then the ratios our targets are set in.
Every program runs even when an earlier one misses a target; the exit status is 1
when any target was missed or a benchmark failed, 0 when all were met.

  --no-color        no colour codes in the tables (NO_COLOR=1 does the same)
  --repetitions N   repetitions of each benchmark; each figure is their median
  --filter REGEX    only the benchmarks whose names match (--benchmark_filter)
  --help            this text
USAGE
}
mapfile -t known < <(cd "$root/bench" && ls -1 *_bench.cpp | sed 's/\.cpp$//')
programs=()
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --no-color|--no-colour) pass+=(--no-color) ;;
    --repetitions|--filter)
      [ $# -ge 2 ] || { echo "bench.sh: $1 needs a value" >&2; usage >&2; exit 2; }
      if [ "$1" = --repetitions ]; then
        [[ "$2" =~ ^[0-9]{1,4}$ ]] && [ "$((10#$2))" -ge 1 ] ||
          { echo "bench.sh: --repetitions takes a whole number of at least 1, not '$2'" >&2; exit 2; }
        pass+=("--benchmark_repetitions=$((10#$2))")
      else
        pass+=("--benchmark_filter=$2")
      fi
      shift ;;
    -*) echo "bench.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *)
      printf '%s\n' "${known[@]}" | grep -qx -- "$1" ||
        { echo "bench.sh: no benchmark program $1 (there are: ${known[*]})" >&2; exit 2; }
      programs+=("$1") ;;
  esac
  shift
done
[ ${#programs[@]} -gt 0 ] || programs=("${known[@]}")

cmake -S "$root" -B "$root/build" -G Ninja > /dev/null
. "$root/scripts/jobs.sh"
cmake --build "$root/build" -j "$(build_jobs 1536)" --target "${programs[@]}"
missed=()
for name in "${programs[@]}"; do
  echo "== $name"
  "$root/build/bench/$name" "${pass[@]}" || missed+=("$name")
done
if [ ${#missed[@]} -gt 0 ]; then
  echo "bench.sh: a target was missed or a benchmark failed in: ${missed[*]}" >&2
  exit 1
fi
echo "bench.sh: every target was met"
