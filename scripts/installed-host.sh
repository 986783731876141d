#!/usr/bin/env bash
# The installed Host on a machine whose first process is not systemd (a container), as the tests
# run it: a systemd of its own as PID 1 of private namespaces, with copy-on-write copies of the
# machine's /etc, /var/lib, /opt and /usr, the built Host installed in there as the README says, a
# user signed in on a PC display of its own, and the Host's status window open for that user. The
# Host registers at the development server of the run.sh that runs, as a PC not enrolled, and this
# script prints its support code, which run.sh's Viewer joins with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: installed-host.sh [--pc-display :N] [--check] [--no-build] [--trust FILE --ca FILE]

Runs the installed Host (Velmora-Service as VelmoraHost.service, its message box, the System
folder's programs and its status window Velmora-Host) on this machine even when systemd is not
its first process: as root, it starts a systemd of its own as PID 1 of private PID, mount, UTS,
IPC and cgroup namespaces, where /etc, /var/lib, /opt and /usr are copy-on-write copies of the
machine's (nothing of the machine's own folders changes), builds what installing needs, and
installs the Host in there as the README says (--prepare-install, the files, --install-service).
A user of its own (velmora-pc, with the first account id from 61100 that no account or group of
the machine has, and bash as its shell) is signed in on the PC's X display (an Xvfb of 1280x800
with openbox, which lets in only the clients holding its fresh cookie: the user has a copy of it
in their home, and the Host takes it from their session; or the display given with --pc-display),
and the Host's status window opens there.

Start `bash scripts/run.sh` first: the Host trusts the server that run.sh's
/etc/velmora/development-trust.json names, and its certificate through run.sh's test CA
(build/devserver/ca/ca.pem). It registers there as a PC not enrolled and takes a support code,
which this script prints: in run.sh's Viewer type it under "Here to help someone?" and press
"Join with code"; the code is the consent, so nobody is asked at the PC, and the PC's desktop
shows in the Viewer. Ctrl+C ends the systemd and everything in it, and removes the displays, the
cgroups and the temporary folder this script made.

  --pc-display :N  the PC's display, one of yours, in place of an Xvfb of the script's own; it
                   must answer with the cookie your XAUTHORITY holds for it and let in no client
                   without it (no entries in its access list, xhost): otherwise it is refused
  --check          ends once the status window runs, the support code is printed, the script's
                   display refuses a client without its cookie, another account reads nothing of
                   the run, the printed watch command takes a still of the display and a Command
                   Prompt opened as the user shows its shell's prompt (exit 0)
  --no-build       takes the programs as they are built in build/ (the tests' way)
  --trust FILE     the development-trust.json to trust in place of run.sh's
  --ca FILE        the CA certificate of that server in place of run.sh's
  --help           this text

The Maintenance service's copy is refused, as for any build of this tree: it carries no maker's
publisher signature ("Windows rejected the publisher signature (0x800b0100)"); the Host runs.
USAGE
}
pc_display=
check=0
build_first=1
trust=/etc/velmora/development-trust.json
ca="$root/build/devserver/ca/ca.pem"
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --check) check=1 ;;
    --no-build) build_first=0 ;;
    --pc-display|--trust|--ca)
      [ $# -ge 2 ] || { echo "installed-host.sh: $1 needs a value" >&2; exit 2; }
      case "$1" in
        --pc-display) pc_display=$2 ;;
        --trust) trust=$2 ;;
        --ca) ca=$2 ;;
      esac
      shift ;;
    *) echo "installed-host.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$(id -u)" -ne 0 ]; then
  echo "installed-host.sh: a systemd of its own needs root (namespaces and cgroups); run it with sudo" >&2
  exit 1
fi
if ! [ -f "$trust" ] || ! [ -f "$ca" ]; then
  echo "installed-host.sh: no development server to register at ($trust or $ca is missing);" \
    "start bash scripts/run.sh first, and this script beside it" >&2
  exit 1
