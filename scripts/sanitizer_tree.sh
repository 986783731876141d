# Sourced by test.sh and fuzz.sh: how the sanitizer tree, build-asan/, is configured, which also
# holds the fuzz targets. clang compiles the instrumented tree in four fifths of g++'s time and
# half its memory, and its programs start faster (the runtime is linked into each program).
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --help|-h) printf '%s\n' "usage: . scripts/sanitizer_tree.sh   (sourced by test.sh and fuzz.sh, not run)" "" "Defines sanitizer_tree_flags and sanitizer_tree_job_mib, how the sanitizer tree build-asan/ is configured."; exit 0 ;;
  esac
  echo "sanitizer_tree.sh: this file is sourced by test.sh and fuzz.sh (. scripts/sanitizer_tree.sh), not run" >&2
  exit 2
fi
sanitizer_tree_flags=(-DVELMORA_DEVELOPMENT=ON -DVELMORA_SANITIZE=ON -DVELMORA_FUZZ=ON -DVELMORA_BENCH=OFF
                      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)
# What one of its compiles takes on average, with room for the large ones (scripts/jobs.sh).
sanitizer_tree_job_mib=1024
