#!/usr/bin/env bash
# usage: unshare --mount --propagation private bash own-journal.sh DIR COMMAND...
# Runs COMMAND where a systemd-journald of its own answers at /run/systemd/journal/socket, for a
# machine that has none (a container): in the private mount namespace unshare made, the
# journal's sockets and files live in DIR, so nothing of the machine's /run or /var/log changes
# but the two empty folders the mounts need. The journal leaves the kernel's log alone. The
# journald ends when COMMAND ends, however it ends, and with this script should it end first.
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: unshare --mount --propagation private bash own-journal.sh DIR COMMAND...

Runs COMMAND (as root, in the private mount namespace that unshare made) where a
systemd-journald of its own answers at /run/systemd/journal/socket, its sockets and
files in DIR, for a machine without a system journal (a container). run.sh and the
browser tests use it for the programs of run-once support.

  --help   this text
USAGE
}
case "${1:-}" in
  --help|-h) usage; exit 0 ;;
  -*) echo "own-journal.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
if [ $# -lt 2 ]; then
  echo "own-journal.sh: a folder and a command are needed" >&2
  usage >&2
  exit 2
fi
dir=$1
shift
mkdir -p "$dir/sockets" "$dir/files"
# The machine's own folders it may make get a system's modes, whatever the caller's umask.
(umask 022 && mkdir -p /run/systemd/journal /run/log/journal)
mount --bind "$dir/sockets" /run/systemd/journal
mount --bind "$dir/files" /run/log/journal
if [ -f /etc/systemd/journald.conf ]; then
  printf '[Journal]\nReadKMsg=no\n' > "$dir/journald.conf"
  mount --bind "$dir/journald.conf" /etc/systemd/journald.conf
fi
# COMMAND takes this process's place, so the journald is its child: the kernel's parent-death
# signal ends the journald when COMMAND's process does (also killed, or interrupted), and when
# this script does before it gets that far.
setpriv --pdeathsig TERM /lib/systemd/systemd-journald > "$dir/journald.log" 2>&1 &
for _ in $(seq 100); do
  [ -S /run/systemd/journal/socket ] && exec "$@"
  kill -0 "$!" 2> /dev/null || break
  sleep 0.1
done
echo "own-journal.sh: systemd-journald did not start; its log:" >&2
cat "$dir/journald.log" >&2
exit 1
