#!/usr/bin/env bash
# usage: unshare --mount --pid --fork --mount-proc --propagation private \
#          bash trusted-pc.sh TRUST_FILE DIR --publisher FIXTURES bash installed_viewer_world.sh WORLD SCOPE...
# The PC of the automatic update's real run, in the mount and process namespace unshare made (so
# its process list holds only this run's programs, and nothing of the machine's /etc, /opt, /run
# or registry store changes). WORLD, which the test laid out, holds:
#   program-files/          seen as /opt/velmora (on a layer of /opt's own): the installed Viewer
#   etc-velmora/            seen as /etc/velmora: the registry store, and the trust file given
#   logind/{sessions,seats,users}/  seen below /run/systemd, where sd-login reads the sessions
#   home/                   the home of the session's user (uid 61001), who joins /etc/passwd
#   open-viewer/Velmora-Viewer  a program that waits: the open Viewer of an earlier build
# The open Viewer runs as the session's user in each SCOPE (the session's cgroup folders), started
# from the installed path; the installed build then takes its file's place, as an update does while
# a Viewer stays open (only the installed Viewer's own file counts as an open Viewer). Then the
# installed Viewer runs --automatic-update as root, its exit code going to WORLD/update.exit.
# Everything ends once WORLD/done exists.
set -euo pipefail
world=$1
shift
mkdir -p "$world/opt-layer"
mount -t tmpfs tmpfs "$world/opt-layer"
mkdir "$world/opt-layer/upper" "$world/opt-layer/work"
mount -t overlay overlay -o "lowerdir=/opt,upperdir=$world/opt-layer/upper,workdir=$world/opt-layer/work" /opt
mkdir -p /opt/velmora
mount --bind "$world/program-files" /opt/velmora
install -o root -g root -m 0644 /etc/velmora/development-trust.json "$world/etc-velmora/development-trust.json"
mount --bind "$world/etc-velmora" /etc/velmora
for d in sessions seats users; do
  mount --bind "$world/logind/$d" "/run/systemd/$d"
done
echo "worker-test:x:61001:61001:Velmora test user:$world/home:/bin/sh" >> /etc/passwd
echo "worker-test:x:61001:" >> /etc/group

installed="/opt/velmora/Velmora Viewer/Velmora-Viewer"
mv "$installed" "$installed.build"
install -o root -g root -m 0755 "$world/open-viewer/Velmora-Viewer" "$installed"
(
  for scope in "$@"; do echo "$BASHPID" > "$scope/cgroup.procs"; done
  exec setpriv --reuid=61001 --regid=61001 --clear-groups "$installed" 600
) &
open=$!
until [ "$(readlink "/proc/$open/exe" || true)" = "$installed" ]; do sleep 0.05; done
mv "$installed.build" "$installed"

code=0
"$installed" --automatic-update > "$world/update.log" 2>&1 || code=$?
echo "$code" > "$world/update.exit"
until [ -e "$world/done" ]; do sleep 0.1; done
