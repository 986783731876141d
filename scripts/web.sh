#!/usr/bin/env bash
# The web front-end: installs its npm packages from the lock file, type-checks
# it, runs its unit tests, builds it into desktop/web/dist (the bundle the
# desktop program embeds) and runs its browser tests in Debian's Chromium
# against the program's own command plane (velmora-web-bridge, built in build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: web.sh [--no-deps] [--no-browser] [--build-only] [--browser-only]

Installs the front-end's npm packages (npm ci, desktop/web/package-lock.json),
type-checks it, runs its Vitest tests, builds desktop/web/dist and runs its
browser tests (tests/desktop/web/browser) in /usr/bin/chromium. The browser
tests talk to velmora-web-bridge, which is built in build/ first (VELMORA_WEB_BRIDGE
names another one). Screenshots of the views go to build/web-screenshots/
(VELMORA_SCREENSHOTS overrides it).

  --no-deps      do not check the Debian packages
  --no-browser   stop after the build
  --build-only   only install the packages and build desktop/web/dist (no checks or tests)
  --browser-only only the browser tests (packages installed and dist built before)
  --help         this text
USAGE
}
deps=1
browser=1
build_only=0
browser_only=0
for arg in "$@"; do
  case "$arg" in
    --no-deps) deps=0 ;;
    --no-browser) browser=0 ;;
    --build-only) build_only=1 ;;
    --browser-only) browser_only=1 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "web.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
[ "$deps" -eq 1 ] && bash "$root/scripts/install-deps.sh"
command -v npm > /dev/null || { echo "web.sh: Node.js 20 and npm are needed" >&2; exit 1; }
cd "$root/desktop/web"
if [ "$browser_only" -eq 0 ]; then
  npm ci --no-audit --no-fund
  if [ "$build_only" -eq 1 ]; then npx vite build; exit 0; fi
  npx tsc --noEmit -p tsconfig.json
  npx vitest run
  npx vite build
  [ "$browser" -eq 1 ] || exit 0
fi
if [ -z "${VELMORA_WEB_BRIDGE:-}" ]; then
  [ -f "$root/build/CMakeCache.txt" ] || cmake -S "$root" -B "$root/build" -G Ninja > /dev/null
  . "$root/scripts/jobs.sh"
  cmake --build "$root/build" --target velmora-web-bridge -j "$(build_jobs 2)"
fi
node --test --test-concurrency=1 "$root/tests/desktop/web/browser/"
