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
browser tests (tests/desktop/web/browser, up to four files at once) in
/usr/bin/chromium. npm ci is skipped when node_modules was installed from the
same lock file, and the build when desktop/web/dist is newer than everything it
is built from. The browser tests talk to velmora-web-bridge, which is built in
build/ first (VELMORA_WEB_BRIDGE names another one), and decode frames of velmora-h264-frames, built there too
(VELMORA_H264_FRAMES names another one). Screenshots of the views go to build/web-screenshots/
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
# The stamp says node_modules is what npm ci installed from this package.json and lock
# file: their hash, written once npm ci succeeded (npm ci empties node_modules first,
# so a failed run leaves no stamp). An npm install since then rewrote
# node_modules/.package-lock.json after the stamp.
stamp=node_modules/.velmora-lock.sha256
install_packages() {
  local want
  want=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
    ! [ node_modules/.package-lock.json -nt "$stamp" ]; then
    echo "web.sh: node_modules was installed from this package-lock.json; npm ci skipped"
    return
  fi
  npm ci --no-audit --no-fund
  echo "$want" > "$stamp"
}
# The bundle again only when something it is built from (anything in desktop/web but
# dist and node_modules, and the packages npm ci installed) is newer than it.
build_bundle() {
  if [ -f dist/index.html ] && ! [ "$stamp" -nt dist/index.html ] &&
    [ -z "$(find . -mindepth 1 \( -path ./dist -o -path ./node_modules \) -prune -o -newer dist/index.html -print -quit)" ]; then
    echo "web.sh: desktop/web/dist is newer than its sources; build skipped"
    return
  fi
  npx vite build
}
if [ "$browser_only" -eq 0 ]; then
  install_packages
  if [ "$build_only" -eq 1 ]; then build_bundle; exit 0; fi
  npx tsc --noEmit -p tsconfig.json
  npx vitest run
  build_bundle
  [ "$browser" -eq 1 ] || exit 0
fi
# The browser tests run the program's bridge and the development server; the renderer's tests
# decode frames of the engine's encoder (velmora-h264-frames), and the session flows also run the
# development Host; the installed Host's session bar runs the real Velmora-Viewer (the bundle built
# above embedded) started by the Host's status pipe server of the tests; the Viewer's update installs
# the tests' setup program, which the development server publishes signed.
targets=(velmora-devhost Velmora-Viewer velmora-test-status-host velmora-test-setup)
[ -n "${VELMORA_WEB_BRIDGE:-}" ] || targets+=(velmora-web-bridge)
[ -n "${VELMORA_DEVSERVER:-}" ] || targets+=(velmora-devserver)
[ -n "${VELMORA_H264_FRAMES:-}" ] || targets+=(velmora-h264-frames)
[ -f "$root/build/CMakeCache.txt" ] || cmake -S "$root" -B "$root/build" -G Ninja > /dev/null
. "$root/scripts/jobs.sh"
cmake --build "$root/build" --target "${targets[@]}" -j "$(build_jobs 1536)"
# Test files run side by side: each starts its own servers, displays, sound server and browser,
# on ports the system picks and in folders of its own. Seven at once (the files add up to about
# 450 s) bring the phase down to about its longest files (about 50 s each); a smaller machine runs
# fewer, half as many as it has processors.
files=$(( $(nproc) / 2 ))
[ "$files" -gt 7 ] && files=7
[ "$files" -lt 1 ] && files=1
# This reporter lists the failed tests again at the end of its output, where a long log is read.
node --test --test-reporter=spec --test-concurrency="$files" "$root/tests/desktop/web/browser/"
