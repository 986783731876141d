#!/bin/sh
# Compiler and linker launcher: runs the command under GNU time and appends a line to LOG with its
# peak resident memory (KiB), its time (s), KIND and the file it makes. scripts/phases.sh reads it.
#   measured.sh LOG KIND COMMAND...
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
