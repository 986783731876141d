#!/usr/bin/env bash
# Builds everything and starts what exists of the system on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja > /dev/null
cmake --build "$root/build"
echo
echo "Built: $root/build/host/Velmora-Service and $root/build/desktop/Velmora-Viewer."
echo "No session runs end to end yet; each program says what it cannot do yet:"
"$root/build/host/Velmora-Service" --service || true
"$root/build/desktop/Velmora-Viewer" || true
