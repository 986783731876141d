#!/usr/bin/env bash
# usage: unshare --mount --propagation private bash trusted-pc.sh TRUST_FILE DIR COMMAND...
# Runs COMMAND as a PC of this run's development server, as root: in the private mount namespace
# unshare made, /etc is seen through an overlay (its layer on a tmpfs in DIR) that adds
# velmora/development-trust.json, so a development build trusts the run's server as the program
# does, and nothing of the machine's /etc changes. On a machine without systemd-journald, the
# system journal is one of DIR's own (scripts/own-journal.sh).
set -euo pipefail
trust=$1
dir=$2
shift 2
root=$(cd "$(dirname "$0")/../../../.." && pwd)
mkdir -p "$dir/etc-layer"
mount -t tmpfs tmpfs "$dir/etc-layer"
mkdir "$dir/etc-layer/upper" "$dir/etc-layer/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-layer/upper,workdir=$dir/etc-layer/work" /etc
install -D -o root -g root -m 0644 "$trust" /etc/velmora/development-trust.json
[ -S /run/systemd/journal/socket ] && exec "$@"
exec bash "$root/scripts/own-journal.sh" "$dir/journal" "$@"
