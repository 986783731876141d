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
mapfile -t for_namespaces < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/namespace-packages.txt")
# The namespace packages must match the systemd installed once the missing packages are in: that
# install may itself upgrade systemd, so its version is read after it.
undownloaded_at() {
  local version=$1 p
  undownloaded=()
  for p in "${for_namespaces[@]}"; do
    compgen -G "$debs/${p}_${version//:/%3a}_*.deb" > /dev/null || undownloaded+=("$p=$version")
  done
}
undownloaded=()
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
[ -z "$systemd_version" ] || undownloaded_at "$systemd_version"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ] || [ ${#undownloaded[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  [ ${#missing[@]} -eq 0 ] || $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
  [ -z "$systemd_version" ] || undownloaded_at "$systemd_version"
  if [ ${#undownloaded[@]} -gt 0 ]; then
    $sudo mkdir -p "$debs"
    # A version the archive no longer has leaves its tests skipped, naming the package.
    (cd "$debs" && $sudo apt-get download -q "${undownloaded[@]}") || echo "install-deps.sh: could not download ${undownloaded[*]}" >&2
  fi
fi
# Packages of another systemd than the installed one cannot be installed beside it: they go.
if [ -n "$systemd_version" ] && [ -d "$debs" ]; then
  for p in "${for_namespaces[@]}"; do
    for deb in "$debs/${p}"_*.deb; do
      [ -e "$deb" ] || continue
      case "$(basename "$deb")" in
        "${p}_${systemd_version//:/%3a}_"*) ;;
        *) $sudo rm -f "$deb" ;;
      esac
    done
  done
fi
