#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
#   --sanitize   build with clang-19 and test with AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan/)
#   --no-deps    do not check the Debian packages
#   --build-only, --tests-only   only the build, or only the tests of the tree as it was built
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: test.sh [--sanitize] [--no-deps] [--build-only | --tests-only]

Installs the Debian packages the project needs (scripts/packages.txt), builds
and tests the web front-end (scripts/web.sh), builds everything in build/, runs
the front-end's browser tests and then every test with ctest. Under --sanitize
only the C++ tests run again.

  --sanitize     build with clang-19 and test with AddressSanitizer and UndefinedBehaviorSanitizer
                 (in build-asan/)
  --no-deps      do not check the Debian packages
  --build-only   the packages, the front-end and the build, no tests
  --tests-only   the tests alone, of the tree as it was built
  --help         this text
USAGE
}
dir=build
# Development builds: the tests plant the development server's trust override (and one test shows
# that the release configuration's reader ignores it).
flags=(-DVELMORA_DEVELOPMENT=ON)
mib=1536
deps=1
build=1
tests=1
prefix=
for arg in "$@"; do
  case "$arg" in
    --sanitize) . "$root/scripts/sanitizer_tree.sh"
                dir=build-asan; flags=("${sanitizer_tree_flags[@]}"); mib=$sanitizer_tree_job_mib; prefix="sanitizer " ;;
    --no-deps) deps=0 ;;
    --build-only) tests=0 ;;
    --tests-only) build=0 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "test.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$build" -eq 0 ] && [ "$tests" -eq 0 ]; then
  echo "test.sh: --build-only and --tests-only exclude each other" >&2
  exit 2
fi
. "$root/scripts/phases.sh"
. "$root/scripts/jobs.sh"
if [ "$build" -eq 1 ]; then
  [ "$deps" -eq 1 ] && phase packages bash "$root/scripts/install-deps.sh"
  # The front-end first: its build (desktop/web/dist) is what the desktop program embeds. Its
  # browser tests run once the C++ side they talk to (velmora-web-bridge) is built.
  [ "$dir" = build ] && phase front-end bash "$root/scripts/web.sh" --no-deps --no-browser
  cmake -S "$root" -B "$root/$dir" -G Ninja "${flags[@]}" > /dev/null
  rm -f "$root/$dir/velmora-build.log"
  phase "${prefix}build" cmake --build "$root/$dir" -j "$(build_jobs "$mib")"
  build_peaks "$root/$dir"
fi
[ "$tests" -eq 1 ] || exit 0
[ "$dir" = build ] && phase "front-end browser tests" bash "$root/scripts/web.sh" --no-deps --browser-only
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$root/$dir"
# A failed test's output scrolls far above the end of a long run, and a CI log is often read
# only from its end: the first five failed tests' first failure (or their last lines) again, briefly.
failed_again() {
  local log=Testing/Temporary/LastTest.log
  [ -s "$log" ] || return 0
  echo "what the failed tests printed (the whole of it is in $dir/$log):"
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); n = 0; state = ""; next }
    state == "" && $0 == "Output:" { state = "rule"; next }
    state == "rule" { state = "out"; next }
    state == "out" && $0 == "<end of output>" { state = "after"; next }
    state == "out" { lines[++n] = substr($0, 1, 600); next }
    state == "after" && $0 == "Test Failed." && ++failed > 5 { state = ""; next }
    state == "after" && $0 == "Test Failed." {
      first = 0
      for (i = 1; i <= n && !first; i++)
        if (lines[i] ~ /: Failure$|ERROR: AddressSanitizer|runtime error:|terminate called/) first = i
      from = first ? first : (n > 20 ? n - 19 : 1)
      to = from + 24 > n ? n : from + 24
      print "--- " name
      for (i = from; i <= to; i++) print "  " lines[i]
      state = ""
    }
  ' "$log"
}
status=0
phase "${prefix}tests" ctest --output-on-failure -j "$(nproc)" || status=$?
[ "$status" -eq 0 ] || failed_again
exit "$status"