fi
for tool in unshare nsenter setpriv Xvfb xauth mcookie xwininfo xhost xwd python3; do
  command -v "$tool" > /dev/null || { echo "installed-host.sh: $tool is not installed (bash scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x /lib/systemd/systemd ] || { echo "installed-host.sh: systemd is not installed (bash scripts/install-deps.sh)" >&2; exit 1; }

# The run's folder, and everything the script writes, only for root: the support code shows on
# the PC's display, and the folder's name is on its X server's command line.
run=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/velmora-installed-host.XXXXXX")
home=
started=()
unshare_pid=
systemd_pid=
finish() {
  local status=$?
  trap - EXIT INT TERM
  local i
  # PID 1 of the namespaces takes every process in them along.
  [ -n "$systemd_pid" ] && kill -KILL "$systemd_pid" 2> /dev/null || true
  [ -n "$unshare_pid" ] && wait "$unshare_pid" 2> /dev/null || true
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill -TERM -- "-${started[i]}" 2> /dev/null || true; done
  for i in "${started[@]}"; do wait "$i" 2> /dev/null || true; done
  # The namespaces' cgroups, deepest first, once their last processes have left them.
  if [ -f "$run/cgroups" ]; then
    local tries
    for tries in $(seq 100); do
      local left=0 group
      while read -r group; do
        [ -d "$group" ] || continue
        find "$group" -depth -type d -exec rmdir {} + 2> /dev/null || true
        [ -d "$group" ] && left=1
      done < "$run/cgroups"
      [ "$left" -eq 0 ] && break
      sleep 0.1
    done
    while read -r group; do
      [ -d "$group" ] && echo "installed-host.sh: the cgroup $group is still in use; it stays" >&2
    done < "$run/cgroups"
  fi
  rm -rf "$run"
  [ -n "$home" ] && rm -rf "$home"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The logs' last lines.
show_logs() {
  local log
  for log in "$run"/*.log; do
    echo "==> $log" >&2
    tail -n 25 "$log" >&2 || true
  done
}
# start NAME COMMAND...: in a process group of its own, its output in $run/NAME.log, killed when
# this script ends; wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds.
. "$root/scripts/run_helpers.sh"

# The Host opens root's consoles and the user's programs on the PC's display: one that lets in a
# client without the cookie would give those accounts the screen, the code and that keyboard, and
# on a number nothing serves yet any account could start an X server of its own for them.
if [ -n "$pc_display" ]; then
  # A display of the caller's own: its cookie, when the caller's authority file holds one.
  (umask 077 && : > "$run/xauthority")
  xauth -q -f "${XAUTHORITY:-$HOME/.Xauthority}" nextract - "$pc_display" 2> /dev/null |
    xauth -q -f "$run/xauthority" nmerge - 2> /dev/null || true
  if ! why=$(refuses_strangers "$pc_display" "$run/xauthority"); then
    echo "installed-host.sh: the display $pc_display $why;" \
      "give one started with access control (Xvfb -auth FILE) and no entries in its access list (xhost)," \
      "or no --pc-display for a display of the script's own" >&2
    exit 1
  fi
fi
# The PC's user is an account of the namespaces' copy of /etc, whose files (its home, its runtime
# folder) are made with its id on the machine's own disk: neither its name nor its id may be an
# account or a group of this machine.
user=velmora-pc
if getent passwd "$user" > /dev/null || getent group "$user" > /dev/null; then
  echo "installed-host.sh: this machine has an account or a group named $user already; the PC's user is made under that name" >&2
  exit 1
fi
uid=61100
while getent passwd "$uid" > /dev/null || getent group "$uid" > /dev/null; do
  uid=$((uid + 1))
  if [ "$uid" -ge 61200 ]; then
    echo "installed-host.sh: no account id from 61100 to 61199 is free on this machine for the PC's user" >&2
    exit 1
  fi
done

# What installing needs, built as run.sh builds.
build="$root/build"
if [ "$build_first" -eq 1 ]; then
  . "$root/scripts/jobs.sh"
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DVELMORA_DEVELOPMENT=ON > /dev/null
  cmake --build "$build" -j "$(build_jobs 1536)" --target Velmora-Service velmora-message-box Velmora-Viewer \
    velmora-cmd velmora-powershell velmora-ipconfig velmora-msiexec velmora-rundll32 velmora-tool-console > /dev/null
fi
for built in host/Velmora-Service platform/velmora-message-box desktop/Velmora-Viewer host/system/cmd.exe; do
  [ -x "$build/$built" ] || { echo "installed-host.sh: $build/$built is not built" >&2; exit 1; }
done

# From here on what the script makes is root's alone; what it makes for the namespaces' system
# (its folders, the installed files, the user's session) takes a system's modes (umask 022).
umask 077

# The namespaces' units: empty targets in place of the machine's (whose basic system would empty
# /tmp and set the machine's sysctl), what those pull in masked, the journal and the system bus
# left to start, and a target of its own.
mkdir -m 0755 "$run/units"
for target in sysinit.target basic.target sockets.target timers.target paths.target local-fs.target multi-user.target; do
  printf '[Unit]\nDefaultDependencies=no\n' > "$run/units/$target"
  for wanted in /lib/systemd/system/"$target".wants/*; do
    [ -e "$wanted" ] || continue
    case "${wanted##*/}" in
      dbus.socket|dbus.service|systemd-journald.socket|systemd-journald.service|systemd-journald-dev-log.socket) ;;
      *) ln -sf /dev/null "$run/units/${wanted##*/}" ;;
    esac
  done
