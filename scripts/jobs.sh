# Sourced by the build scripts. build_jobs GIB prints how many compile jobs to run at
# once: one per processor, but no more than the memory holds at GIB GiB a job (a few of
# the test sources need 3-4 GiB each under the sanitizers). CMAKE_BUILD_PARALLEL_LEVEL,
# when set, is taken as it is.
build_jobs() {
  if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    echo "$CMAKE_BUILD_PARALLEL_LEVEL"
    return
  fi
  local cpus mem_kib by_memory
  cpus=$(nproc)
  mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
  by_memory=$(( mem_kib / ($1 * 1024 * 1024) ))
  [ "$by_memory" -lt 1 ] && by_memory=1
  echo $(( cpus < by_memory ? cpus : by_memory ))
}
