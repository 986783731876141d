#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 and libFuzzer (in the sanitizer tree) and runs each for a
# bounded time.
#   fuzz.sh [SECONDS]   (30 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: fuzz.sh [SECONDS]

Builds every fuzz target of fuzz/ with clang-19 and libFuzzer (in the sanitizer tree,
build-asan/, beside the tests) and runs them, as many at once as there are processors,
each for SECONDS (a whole number, at least 1; 30 by default), starting from its seeds in
fuzz/corpus/. Exits 1 when a target finds a
fault, with its log.
USAGE
}
seconds=30
case $# in
  0) ;;
  1)
    case "$1" in
      --help|-h) usage; exit 0 ;;
      --*) echo "fuzz.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
    # libFuzzer reads 0 as "no limit", so the least is 1.
    if ! [[ "$1" =~ ^[0-9]{1,7}$ ]] || [ "$((10#$1))" -lt 1 ]; then
      echo "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '$1'" >&2
      exit 2
    fi
    seconds=$((10#$1)) ;;
  *) echo "fuzz.sh: at most one argument, SECONDS" >&2; usage >&2; exit 2 ;;
esac
. "$root/scripts/sanitizer_tree.sh"
. "$root/scripts/jobs.sh"
. "$root/scripts/phases.sh"
tree="$root/build-asan"
cmake -S "$root" -B "$tree" -G Ninja "${sanitizer_tree_flags[@]}" > /dev/null
rm -f "$tree/velmora-build.log"
phase "fuzz build" cmake --build "$tree" --target velmora_fuzz_targets -j "$(build_jobs "$sanitizer_tree_job_mib")"
build_peaks "$tree"
started=$(date +%s)
work=$(mktemp -d)
pids=()
names=()
trap 'rm -rf "$work"' EXIT
# Background jobs of a script ignore the terminal's Ctrl+C: end them here.
trap '[ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null; exit 130' INT TERM
# At most one target a processor at a time: dozens at once starve each other until a unit that
# takes a fraction of a second passes the ten-second limit and reads as a hang.
slots=$(nproc)
for target in "$tree"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$work/$name"
  seeds="$root/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/$name/"
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  (cd "$work" && "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -timeout=10 -print_final_stats=1 "$work/$name" > "$work/$name.log" 2>&1; echo $? > "$work/$name.status") &
  pids+=($!)
  names+=("$name")
done
wait
status=0
for name in "${names[@]}"; do
  if [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ]; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs, no fault"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 60 "$work/$name.log" >&2
    status=1
  fi
done
phase_note "phase fuzz run: $(( $(date +%s) - started )) s"
exit $status
