# SPDX-License-Identifier: MIT
# The build-mode matrix of the shape scenarios: each scenario program built as a program of its
# own in each mode, with the mode's compile and link options on top of the build's own.
include_guard(GLOBAL)

# kestrune_shape_program(NAME MODE SOURCES src... [LIBRARIES target...] [COMPILE opt...]
#                        [LINK opt...] [NO_PIE])
# Adds the executable NAME_MODE from the sources, linked with Kestrune like a user's program
# (and with the LIBRARIES, such as kestrune_checks), and records "MODE|NAME|path" in the
# global property KESTRUNE_SHAPE_PROGRAMS. NO_PIE builds a position-dependent program (for
# -no-pie and -static links). A -static or -static-pie link needs nothing else.
function(kestrune_shape_program name mode)
  cmake_parse_arguments(arg "NO_PIE" "" "SOURCES;LIBRARIES;COMPILE;LINK" ${ARGN})
  set(target ${name}_${mode})
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE kestrune kestrune_scenario_support Threads::Threads
                                              ${arg_LIBRARIES})
  kestrune_warnings(${target})
  target_compile_options(${target} PRIVATE ${arg_COMPILE})
  target_link_options(${target} PRIVATE ${arg_LINK})
  if(arg_NO_PIE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_SHAPE_PROGRAMS
               "${mode}|${name}|$<TARGET_FILE:${target}>")
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_SHAPE_TARGETS ${target})
endfunction()
