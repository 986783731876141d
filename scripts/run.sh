#!/usr/bin/env bash
# Builds everything and runs the development server in the foreground (Ctrl+C stops it):
# HTTPS and the session relay on a loopback address (VELMORA_LISTEN, 127.0.0.1:8443 by
# default), with a fresh test CA under build/devserver/ca for this run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja > /dev/null
cmake --build "$root/build"
state="$root/build/devserver"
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
echo "Clients trust the server with SSL_CERT_FILE=$state/ca/ca.pem"
echo "Development accounts (Viewer token, Host secret): $accounts"
exec "$root/build/tools/devserver/velmora-devserver" --listen "${VELMORA_LISTEN:-127.0.0.1:8443}" \
  --certificate "$state/ca/server.pem" --key "$state/ca/server.key" --accounts "$accounts"