done
printf '[Unit]\nDescription=The installed Host of installed-host.sh\nDefaultDependencies=no\n' > "$run/units/velmora-installed-host.target"

# Each of the folders the Host writes to becomes an overlay on a tmpfs of the run's.
prepare=""
n=0
for folder in /etc /var/lib /opt /usr; do
  layer="$run/layer-$n"
  n=$((n + 1))
  mkdir -p "$layer"
  prepare+="mount -t tmpfs tmpfs '$layer' && mkdir '$layer/upper' '$layer/work' && mount -t overlay overlay -o 'lowerdir=$folder,upperdir=$layer/upper,workdir=$layer/work' '$folder' && "
done
# Within those copies: what the basic system would start, and the generators.
prepare+="rm -rf /usr/lib/systemd/system/*.wants /usr/lib/systemd/system/*.requires /usr/lib/systemd/system-generators "
prepare+="/usr/local/lib/systemd/system-generators /etc/systemd/system-generators /usr/lib/tmpfiles.d /etc/tmpfiles.d "
prepare+="/usr/lib/sysctl.d /etc/sysctl.d && "

# A cgroup of its own in each hierarchy for the process `pid` (the namespaces' root, as systemd
# and the programs under it see it), and the mounts that show those roots inside.
own_cgroups() {
  python3 - "$1" "$run" <<'PY'
import os, sys
pid, run = sys.argv[1], sys.argv[2]
leaf = "velmora-installed-host-" + pid
mounts = []
for line in open("/proc/self/mountinfo"):
    before, _, after = line.partition(" - ")
    fields, rest = before.split(" "), after.split(" ")
    if rest[0] in ("cgroup", "cgroup2") and fields[3] == "/":
        mounts.append((rest[0] == "cgroup2", fields[4], rest[2].strip().split(",")))
script, tracked = [], False
for line in open("/proc/self/cgroup"):
    _, controllers, path = line.rstrip("\n").split(":", 2)
    wanted = [c for c in controllers.split(",") if c]
    found = next((m for m in mounts if m[0] == (not wanted) and all(c in m[2] for c in wanted)), None)
    if found is None:
        continue
    tracking = not wanted or controllers == "name=systemd"
    group = os.path.join(found[1], path.lstrip("/"), leaf)
    try:
        os.mkdir(group)
    except OSError as e:
        if tracking:
            sys.exit("installed-host.sh: no cgroup of its own in %s: %s" % (found[1], e))
        continue
    try:
        with open(os.path.join(group, "cgroup.procs"), "w") as procs:
            procs.write(pid)
    except OSError as e:
        # A hierarchy that does not take the process keeps no empty folder of the script's.
        os.rmdir(group)
        if tracking:
            sys.exit("installed-host.sh: no cgroup of its own in %s: %s" % (found[1], e))
        continue
    # Listed at once, so that the script's end removes it even when a later hierarchy fails.
    with open(os.path.join(run, "cgroups"), "a") as listed:
        listed.write(group + "\n")
    tracked = tracked or tracking
    if not wanted:
        open(os.path.join(run, "cgroup2"), "w").write(group)
    if controllers == "name=systemd":
        open(os.path.join(run, "systemd-named"), "w").write(group)
    script.append("umount '%s'" % found[1])
    if found[0]:
        script.append("mount -t cgroup2 cgroup2 '%s'" % found[1])
    else:
        script.append("mount -t cgroup -o '%s%s' cgroup '%s'" % ("none," if controllers.startswith("name=") else "", controllers, found[1]))
if not tracked:
    sys.exit("installed-host.sh: no cgroup hierarchy of systemd's is mounted here")
open(os.path.join(run, "cgroup-mounts.sh"), "w").write(" && ".join(script + ["true"]) + "\n")
PY
}

