# Sourced by the build scripts. build_jobs MIB prints how many compile jobs to run at once: one
# per processor, but no more than the memory now free holds at MIB MiB a job. MIB is what a job
# takes on average with room for the few large ones running together (the largest compile is
# below 2.5 GiB), not the largest alone. CMAKE_BUILD_PARALLEL_LEVEL, when set, is taken as it is.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --help|-h) printf '%s\n' "usage: . scripts/jobs.sh   (sourced by the build scripts, not run)" "" "Defines build_jobs MIB, which prints how many compile jobs to run at once."; exit 0 ;;
  esac
  echo "jobs.sh: this file is sourced by the build scripts (. scripts/jobs.sh), not run" >&2
  exit 2
fi
build_jobs() {
  if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    echo "$CMAKE_BUILD_PARALLEL_LEVEL"
    return
  fi
  local cpus free_kib by_memory
  cpus=$(nproc)
  free_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  by_memory=$(( free_kib / ($1 * 1024) ))
  [ "$by_memory" -lt 1 ] && by_memory=1
  echo $(( cpus < by_memory ? cpus : by_memory ))
}
