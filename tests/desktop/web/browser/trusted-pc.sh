#!/usr/bin/env bash
# usage: unshare --mount --propagation private bash trusted-pc.sh TRUST_FILE DIR [--publisher FIXTURES] COMMAND...
# Runs COMMAND as a PC of this run's development server, as root: in the private mount namespace
# unshare made, /etc is seen through an overlay (its layer on a tmpfs in DIR) that adds
# velmora/development-trust.json, so a development build trusts the run's server as the program
# does, and nothing of the machine's /etc changes. With --publisher, the test root of the
# publisher fixtures in FIXTURES (tests/engine/signature/make_fixtures.sh) joins the system's root
# certificates there, and their CRLs lie in /var/lib/velmora/crl (a tmpfs of its own), so the
# system's publisher check takes programs their maker signed. On a machine without
# systemd-journald, the system journal is one of DIR's own (scripts/own-journal.sh).
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: unshare --mount --propagation private bash trusted-pc.sh TRUST_FILE DIR [--publisher FIXTURES] COMMAND...

Runs COMMAND (as root, in the private mount namespace that unshare made) as a PC of
a development server: /etc is seen through an overlay, its layer on a tmpfs in DIR,
that adds TRUST_FILE as velmora/development-trust.json, and nothing of the
machine's /etc changes. The browser tests use it for the PC's programs.

  --publisher FIXTURES  also trust the root of the publisher fixtures in FIXTURES
                        (tests/engine/signature/make_fixtures.sh), with their CRLs
                        in /var/lib/velmora/crl
  --help                this text
USAGE
}
case "${1:-}" in
  --help|-h) usage; exit 0 ;;
  -*) echo "trusted-pc.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
if [ $# -lt 3 ]; then
  echo "trusted-pc.sh: a trust file, a folder and a command are needed" >&2
  usage >&2
  exit 2
fi
trust=$1
dir=$2
shift 2
publisher=
if [ "$1" = "--publisher" ]; then
  if [ $# -lt 3 ]; then
    echo "trusted-pc.sh: --publisher needs a folder and a command after it" >&2
    exit 2
  fi
  publisher=$2
  shift 2
fi
root=$(cd "$(dirname "$0")/../../../.." && pwd)
mkdir -p "$dir/etc-layer"
mount -t tmpfs tmpfs "$dir/etc-layer"
mkdir "$dir/etc-layer/upper" "$dir/etc-layer/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-layer/upper,workdir=$dir/etc-layer/work" /etc
install -D -o root -g root -m 0644 "$trust" /etc/velmora/development-trust.json
if [ -n "$publisher" ]; then
  cat "$publisher/root.pem" >> /etc/ssl/certs/ca-certificates.crt
  mkdir -p "$dir/var-lib-layer"
  mount -t tmpfs tmpfs "$dir/var-lib-layer"
  mkdir "$dir/var-lib-layer/upper" "$dir/var-lib-layer/work"
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$dir/var-lib-layer/upper,workdir=$dir/var-lib-layer/work" /var/lib
  install -D -m 0644 "$publisher/root.crl" /var/lib/velmora/crl/root.crl
  install -D -m 0644 "$publisher/inter.crl" /var/lib/velmora/crl/inter.crl
fi
[ -S /run/systemd/journal/socket ] && exec "$@"
exec bash "$root/scripts/own-journal.sh" "$dir/journal" "$@"