inside="mount -t tmpfs -o mode=0755 tmpfs /run && mount --bind '$run/units' /etc/systemd/system && exec env -i container=velmora \
/lib/systemd/systemd --system --unit=velmora-installed-host.target --log-target=console"
(
  own_cgroups "$BASHPID"
  # The systemd goes, with everything in its namespaces, when this script goes, however it ends.
  exec setpriv --pdeathsig KILL unshare --pid --kill-child=SIGKILL --mount --uts --ipc --cgroup --mount-proc /bin/sh -c "umask 022 && . '$run/cgroup-mounts.sh' && $prepare$inside"
) > "$run/systemd.log" 2>&1 < /dev/null &
unshare_pid=$!
find_systemd() {
  if ! kill -0 "$unshare_pid" 2> /dev/null; then
    echo "installed-host.sh: the systemd of its own did not start:" >&2
    cat "$run/systemd.log" >&2
    exit 1
  fi
  systemd_pid=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2> /dev/null | awk '{print $1}')
  [ -n "$systemd_pid" ] && nsenter -t "$systemd_pid" -m -p systemctl show -p Version --value > /dev/null 2>&1
}
wait_for 20 "the start of a systemd of its own" find_systemd
# enter COMMAND...: runs COMMAND inside the namespaces, as their system's.
enter() { (umask 022 && exec nsenter -t "$systemd_pid" -m -p "$@"); }
enter systemctl start systemd-journald.socket systemd-journald.service dbus.socket dbus.service > /dev/null

# The PC's display, and the user signed in on it as logind records a sign-in: session 2 on seat0,
# its scope in the namespaces' cgroups, its runtime folder, an account of the namespaces' /etc.
# The display lets in only the clients holding its cookie: the user's programs, and the Host's
# for the user's session.
if [ -z "$pc_display" ]; then
  private_xvfb pc-display 1280x800x24 pc_display
  command -v openbox > /dev/null && DISPLAY=$pc_display XAUTHORITY="$run/xauthority" start openbox openbox
fi
# The user's home, which only they (and root) can reach: a folder of its own outside the run's,
# theirs before any program of theirs runs, with their own copy of the display's authority, where
# X clients of theirs look by default.
home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-pc-home.XXXXXX")
install -o "$uid" -g "$uid" -m 0600 "$run/xauthority" "$home/.Xauthority"
chown "$uid:$uid" "$home"
# Root still finds it by the name it had in the run's folder; nobody else gets that far.
ln -s "$home" "$run/pc-home"
# The user signs in with a shell, which the consoles opened for them run.
shell=/bin/bash
echo "$user:x:$uid:$uid::$home:$shell" >> "/proc/$systemd_pid/root/etc/passwd"
echo "$user:x:$uid:" >> "/proc/$systemd_pid/root/etc/group"
scope="user.slice/user-$uid.slice/session-2.scope"
for group in "$(cat "$run/cgroup2")" "$(cat "$run/systemd-named" 2> /dev/null)"; do
  [ -n "$group" ] && mkdir -p "$group/$scope"
