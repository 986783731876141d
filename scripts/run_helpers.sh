# Sourced by run.sh and installed-host.sh, which keep their programs' logs in the folder $run and
# the process groups they started in the array `started`, and define show_logs.
#
# start NAME COMMAND... runs COMMAND in a process group of its own, its output in $run/NAME.log
# (there before this returns, so that it can be read at once); COMMAND is killed when the script
# ends, even when the script itself is killed.
# wait_for SECONDS WHAT COMMAND... runs COMMAND every 0.2 s until it succeeds; when SECONDS pass
# first it says "SCRIPT: WHAT did not happen within SECONDS s; the logs of this run:", runs
# show_logs and fails.
# private_xvfb NAME SCREEN VARIABLE starts an Xvfb (SCREEN: WIDTHxHEIGHTxDEPTH) on a free display
# number, named in VARIABLE, that lets in only the clients holding its cookie; the cookie goes to
# the authority file $run/xauthority, which the programs meant for the display get as XAUTHORITY.
# refuses_strangers DISPLAY succeeds when a client with $run/xauthority gets in there and one
# without a cookie is refused.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --help|-h) printf '%s\n' "usage: . scripts/run_helpers.sh   (sourced by run.sh and installed-host.sh, not run)" "" "Defines start NAME COMMAND..., which runs COMMAND in a process group of its own with its log, wait_for SECONDS WHAT COMMAND..., which waits until COMMAND succeeds, private_xvfb NAME SCREEN VARIABLE, which starts an Xvfb that lets in only the clients holding its cookie (in \$run/xauthority), and refuses_strangers DISPLAY, which checks that a client without it is refused there."; exit 0 ;;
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
# Without an authority of its own an X server lets in every local account, which could then read
# the screen, type into what runs there and become its settings manager. The cookie is fresh for
# each display, kept in files this account alone reads, and never on a command line. The server
# takes every cookie of its file whatever display the entry names, so it is written before the
# number is known.
private_xvfb() {
  local name=$1 screen=$2 cookie number
  cookie=$(mcookie)
  (umask 077 && : > "$run/$name.xauth" && printf 'add :0 . %s\n' "$cookie" | xauth -q -f "$run/$name.xauth" source -)
  start "$name" Xvfb -displayfd 3 -auth "$run/$name.xauth" -screen 0 "$screen" -nolisten tcp 3> "$run/$name.display"
  wait_for 20 "the X display $name" test -s "$run/$name.display"
  number=$(tr -d '[:space:]' < "$run/$name.display")
  (umask 077 && touch "$run/xauthority" && printf 'add :%s . %s\n' "$number" "$cookie" | xauth -q -f "$run/xauthority" source -)
  printf -v "$3" ':%s' "$number"
}
refuses_strangers() {
  XAUTHORITY="$run/xauthority" xwininfo -root -display "$1" > /dev/null 2>&1 &&
    ! XAUTHORITY=/dev/null xwininfo -root -display "$1" > /dev/null 2>&1
}
