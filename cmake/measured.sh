#!/bin/sh
# Compiler and linker launcher: runs the command under GNU time and appends a line to LOG with its
# peak resident memory (KiB), its time (s), KIND and the file it makes. scripts/phases.sh reads it.
#   measured.sh LOG KIND COMMAND...
usage() {
  cat <<'USAGE'
usage: measured.sh LOG KIND COMMAND...

Runs COMMAND under GNU time (/usr/bin/time) and appends to LOG a line with its peak
resident memory (KiB), its time (s), KIND and the file it makes (its -o argument).
The build uses it as its compiler and linker launcher; scripts/phases.sh reads LOG.

  --help   this text
USAGE
}
case "${1:-}" in
  --help|-h) usage; exit 0 ;;
  -*) echo "measured.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
if [ $# -lt 3 ]; then
  echo "measured.sh: a log, a kind and a command are needed" >&2
  usage >&2
  exit 2
fi
log=$1
kind=$2
shift 2
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
exec /usr/bin/time -q -a -o "$log" -f "%M %e $kind $out" "$@"