done
sessions="/proc/$systemd_pid/root/run/systemd"
(umask 022 && mkdir -p "$sessions/sessions" "$sessions/seats" "/proc/$systemd_pid/root/run/user")
mkdir "/proc/$systemd_pid/root/run/user/$uid"
chown "$uid:$uid" "/proc/$systemd_pid/root/run/user/$uid"
# A shell's lines that move it into the session's scope $1 in each hierarchy systemd tracks
# processes in, where sd-login finds its session, and run the rest of its arguments there: the
# Host answers its status pipe only for a program of a session it can tell.
into_scope=$(cat <<'SH'
umask 022
scope=$1
shift
for point in $(awk '/ - cgroup2 / || / - cgroup .*name=systemd/ {print $5}' /proc/self/mountinfo); do
  echo $$ > "$point/$scope/cgroup.procs" 2> /dev/null || true
done
exec "$@"
SH
)
# in_session COMMAND...: COMMAND inside the namespaces as a program of the user's session.
in_session() { enter /bin/sh -c "$into_scope" sh "$scope" "$@"; }
# as_user NAME COMMAND...: starts COMMAND as the user in their session, with the environment a
# sign-in gives them, and the rest of the environment that VARIABLE=VALUE words before COMMAND add.
as_user() {
  local name=$1
  shift
  start "$name" nsenter -t "$systemd_pid" -m -p /bin/sh -c "$into_scope" sh "$scope" /usr/bin/setpriv "--reuid=$uid" "--regid=$uid" \
    --clear-groups /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin "HOME=$home" "USER=$user" "LOGNAME=$user" "SHELL=$shell" \
    "XDG_RUNTIME_DIR=/run/user/$uid" XDG_SESSION_ID=2 "DISPLAY=$pc_display" "XAUTHORITY=$home/.Xauthority" "$@"
}

# The session's leader, as a sign-in has one: the Host takes the display's authority for what it
# opens in the session (the consoles as administrator too) from its environment.
as_user session-leader /bin/sleep infinity
leader=
find_leader() {
  local child
  child=$(awk '{print $1}' "/proc/${started[-1]}/task/${started[-1]}/children" 2> /dev/null)
  [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2> /dev/null)" = sleep ] &&
    leader=$(awk '/^NSpid:/ {print $NF}' "/proc/$child/status") && [ -n "$leader" ]
}
wait_for 20 "the start of the user's session" find_leader
(
  umask 022
  printf 'UID=%s\nUSER=%s\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\nSEAT=seat0\nSCOPE=session-2.scope\nLEADER=%s\nDISPLAY=%s\nREALTIME=%s\n' \
    "$uid" "$user" "$leader" "$pc_display" "$(date +%s%6N)" > "$sessions/.session-2"
  mv "$sessions/.session-2" "$sessions/sessions/2"
  printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=2\nACTIVE_UID=%s\nSESSIONS=2\nUIDS=%s\n' \
    "$uid" "$uid" > "$sessions/seats/seat0"
)

# The Host installed as the README says, in the namespaces.
host="/opt/velmora/Velmora Host"
enter systemctl set-environment "SSL_CERT_FILE=$ca"
if [ "$trust" != /etc/velmora/development-trust.json ] || ! enter test -f /etc/velmora/development-trust.json; then
  enter install -D -o root -g root -m 0644 "$trust" /etc/velmora/development-trust.json
fi
enter /bin/sh -e -c "
mkdir -p /opt/velmora /var/lib/velmora /etc/velmora /opt/velmora-setup
chmod 755 /opt/velmora /var/lib/velmora /opt/velmora-setup
cp '$build/host/Velmora-Service' /opt/velmora-setup/
/opt/velmora-setup/Velmora-Service --prepare-install
cp '$build/host/Velmora-Service' '$build/platform/velmora-message-box' '$host/'
cp -r '$build/host/system' '$host/System'
cp '$build/desktop/Velmora-Viewer' '$host/Velmora-Host'
" > "$run/install.log" 2>&1 || { echo "installed-host.sh: the Host's files could not be placed:" >&2; cat "$run/install.log" >&2; exit 1; }
# The Maintenance copy of a build without the maker's signature is refused; the Host runs.
enter "$host/Velmora-Service" --install-service >> "$run/install.log" 2>&1 || true
host_running() { [ "$(enter systemctl show -p ActiveState --value VelmoraHost.service)" = active ]; }
if ! wait_for 30 "the start of VelmoraHost.service" host_running; then
  cat "$run/install.log" >&2
  exit 1
fi
echo "installed-host.sh: the Host runs as VelmoraHost.service in a systemd of its own; it registers at the server"

# The Host's status window, opened by the user in their session.
as_user status-window NO_AT_BRIDGE=1 VELMORA_SOFTWARE_RENDERING=1 "$host/Velmora-Host" --installed-host
status_window=${started[-1]}

