#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage() {
  cat <<'USAGE'
usage: install-deps.sh

Installs the Debian packages of scripts/packages.txt that are not installed yet
(apt-get, through sudo unless run as root), and downloads those of
scripts/namespace-packages.txt, which tests install inside their own namespaces,
into /var/cache/velmora-tests; does nothing when all are there. test.sh, run.sh
and web.sh run it first.

  --help   this text
USAGE
}
for arg in "$@"; do
  case "$arg" in
    --help|-h) usage; exit 0 ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
mapfile -t wanted < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
debs=/var/cache/velmora-tests
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
mapfile -t for_namespaces < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/namespace-packages.txt")
undownloaded=()
for p in "${for_namespaces[@]}"; do
  [ -n "$systemd_version" ] || break
  compgen -G "$debs/${p}_${systemd_version//:/%3a}_*.deb" > /dev/null || undownloaded+=("$p=$systemd_version")
done
[ ${#missing[@]} -eq 0 ] && [ ${#undownloaded[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
[ ${#missing[@]} -eq 0 ] || $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ ${#undownloaded[@]} -gt 0 ]; then
  $sudo mkdir -p "$debs"
  # A version the archive no longer has leaves its tests skipped, naming the package.
  (cd "$debs" && $sudo apt-get download -q "${undownloaded[@]}") || echo "install-deps.sh: could not download ${undownloaded[*]}" >&2
fi
