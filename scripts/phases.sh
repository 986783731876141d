# Sourced by the CI and build scripts.
#
# phase NAME COMMAND... runs COMMAND and says how long it took ("phase NAME: N s"). The line also
# goes to the file named by VELMORA_PHASES when that is set, for .ci/run's summary.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --help|-h) printf '%s\n' "usage: . scripts/phases.sh   (sourced by .ci/run and the build scripts, not run)" "" "Defines phase, phase_note, build_peaks and build_size, which time the phases and report the peaks and the size of each build."; exit 0 ;;
  esac
  echo "phases.sh: this file is sourced by .ci/run and the build scripts (. scripts/phases.sh), not run" >&2
  exit 2
fi
phase() {
  local name=$1 start status=0 line
  shift
  start=$(date +%s)
  "$@" || status=$?
  line="phase $name: $(( $(date +%s) - start )) s"
  [ "$status" -eq 0 ] || line="$line (failed, status $status)"
  phase_note "$line"
  return "$status"
}

phase_note() {
  echo "$1"
  [ -z "${VELMORA_PHASES:-}" ] || echo "$1" >> "$VELMORA_PHASES"
}

# build_peaks DIR: the compile and the link of DIR's last build that held the most memory, from
# the log that the build's launcher (cmake/measured.sh) writes.
build_peaks() {
  local log=$1/velmora-build.log kind line
  if [ ! -s "$log" ]; then
    phase_note "peak memory in $(basename "$1"): nothing compiled or linked"
    build_size "$1"
    return 0
  fi
  for kind in compile link; do
    line=$(awk -v kind="$kind" -v tree="$(basename "$1")" '$3 == kind && $1 > max { max = $1; line = sprintf(\
      "peak %s memory in %s: %.2f GiB, %s s, %s", kind, tree, $1 / 1048576, $2, $4) } END { print line }' "$log")
    [ -z "$line" ] || phase_note "$line"
  done
  build_size "$1"
}

# build_size DIR: what DIR takes on disk and what is left, so that a tree that grows is seen
# before a build runs out of room.
build_size() {
  phase_note "size of $(basename "$1"): $(du -sh "$1" 2>/dev/null | cut -f1), $(df -h --output=avail "$1" | tail -1 | tr -d ' ') left on its disk"
}