# The code the Host took for the user, as a program of the user's session asks its status pipe
# (the code is the user's sign-in's alone). It is printed, and written nowhere.
code=
support_code() {
  code=$(in_session python3 -c "
import json, os, socket, struct, sys
uid = int(sys.argv[1])
os.setgroups([])
os.setresgid(uid, uid, uid)
os.setresuid(uid, uid, uid)
pipe = socket.socket(socket.AF_UNIX)
pipe.connect('/run/velmora/VelmoraHostStatus')
request = b'\"status\"'
pipe.sendall(struct.pack('<I', len(request)) + request)
def exactly(n):
    got = b''
    while len(got) < n:
        more = pipe.recv(n - len(got))
        if not more:
            sys.exit(1)
        got += more
    return got
reply = json.loads(exactly(struct.unpack('<I', exactly(4))[0]))
pipe.sendall(b'\0')
code = (reply.get('status') or {}).get('code')
if not code:
    sys.exit(1)
print(code)
" "$uid" 2> /dev/null)
}
wait_for 120 "the Host's support code" support_code
grouped="${code:0:3} ${code:3:3} ${code:6}"
echo "installed-host.sh: the support code is $grouped"
window_open() { kill -0 "$status_window" 2> /dev/null; }
if [ "$check" -eq 1 ]; then
  if ! window_open; then
    echo "installed-host.sh: the Host's status window ended:" >&2
    cat "$run/status-window.log" >&2
    exit 1
  fi
  if ! why=$(refuses_strangers "$pc_display" "$run/xauthority"); then
    echo "installed-host.sh: the PC's X display $pc_display $why" >&2
    exit 1
  fi
  echo "installed-host.sh: the PC's X display $pc_display refuses a client without its cookie"
  if ! size=$(watch_works "$pc_display"); then
    echo "installed-host.sh: the printed watch command ($(watch_command "$pc_display")) took no still of $pc_display" >&2
    exit 1
  fi
  echo "installed-host.sh: the printed watch command takes a still of $pc_display ($size)"
  # The Command Prompt the Host opens for the user: the System folder's cmd.exe in their session,
  # whose terminal runs their shell. The terminal logs what it shows, the shell's prompt with it,
  # in the user's home, which is read as the user. Its settings are the check's: root writes them
  # in the namespaces' /run, which is root's, and nothing into the home of a user whose programs run.
  (umask 022 && mkdir /proc/"$systemd_pid"/root/run/velmora-check &&
    printf '*logging: true\n*logFile: %s\n' "$home/terminal.log" > /proc/"$systemd_pid"/root/run/velmora-check/console.resources)
  as_user console XENVIRONMENT=/run/velmora-check/console.resources /usr/lib/velmora/system/cmd.exe
  console_text() {
    setpriv "--reuid=$uid" "--regid=$uid" --clear-groups cat "$home/terminal.log" 2> /dev/null |
      sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1b\][^\x07]*\x07//g' | tr -d '\r'
  }
  prompted() { console_text | tail -n 1 | grep -q '[$#] $'; }
  wait_for 60 "the user's Command Prompt and its prompt" prompted
  echo "installed-host.sh: the Command Prompt opened as $user, its prompt: $(console_text | tail -n 1)"
  if ! seen=$(stranger_reads_nothing "$code" "$run" "$home"); then
    echo "installed-host.sh: another account reads what is root's and the PC user's:" $seen >&2
    exit 1
  fi
  echo "installed-host.sh: another account reads nothing in the run's folder or the PC user's home, and sees the support code on no command line"
  echo "installed-host.sh --check: the Host runs as VelmoraHost.service in a systemd of its own, registered at the server," \
    "its status window is open on $pc_display, and the user's Command Prompt opens there"
  exit 0
fi
cat <<EOF

Running (Ctrl+C ends it all):
  the installed Host  VelmoraHost.service in a systemd of its own (process $systemd_pid here); its journal:
                      nsenter -t $systemd_pid -m -p journalctl -u VelmoraHost.service -f
  the PC              X display $pc_display, $user signed in, with the Host's status window; log $run/status-window.log
  support code        $grouped: type it into "Here to help someone?" in run.sh's Viewer and press Join with code
EOF
watch_hint "$pc_display"
# Until Ctrl+C, or until the systemd ends.
wait "$unshare_pid" || true
echo "installed-host.sh: the systemd of its own ended; its log:" >&2
tail -n 25 "$run/systemd.log" >&2
exit 1
