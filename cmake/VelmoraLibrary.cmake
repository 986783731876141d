# One library per area, made of every source below its folder except program entry points and the
# leak checker's suppressions (which the programs that need them link themselves). Static,
# but shared in the sanitizer tree: there every test program would carry its own copy of them, its
# link then holding several GiB and the tree a dozen.
if(VELMORA_SANITIZE)
  set(VELMORA_LIBRARY_KIND SHARED)
else()
  set(VELMORA_LIBRARY_KIND STATIC)
endif()

# velmora_library(<name> <dir> [EXCLUDE <subfolders>...] [DEPS <targets>...])
# EXCLUDE leaves out subfolders that are libraries of their own.
function(velmora_library name dir)
  cmake_parse_arguments(arg "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/(main|sanitizer_suppressions)\\.cpp$")
  foreach(sub ${arg_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${dir}/${sub}/")
  endforeach()
  if(sources)
    add_library(${name} ${VELMORA_LIBRARY_KIND} ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${arg_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()
  if(VELMORA_FUZZ)
    velmora_static_twin(${name} ${arg_DEPS})
  endif()
endfunction()

# <name>_static: an archive of the shared library's own objects (nothing compiled again), for the
# fuzz targets. libFuzzer reads and clears every coverage counter of the process after each input:
# linked with the shared libraries a target carries the counters of all their code, some 840,000,
# and runs a third as many inputs (the quickest a hundredth); from archives it takes only the
# objects it uses.
function(velmora_static_twin name)
  set(deps)
  foreach(dep ${ARGN})
    if(dep MATCHES "^velmora_")
      list(APPEND deps ${dep}_static)
    else()
      list(APPEND deps ${dep})
    endif()
  endforeach()
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    add_library(${name}_static INTERFACE)
    target_include_directories(${name}_static INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name}_static INTERFACE ${deps})
  else()
    add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}>)
    target_include_directories(${name}_static PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name}_static PUBLIC ${deps})
  endif()
endfunction()
