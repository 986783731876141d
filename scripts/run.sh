#!/usr/bin/env bash
# Builds the development server and the two programs and runs the server in the
# foreground (Ctrl+C stops it): HTTPS and the session relay on a loopback address
# (VELMORA_LISTEN, 127.0.0.1:8443 by default), with a fresh test CA under
# build/devserver/ca for this run. A second run while the first still runs stops
# before it installs, builds or rewrites anything, so the first keeps its CA.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: run.sh

Installs the Debian packages the project needs (scripts/packages.txt), builds the
web front-end, the development server and Host, Velmora-Service and Velmora-Viewer (not the
tests or benchmarks)
in build/, makes a test CA for this run in build/devserver/ca and development
accounts in build/devserver/accounts.json, and runs the development server in the
foreground until Ctrl+C. VELMORA_LISTEN=ADDRESS:PORT changes its loopback address
(127.0.0.1:8443 by default). build/tools/devserver/velmora-devserver --help says
what it serves.

It stops at once (exit 1) when something already listens on that address, or when
another run.sh of this checkout still runs: that run's server and CA stay as they are.
USAGE
}
for arg in "$@"; do
  case "$arg" in
    --help|-h) usage; exit 0 ;;
    *) echo "run.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
listen=${VELMORA_LISTEN:-127.0.0.1:8443}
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
# ends. The lock is held by descriptor 9, which the server inherits below.
mkdir -p "$state"
exec 9> "$state/run.lock"
if ! flock -n 9; then
  echo "run.sh: another run.sh of this checkout is running ($(cat "$state/listen" 2> /dev/null || echo "address unknown"));" \
    "its server uses the CA in $state/ca; stop it with Ctrl+C first" >&2
  exit 1
fi
echo "$listen" > "$state/listen"
bash "$root/scripts/install-deps.sh"
# The Viewer embeds the built front-end.
bash "$root/scripts/web.sh" --no-deps --build-only
cmake -S "$root" -B "$root/build" -G Ninja > /dev/null
. "$root/scripts/jobs.sh"
cmake --build "$root/build" -j "$(build_jobs 2)" --target velmora-devserver velmora-devhost Velmora-Service Velmora-Viewer
rm -rf "$state/ca"
bash "$root/tools/devserver/make-test-ca.sh" "$state/ca"
accounts="$state/accounts.json"
if [ ! -f "$accounts" ]; then
  # Development credentials of one Viewer and one Host, made once and kept private.
  (umask 077; printf '{"viewers":[{"user":"technician","token":"%s"}],"hosts":[{"tenantId":"local","hostId":"local-host","secret":"%s"}]}\n' \
    "$(openssl rand -hex 24)" "$(openssl rand -hex 24)" > "$accounts")
fi
echo
echo "Built: $root/build/host/Velmora-Service and $root/build/desktop/Velmora-Viewer."
echo "Open the Viewer's window on an X display: DISPLAY=:0 $root/build/desktop/Velmora-Viewer"
echo "Clients trust the server with SSL_CERT_FILE=$state/ca/ca.pem"
echo "Development accounts (Viewer token, Host secret): $accounts"
echo "Try: curl --cacert $state/ca/ca.pem 'https://$listen/v1/remote/relay-origin?accepts=alias'"
echo "A development Host on an X display, in another terminal: SSL_CERT_FILE=$state/ca/ca.pem" \
  "$root/build/tools/devhost/velmora-devhost --server https://$listen --issuer-key \"\$(cat $state/issuer-key)\"" \
  "--accounts $accounts --display :0"
exec "$root/build/tools/devserver/velmora-devserver" --listen "$listen" \
  --certificate "$state/ca/server.pem" --key "$state/ca/server.key" --accounts "$accounts" \
  --issuer-key-file "$state/issuer-key"
