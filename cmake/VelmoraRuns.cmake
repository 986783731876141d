# velmora_runs(<program> <targets>...): the programs that <program> starts as it runs, built before
# it is linked. add_dependencies would hold every compile of <program> back until those programs
# were linked (a cold build then ended with a test program's compiles alone); this leaves its
# sources compiling beside them.
function(velmora_runs program)
  foreach(target ${ARGN})
    set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${target}>")
  endforeach()
endfunction()
