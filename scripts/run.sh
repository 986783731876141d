#!/usr/bin/env bash
# The system on this one machine: builds what it runs, then starts the development server, a PC
# display with the desktop program in run-once support mode on it (the Host), and Velmora-Viewer
# on the user's display, signed in as the development technician through the page's own sign-in.
# Ctrl+C ends it all. --check does the same on displays of its own, connects with the PC's support
# code through the page and exits 0 when the session showed the PC's picture in the Viewer's
# window, carried a click back to a window of the PC, moved clipboard text and a file each way,
# carried a chat line each way, opened a tool and a console on the PC, ended on both sides from
# the Viewer, and a second session ended on both sides when the person at the PC ended support.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: run.sh [--pc-display :N] [--viewer-display :N] [--recording MODE] [--connect | --check]

Installs the Debian packages the project needs (scripts/packages.txt), builds the web
front-end, the development server and Velmora-Viewer (a development build, not the tests or
benchmarks) in build/, makes a test CA for this run in build/devserver/ca and a development
account in build/devserver/accounts.json (the organisation's recording key is kept beside it, in
build/devserver/recording-keys, so a Viewer that accepted it goes on recording in the next run),
and starts:
  - the development server on a loopback address (VELMORA_LISTEN, 127.0.0.1:8443 by default),
    approving the development technician's sign-ins, taking the technicians' feedback (a
    session's report offers its rating), and serving the front-end as the website
    and the Viewer it built as the run-once support release, signed with a release key of the
    run (so the PC's update check finds itself up to date); the desktop program trusts this
    run's server and that key through /etc/velmora/development-trust.json, which run.sh puts
    there (through sudo unless run as root) and takes away at its end, with /etc/velmora when
    the run made it;
  - the PC: the display given with --pc-display, else an Xvfb of 1920x1080 with openbox and a
    few windows (each display the run makes lets in only the clients holding its fresh cookie,
    which the run's programs get through XAUTHORITY), and on it Velmora-Viewer --pellwin, run-once support, which gets a support code
    from the server. On run.sh's own display (and with --connect or --check) the person at the PC
    is played through the program's page (driven by WebKitWebDriver): the code is shown and
    printed, and each support request is allowed. On a display given with --pc-display alone,
    you are the person at the PC: tick the box that shows the code, and allow the request;
  - Velmora-Viewer on $DISPLAY (or the display given with --viewer-display), signed in through its
    page (driven by WebKitWebDriver): type the PC's code into "Here to help someone?" and press
    "Join with code" to start a session.
The run-once support program records each session in the system journal and starts none
without it: on a machine without systemd-journald (a container), run as root, the PC's programs
run in a mount namespace of their own with a journal of the run's own.
Ctrl+C ends every process it started and removes its displays, sockets and temporary folder.

--recording MODE sets the organisation's recording mode on the server: always (the default: the
Viewer records every session), optional (the technician chooses with "Record") or off
(bench/glass_bench measures the session's picture without the recorder's encoder).

--connect (the server on a free port) also joins the PC with its code through the page and holds
the session until Ctrl+C once the live desktop shows; "run.sh: connected" and the decoding the
page took are printed then (bench/glass_bench measures this session).

--check runs the same on displays of its own (the server on a free port), sees each of them
refuse a client without its cookie and the printed watch command take a still of the PC's, sees the PC's page find itself up to date, joins the PC with its code through the Viewer's page as a user would, sees the
PC's main window become the session box
(a still of the PC's display in build/run-check-pc.png), fills the PC's display with a colour and reads the
Viewer's X display back until its window shows it (saved as build/run-check-viewer.png), records
the session (the development organisation records every session) while the PC's display turns two
more colours, clicks
through the page's canvas on an xev window of the PC and finds the click in xev's log, copies a
text on each display and finds it on the other's clipboard, downloads a file of the PC through the
files panel and the Viewer's save dialog, sends one with the panel's "Send a file" through the
Viewer's open dialog, copies a file on the Viewer's display, sends it with
"Send clipboard" and pastes it on the PC (the Host's transfer folder is in the run's temporary
folder), copies a file and a folder on the PC and brings them here with "Get clipboard" and "Copy
to this PC", writes a line in the session's chat and waits for the person at the PC to answer it in
the PC's chat window and for the answer to open the Viewer's chat window without the focus, opens Task Manager and the Command Prompt from the session's Tools menu and
sees the system monitor and a terminal open on the PC's display (the System folder's programs
beside the program start them), ends the session with the Viewer's "End session" and sees the PC's
page say that support finished (the spent code hidden, End still offered) and
the session's report offer its rating,
then opens the session's recording in the Viewer's "Recordings on this PC", finds the two colours in
its video's frames in their order and plays it in the Viewer's main window; then the person at the
PC asks for help again, the Viewer joins with the new code, the person ends support, the PC's page
does not show the spent code, and the Viewer shows the end with no reconnect offered; it sees that
another account can read nothing in the run's folder; it ends everything and exits 0; 1 when a step
failed.

It stops at once (exit 1) when something already listens on that address, or when
another run.sh of this checkout still runs: that run's server and CA stay as they are.
USAGE
}
check=0
connect=0
pc_display=
viewer_display=
recording=always
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --check) check=1 ;;
    --connect) connect=1 ;;
    --pc-display|--viewer-display)
      [ $# -ge 2 ] || { echo "run.sh: $1 needs a display, e.g. :1" >&2; exit 2; }
      if [ "$1" = --pc-display ]; then pc_display=$2; else viewer_display=$2; fi
      shift ;;
    --recording)
      case "${2:-}" in
        off|optional|always) recording=$2 ;;
        *) echo "run.sh: --recording is off, optional or always" >&2; exit 2 ;;
      esac
      shift ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$check" -eq 1 ] && [ "$connect" -eq 1 ]; then
  echo "run.sh: --check connects by itself; give --connect or --check" >&2
  exit 2
