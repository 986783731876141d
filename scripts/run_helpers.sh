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
# refuses_strangers DISPLAY AUTHORITY succeeds when DISPLAY lets in only the clients holding its
# cookie in the authority file AUTHORITY; otherwise it says why on standard output.
# watch_command DISPLAY says the command that takes a still of DISPLAY with the cookie of
# $run/xauthority (for the account running the script), as printed for the user before "| xwud";
# watch_hint DISPLAY prints it, and the VNC server's way; watch_works DISPLAY runs it as printed,
# into a file, and says the still's size when it is one of the whole display.
# stranger_reads_nothing SECRET FOLDER... succeeds when another account (nobody's id) can open
# nothing in the FOLDERs and finds SECRET on no command line; otherwise it says what it read.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --help|-h) printf '%s\n' "usage: . scripts/run_helpers.sh   (sourced by run.sh and installed-host.sh, not run)" "" "Defines start NAME COMMAND..., which runs COMMAND in a process group of its own with its log, wait_for SECONDS WHAT COMMAND..., which waits until COMMAND succeeds, private_xvfb NAME SCREEN VARIABLE, which starts an Xvfb that lets in only the clients holding its cookie (in \$run/xauthority), refuses_strangers DISPLAY AUTHORITY, which checks that only the clients holding its cookie get in there, watch_command, watch_hint and watch_works DISPLAY, the printed command that takes a still of it and its check, and stranger_reads_nothing SECRET FOLDER..., which checks that another account reads nothing of the run."; exit 0 ;;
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
  # Then the server's file names its display too; a new file takes its place whole, as the server
  # reads it again when it resets.
  (umask 077 && : > "$run/$name.xauth.new" && printf 'add :%s . %s\n' "$number" "$cookie" | xauth -q -f "$run/$name.xauth.new" source - &&
    mv -f "$run/$name.xauth.new" "$run/$name.xauth")
  (umask 077 && touch "$run/xauthority" && printf 'add :%s . %s\n' "$number" "$cookie" | xauth -q -f "$run/xauthority" source -)
  printf -v "$3" ':%s' "$number"
}
# A display lets in only its cookie's holders when a client without a cookie is refused, one with
# it gets in, and its access list names nobody: an entry there (xhost +si:localuser:NAME, a host)
# lets those in without a cookie. A display that does not answer yet is no one's: any account may
# start an X server of its own there later.
refuses_strangers() {
  local display=$1 authority=$2 list
  if XAUTHORITY=/dev/null xwininfo -root -display "$display" > /dev/null 2>&1; then
    echo "lets in any local account (it asks no cookie)"
    return 1
  fi
  if ! list=$(DISPLAY=$display XAUTHORITY=$authority xhost 2>&1); then
    echo "does not answer a client holding its cookie (nothing serves it yet, or your XAUTHORITY holds no cookie for it)"
    return 1
  fi
  if [ "$list" != "access control enabled, only authorized clients can connect" ]; then
    echo "lets in clients without its cookie (xhost says: $(printf '%s' "$list" | tr '\n' ' '))"
    return 1
  fi
}
# The still goes to a window of the caller's own display (xwud), for which the caller's own
# XAUTHORITY holds; the cookie named before xwd is for the watched display alone.
watch_command() { printf 'XAUTHORITY=%q xwd -root -display %q' "$run/xauthority" "$1"; }
# The lines that tell the user how to watch DISPLAY. The VNC server asks a password of theirs:
# without one any local account could connect to it.
watch_hint() {
  printf "Watch the PC's display: %s | xwud (a still of it, in a window here),\n" "$(watch_command "$1")"
  printf '  or x11vnc -display %q -auth %q -localhost -usepw and vncviewer 127.0.0.1:5900\n' "$1" "$run/xauthority"
}
watch_works() {
  local display=$1 size
  env -u XAUTHORITY bash -c "$(watch_command "$display") > $(printf %q "$run/watch.xwd")" 2> /dev/null || return 1
  size=$(XAUTHORITY="$run/xauthority" xwininfo -root -display "$display" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}')
  # An X window dump: its header (version 7, the size), the colours and every line of pixels.
  python3 - "$run/watch.xwd" "$size" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
if len(data) < 100:
    sys.exit(1)
header = struct.unpack(">25I", data[:100])
header_size, version, width, height, bytes_per_line, colours = header[0], header[1], header[4], header[5], header[12], header[19]
if version != 7 or "%dx%d" % (width, height) != sys.argv[2] or len(data) < header_size + 12 * colours + bytes_per_line * height:
    sys.exit(1)
print(sys.argv[2])
PY
}
# As the account nobody uses, which has no part in the run: every path below FOLDERs (found as
# the script's account) that it can open, and each command line of this machine that shows it
# SECRET. SECRET goes to grep on its input, so that no command line holds it.
stranger_reads_nothing() {
  local secret=$1 seen
  shift
  local as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  [ "$(id -u)" -eq 0 ] || as=(sudo "${as[@]}")
  seen=$(
    find "$@" -print0 2> /dev/null | "${as[@]}" xargs -0 -r sh -c 'for f; do [ -r "$f" ] && printf "%s\n" "$f"; done; true' sh
    printf '%s\n' "$secret" | "${as[@]}" grep -lsF -f - /proc/[0-9]*/cmdline
    true
  )
  [ -z "$seen" ] && return 0
  printf '%s\n' "$seen"
  return 1
}
