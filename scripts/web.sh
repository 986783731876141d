#!/usr/bin/env bash
# The web front-end: installs its npm packages from the lock file, type-checks
# it, runs its unit tests, builds it into desktop/web/dist (the bundle the
# desktop program embeds) and runs its browser tests in Debian's Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: web.sh [--no-deps] [--no-browser] [--build-only]

Installs the front-end's npm packages (npm ci, desktop/web/package-lock.json),
type-checks it, runs its Vitest tests, builds desktop/web/dist and runs its
browser tests (tests/desktop/web/browser) in /usr/bin/chromium. Screenshots of
the views go to build/web-screenshots/ (VELMORA_SCREENSHOTS overrides it).

  --no-deps      do not check the Debian packages
  --no-browser   stop after the build
  --build-only   only install the packages and build desktop/web/dist (no checks or tests)
  --help         this text
USAGE
}
deps=1
browser=1
build_only=0
for arg in "$@"; do
  case "$arg" in
    --no-deps) deps=0 ;;
    --no-browser) browser=0 ;;
    --build-only) build_only=1 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "web.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
[ "$deps" -eq 1 ] && bash "$root/scripts/install-deps.sh"
command -v npm > /dev/null || { echo "web.sh: Node.js 20 and npm are needed" >&2; exit 1; }
cd "$root/desktop/web"
npm ci --no-audit --no-fund
if [ "$build_only" -eq 1 ]; then npx vite build; exit 0; fi
npx tsc --noEmit -p tsconfig.json
npx vitest run
npx vite build
[ "$browser" -eq 1 ] || exit 0
node --test --test-concurrency=1 "$root/tests/desktop/web/browser/"
