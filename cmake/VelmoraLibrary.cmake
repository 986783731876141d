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
endfunction()
