# Sourced by run.sh and installed-host.sh, which keep their programs' logs in the folder $run and
# the process groups they started in the array `started`, and define show_logs.
#
# start NAME COMMAND... runs COMMAND in a process group of its own, its output in $run/NAME.log
# (there before this returns, so that it can be read at once); COMMAND is killed when the script
# ends, even when the script itself is killed.
# wait_for SECONDS WHAT COMMAND... runs COMMAND every 0.2 s until it succeeds; when SECONDS pass
# first it says "SCRIPT: WHAT did not happen within SECONDS s; the logs of this run:", runs
# show_logs and fails.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --help|-h) printf '%s\n' "usage: . scripts/run_helpers.sh   (sourced by run.sh and installed-host.sh, not run)" "" "Defines start NAME COMMAND..., which runs COMMAND in a process group of its own with its log, and wait_for SECONDS WHAT COMMAND..., which waits until COMMAND succeeds."; exit 0 ;;
  esac
  echo "run_helpers.sh: this file is sourced by run.sh and installed-host.sh (. scripts/run_helpers.sh), not run" >&2
  exit 2
fi
start() {
  local name=$1
  shift
  : > "$run/$name.log"
  setsid setpriv --pdeathsig KILL "$@" > "$run/$name.log" 2>&1 < /dev/null &
  started+=("$!")
}
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local end=$((SECONDS + seconds))
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "${0##*/}: $what did not happen within $seconds s; the logs of this run:" >&2
      show_logs
      return 1
    fi
    sleep 0.2
  done
}