fi
if [ "$check" -eq 1 ] && [ "$recording" != always ]; then
  echo "run.sh: --check records its session; it takes no --recording $recording" >&2
  exit 2
fi
if [ "$check" -eq 0 ] && [ -z "$viewer_display" ] && [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: there is no display (DISPLAY is not set) for the Viewer's window;" \
    "bash scripts/run.sh --check runs everything on displays of its own and checks a session" >&2
  exit 1
fi
if [ "$check" -eq 1 ] || [ "$connect" -eq 1 ]; then listen=127.0.0.1:0; else listen=${VELMORA_LISTEN:-127.0.0.1:8443}; fi
state="$root/build/devserver"
# Before anything is installed, built or rewritten: a server that already answers on
# the address would make this run fail only at its end, after its CA had replaced
# the one the running server uses.
port=${listen##*:}
host=${listen%:*}
host=${host#[}
host=${host%]}
if [ "$port" != 0 ] && timeout 5 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$host" "$port" 2> /dev/null; then
  echo "run.sh: something already listens on https://$listen/ (a development server started before?);" \
    "stop it with Ctrl+C where it runs, or choose another address with VELMORA_LISTEN=ADDRESS:PORT" >&2
  exit 1
fi
# One run of this checkout at a time, on any address: its CA lives until its server
# ends. The lock is held by descriptor 9, which the programs started below inherit.
mkdir -p "$state"
exec 9> "$state/run.lock"
if ! flock -n 9; then
  echo "run.sh: another run.sh of this checkout is running ($(cat "$state/listen" 2> /dev/null || echo "address unknown"));" \
    "its server uses the CA in $state/ca; stop it with Ctrl+C first" >&2
  exit 1
fi
echo "$listen" > "$state/listen"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
own_journal=0
if ! [ -S /run/systemd/journal/socket ]; then
  if [ -n "$sudo" ]; then
    echo "run.sh: this machine has no system journal (/run/systemd/journal/socket); run-once support" \
      "records each session there and starts none without it. Run on a machine with systemd-journald," \
      "or as root, which gives the PC's programs a journal of the run's own" >&2
    exit 1
  fi
  own_journal=1
fi
bash "$root/scripts/install-deps.sh"
# The Viewer embeds the built front-end.
bash "$root/scripts/web.sh" --no-deps --build-only
# The development option lets the Viewer's page be driven by WebDriver.
cmake -S "$root" -B "$root/build" -G Ninja -DVELMORA_DEVELOPMENT=ON > /dev/null
. "$root/scripts/jobs.sh"
cmake --build "$root/build" -j "$(build_jobs 1536)" --target velmora-devserver Velmora-Viewer
rm -rf "$state/ca"
bash "$root/tools/devserver/make-test-ca.sh" "$state/ca"
accounts="$state/accounts.json"
# The development technician's credential, made once and kept private. (Files of earlier runs
# also listed the development Host, which this run does not start: those are made again.)
if ! grep -qs '"user":"technician"' "$accounts" || grep -qs '"hostId":"local-host"' "$accounts"; then
  (umask 077; printf '{"viewers":[{"user":"technician","token":"%s"}],"hosts":[]}\n' "$(openssl rand -hex 24)" > "$accounts")
fi
trust=/etc/velmora/development-trust.json

# What the run makes from here on, its folder, logs and files, is the caller's alone: the PC's
# support code is among them.
umask 077
run=$(mktemp -d "${TMPDIR:-/tmp}/velmora-run.XXXXXX")
started=()
# Every program runs in a process group of its own; the end stops the groups newest first,
# gives them a moment, then kills what is left, and removes the run's folder.
finish() {
  local status=$?
  trap - EXIT INT TERM
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill -TERM -- "-${started[i]}" 2> /dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for i in "${started[@]}"; do kill -0 -- "-$i" 2> /dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for i in "${started[@]}"; do kill -KILL -- "-$i" 2> /dev/null || true; done
  # The trust of this run's server goes with it; one that was there before comes back.
  local keep=0
  if [ -f "$run/trust/planted" ]; then
    if [ -f "$run/trust/before.json" ]; then
      if ! $sudo install -o root -g root -m 0644 "$run/trust/before.json" "$trust"; then
        echo "run.sh: could not put back $trust; the file that was there is kept in $run/trust/before.json" >&2
        keep=1
      fi
    elif ! $sudo rm -f "$trust"; then
      echo "run.sh: could not remove $trust, which trusted this run's server" >&2
    fi
    # The folder goes too when this run made it and nothing else came into it meanwhile.
    [ -f "$run/trust/made-folder" ] && $sudo rmdir "${trust%/*}" 2> /dev/null || true
  fi
  [ "$keep" -eq 1 ] || rm -rf "$run"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# start NAME COMMAND...: runs it in a new process group, its output in $run/NAME.log.
# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds.
. "$root/scripts/run_helpers.sh"
# The logs' last lines, without the Host's heartbeats.
show_logs() {
  local log
  for log in "$run"/*.log; do
    echo "==> $log" >&2
    grep -v '/heartbeat 200$' "$log" | tail -n 25 >&2 || true
  done
  # A driver's failure can be followed by more lines than the tails hold: its own line comes last,
  # whole, with the steps before it.
  for log in "$run"/pc.log "$run"/viewer.log; do
    [[ -f $log ]] && grep -q '^drive_[a-z]*: failed' "$log" || continue
    echo "==> the steps of $log up to its failure" >&2
    sed -n '/^drive_[a-z]*: failed/q;/^drive_[a-z]*: /p' "$log" >&2
    grep -m 1 -A 12 '^drive_[a-z]*: failed' "$log" >&2
  done
}
# xvfb NAME WIDTHxHEIGHT VARIABLE: a new Xvfb on a free display number, named in VARIABLE, that
# only the programs of this run can use.
xvfb() { private_xvfb "$1" "${2}x24" "$3"; }
# Every program of the run finds the cookies of its displays in the run's authority file, and
# those of the user's own displays, copied there, too.
(umask 077 && : > "$run/xauthority")
user_authority=${XAUTHORITY:-$HOME/.Xauthority}
[ -r "$user_authority" ] && xauth -q -f "$run/xauthority" merge "$user_authority" 2> /dev/null || true
export XAUTHORITY="$run/xauthority"

# The run-once support release the server publishes is the Viewer this run built, without its
# debug information as a release has it (a release file is at most 64 MiB).
strip --strip-debug -o "$run/Velmora-Pellwin" "$root/build/desktop/Velmora-Viewer"
start devserver "$root/build/tools/devserver/velmora-devserver" --listen "$listen" \
  --certificate "$state/ca/server.pem" --key "$state/ca/server.key" --accounts "$accounts" \
  --issuer-key-file "$run/issuer-key" --approve-sign-ins --website "$root/desktop/web/dist" --trust-folder "$run/trust" \
  --pellwin-release "$run/Velmora-Pellwin" --recording "$recording" --recording-keys "$state/recording-keys" --feedback
wait_for 30 "the development server's start" grep -q '^Velmora development server on ' "$run/devserver.log"
origin=$(sed -n 's|^Velmora development server on \(https://[^/]*\)/$|\1|p' "$run/devserver.log")
export SSL_CERT_FILE="$state/ca/ca.pem"
# The desktop program trusts this run's server (its origin and per-run issuer key) through the
# development build's one override file, which must be root's.
[ -f "$trust" ] && cp "$trust" "$run/trust/before.json"
[ -d "${trust%/*}" ] || touch "$run/trust/made-folder"
touch "$run/trust/planted"
# Every account's programs read it, and the folder it may make.
(umask 022 && $sudo install -D -o root -g root -m 0644 "$run/trust/development-trust.json" "$trust")

pc_made=0
viewer_made=0
if [ -z "$pc_display" ]; then
  pc_made=1
  xvfb pc-display 1920x1080 pc_display
  DISPLAY=$pc_display start openbox openbox
  # A few ordinary windows to look at; xev reports the clicks that reach it.
  DISPLAY=$pc_display start xclock xclock -geometry 240x240+1600+60 -update 1
  DISPLAY=$pc_display start xlogo xlogo -geometry 300x300+1200+500
  DISPLAY=$pc_display start xev xev -geometry 640x400+200+200 -name "Velmora click target"
elif ! why=$(refuses_strangers "$pc_display" "$XAUTHORITY"); then
  # A display of the caller's own is theirs to choose (the benchmarks give open ones); what the
  # run opens there is theirs to see.
  echo "run.sh: the display $pc_display $why: the accounts it lets in can read" \
    "the support code there and type into what the session opens, root's consoles too when run.sh runs as root" >&2
fi
# The PC is another computer: it has a home of its own in the run's folder, whose
# Downloads/Velmora is its transfer folder, so that a file sent to the PC does not land in the
# user's own home.
mkdir -p "$run/pc-home/Downloads/Velmora"
# Its home holds no X authority: the run's goes with it.
host_env=(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME "HOME=$run/pc-home" "XAUTHORITY=$XAUTHORITY")
pc_wrap=()
[ "$own_journal" -eq 1 ] && pc_wrap=(unshare --mount --propagation private bash "$root/scripts/own-journal.sh" "$run/journal")
# The person at the PC is played on a display nobody looks at, and for --connect and --check;
# on a display given alone, the user is that person.
drive_pc=1
[ -n "$pc_display" ] && [ "$check" -eq 0 ] && [ "$connect" -eq 0 ] && [ "$pc_made" -eq 0 ] && drive_pc=0
# Each driver starts its program and a WebKitWebDriver of its own, attached to it.
if [ "$drive_pc" -eq 1 ]; then
  pc_picture=()
  if [ "$check" -eq 1 ]; then
    pc_picture=("$root/build/run-check-pc.png")
    rm -f "${pc_picture[0]}"
  fi
  DISPLAY=$pc_display start pc "${pc_wrap[@]}" "${host_env[@]}" python3 "$root/scripts/drive_pc.py" \
    "$root/build/desktop/Velmora-Viewer" "$run/support-code" "${pc_picture[@]}"
  pc_driver=${started[-1]}
  wait_for 120 "the PC's support code" grep -q '^drive_pc: \(the support code is\|failed\)' "$run/pc.log"
  if grep -q '^drive_pc: failed' "$run/pc.log"; then
    echo "run.sh: run-once support did not start on the PC:" >&2
    show_logs
    exit 1
  fi
  if [ "$check" -eq 1 ]; then
    # The PC's first look for a newer copy of itself finds this run's release, its own.
    wait_for 60 "the PC's update check" grep -q '^drive_pc: \(the update check says\|failed\)' "$run/pc.log"
    if ! grep -q '^drive_pc: the update check says: Pellwin .* is up to date\.$' "$run/pc.log"; then
      echo "run.sh: the PC's update check did not find it up to date:" >&2
      show_logs
      exit 1
    fi
  fi
else
  DISPLAY=$pc_display start pc "${pc_wrap[@]}" "${host_env[@]}" "$root/build/desktop/Velmora-Viewer" --pellwin
fi

if [ -z "$viewer_display" ]; then
  if [ "$check" -eq 1 ]; then xvfb viewer 1600x1000 viewer_display; viewer_made=1; else viewer_display=$DISPLAY; fi
fi
if [ "$check" -eq 1 ]; then
  # The displays the run made let in its own programs and refuse a client without their cookie.
  for made in "$([ "$pc_made" -eq 1 ] && echo "$pc_display")" "$([ "$viewer_made" -eq 1 ] && echo "$viewer_display")"; do
    [ -n "$made" ] || continue
    if ! why=$(refuses_strangers "$made" "$XAUTHORITY"); then
      echo "run.sh: the X display $made $why" >&2
      show_logs
      exit 1
    fi
    echo "run.sh: the X display $made refuses a client without its cookie"
  done
  # The watch command printed for the PC's display takes a still of it as printed.
  if ! size=$(watch_works "$pc_display"); then
    echo "run.sh: the printed watch command ($(watch_command "$pc_display")) took no still of $pc_display" >&2
    show_logs
    exit 1
  fi
  echo "run.sh: the printed watch command takes a still of $pc_display ($size)"
fi
# The check's Viewer starts as a new user's: a home of its own in the run's folder (no settings
# of earlier runs, and its dialogs' recent files stay out of the user's), and no session bus of
# its own, as the Viewer of a plain run and a user's own may have none.
viewer_env=()
if [ "$check" -eq 1 ]; then
  mkdir -p "$run/viewer-home" "$run/viewer-files"
  viewer_env=(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME "HOME=$run/viewer-home")
fi
steps=(sign-in)
[ "$connect" -eq 1 ] && steps=(connect "$run/support-code")
if [ "$check" -eq 1 ]; then
  # The window the check's click must reach, by its place on the PC's display.
  find_target() { DISPLAY=$pc_display xdotool search --onlyvisible --name '^Velmora click target$' > "$run/target" 2> /dev/null; }
  wait_for 20 "the PC's xev window" find_target
  screenshot="$root/build/run-check-viewer.png"
  rm -f "$screenshot"
  steps=(check "$run/support-code" "$pc_display" "$(head -n 1 "$run/target")" "$screenshot" "$run/viewer-files"
    "$run/pc-home/Downloads/Velmora")
fi
DISPLAY=$viewer_display start viewer "${viewer_env[@]}" python3 "$root/scripts/drive_viewer.py" \
  "$root/build/desktop/Velmora-Viewer" "$origin" "${steps[@]}"

if [ "$check" -eq 1 ]; then
  wait_for 180 "the Viewer's connect through its page" grep -q '^drive_viewer: \(connection requested\|failed\)' "$run/viewer.log"
  wait_for 60 "the PC's start of support" grep -q '^drive_pc: \(support is running\|failed\)' "$run/pc.log"
  # The session holds: neither end dropped it.
  sleep 3
  if grep -q '^drive_pc: \(support finished\|failed\)' "$run/pc.log"; then
    echo "run.sh: the session ended by itself:" >&2
    show_logs
    exit 1
  fi
  wait_for 300 "the Viewer's check of the picture, the click, the clipboard, the files, the chat and the tools" grep -q '^drive_viewer: \(checked\|failed\)' "$run/viewer.log"
  if ! grep -q '^drive_viewer: checked' "$run/viewer.log"; then
    echo "run.sh: the Viewer's check failed:" >&2
    show_logs
    exit 1
  fi
  # The click arrived when xev saw the left button pressed in its window.
  clicked() { grep -A 2 '^ButtonPress event' "$run/xev.log" | grep -q 'button 1,'; }
  wait_for 10 "the click's arrival in the PC's xev window" clicked
  # The technician ends the session in the Viewer: the PC's page says support finished, hides the
  # spent code, offers End for its Host that still runs, and does not say that the connection dropped.
  wait_for 90 "the session's end in the Viewer" grep -q '^drive_viewer: \(the session ended\|failed\)' "$run/viewer.log"
  wait_for 30 "the end of support on the PC" grep -q '^drive_pc: \(support finished\|support dropped\|failed\)' "$run/pc.log"
  if ! grep -q '^drive_viewer: the session ended' "$run/viewer.log" ||
    ! grep -q '^drive_pc: support finished: Support finished · .*; the code is hidden; End is offered$' "$run/pc.log"; then
    echo "run.sh: End session in the Viewer did not end support on the PC:" >&2
    show_logs
    exit 1
  fi
  wait_for 60 "the ended session's rating in the Viewer" grep -q '^drive_viewer: \(the session report offers its rating\|failed\)' "$run/viewer.log"
  if ! grep -q '^drive_viewer: the session report offers its rating' "$run/viewer.log"; then
    echo "run.sh: the ended session's report offered no rating:" >&2
    show_logs
    exit 1
  fi
  wait_for 120 "the recording's opening and playing in the Viewer" grep -q '^drive_viewer: \(played the recording\|failed\)' "$run/viewer.log"
  if ! grep -q '^drive_viewer: played the recording' "$run/viewer.log"; then
    echo "run.sh: the session's recording did not open and play in the Viewer:" >&2
    show_logs
    exit 1
  fi
  # The person at the PC asks for help again; the Viewer joins with the new code, and the person
  # ends support: the Viewer shows the end and offers no reconnect to a PC that needs a new code.
  kill -USR2 -- "$pc_driver"
  wait_for 240 "the Viewer's second session" grep -q '^drive_viewer: \(joined again\|failed\)' "$run/viewer.log"
  if ! grep -q '^drive_viewer: joined again' "$run/viewer.log"; then
    echo "run.sh: the Viewer did not join the PC's new code:" >&2
    show_logs
    exit 1
  fi
  kill -USR1 -- "$pc_driver"
  wait_for 60 "the end of support on the PC" grep -q '^drive_pc: \(support ended\|failed\)' "$run/pc.log"
  # The page after that end: the spent code hidden (End goes once the Host has stopped).
  after_end() { sed -n '/^drive_pc: support ended$/,$p' "$run/pc.log" | grep -q '^drive_pc: \(support finished\|failed\)'; }
  wait_for 60 "the PC's page after End support" after_end
  if ! sed -n '/^drive_pc: support ended$/,$p' "$run/pc.log" | grep -q '^drive_pc: support finished: .*; the code is hidden; \(no \)\?End is offered$'; then
    echo "run.sh: after End support the PC's page shows the spent code:" >&2
    show_logs
    exit 1
  fi
  wait_for 120 "the session's end in the Viewer" grep -q '^drive_viewer: \(no reconnect is offered\|failed\)' "$run/viewer.log"
  if grep -q '^drive_pc: failed' "$run/pc.log" || ! grep -q '^drive_viewer: no reconnect is offered: .*new code' "$run/viewer.log"; then
    echo "run.sh: ending support on the PC did not end the session on both sides:" >&2
    show_logs
    exit 1
  fi
  # Another account read nothing of the run, the support codes with it.
  if ! seen=$(stranger_reads_nothing "$(cat "$run/support-code")" "$run"); then
    echo "run.sh: another account reads what is this run's:" $seen >&2
    exit 1
  fi
  echo "run.sh: another account reads nothing in the run's folder, and sees the support code on no command line"
  grep '^drive_pc: ' "$run/pc.log"
  grep '^drive_viewer: ' "$run/viewer.log"
  grep -A 2 '^ButtonPress event' "$run/xev.log" | head -n 3
  echo "run.sh --check: the PC's update check found it up to date;" \
    "signed in through the page and joined the PC's run-once support with its code;" \
    "the PC's main window became the session box, the PC's picture showed in the Viewer's window and was recorded, the Viewer's click reached the PC's xev window, text" \
    "went between the two clipboards both ways, a file came down through the files panel and went up" \
    "through its open dialog and through the clipboard, a file and a folder came down through the clipboard, a chat line went to the PC and its answer came back and opened the Viewer's chat window," \
    "Task Manager and the Command Prompt opened on the PC's display, which like the Viewer's refuses a client without its cookie," \
    "End session in the Viewer ended support on the PC (its page says support finished, with the spent code hidden), its report offered its rating, the session's recording opened with its colours and played in the Viewer," \
    "and a second session with the PC's next code, ended with End support on the PC (its page then with the spent code hidden), ended in the Viewer with no reconnect offered"
  exit 0
fi

wait_for 180 "the Viewer's sign-in" grep -q '^drive_viewer: signed in' "$run/viewer.log"
if [ "$connect" -eq 1 ]; then
  wait_for 180 "the Viewer's live desktop" grep -q '^drive_viewer: \(connected\|failed\)' "$run/viewer.log"
  if ! grep -q '^drive_viewer: connected' "$run/viewer.log"; then
    echo "run.sh: the Viewer did not connect:" >&2
    show_logs
    exit 1
  fi
  echo "run.sh: connected; $(sed -n 's/^drive_viewer: the live desktop is shown at //p' "$run/viewer.log")"
fi
if [ "$connect" -eq 1 ]; then
  next="in a session with the PC"
elif [ "$drive_pc" -eq 1 ]; then
  next="type the PC's support code $(sed 's/^\(...\)\(...\)/\1 \2 /' "$run/support-code") into \"Here to help someone?\" and press Join with code"
else
  next="tick the box on the PC's display that shows its support code, type the code into \"Here to help someone?\" and press Join with code"
fi
cat <<EOF

Running (Ctrl+C ends it all):
  development server  $origin (trusted with SSL_CERT_FILE=$state/ca/ca.pem); log $run/devserver.log
  the PC              X display $pc_display with Velmora-Viewer --pellwin (run-once support$([ "$drive_pc" -eq 1 ] && echo ", its person played: support requests are allowed")); log $run/pc.log
                      its home is $run/pc-home (files sent to the PC arrive in its Downloads/Velmora)
  Velmora-Viewer      on $viewer_display, signed in as the development technician: $next
EOF
watch_hint "$pc_display"
# Until Ctrl+C, or until one of the programs ends by itself.
wait -n || true
echo "run.sh: a program of this run ended by itself; its logs:" >&2
show_logs
exit 1
