# SPDX-License-Identifier: MIT
# Helpers for the test suite: scenario programs run as child processes, and the GoogleTest
# programs that run them.
find_package(GTest REQUIRED)
include(GoogleTest)

# A program made of named scenarios, linked with the library like a user's program.
function(kestrune_scenario_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kestrune kestrune_scenario_support)
  kestrune_warnings(${name})
endfunction()

# kestrune_test(NAME SOURCES ... [PROGRAMS target...])
# Each program named is built first and its path given to the test as a macro named
# after it in upper case with _PATH appended (trapdiv -> TRAPDIV_PATH).
function(kestrune_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;PROGRAMS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE kestrune_test_support GTest::gtest GTest::gtest_main)
  kestrune_warnings(${name})
  foreach(program IN LISTS arg_PROGRAMS)
    string(TOUPPER "${program}" macro)
    target_compile_definitions(${name} PRIVATE ${macro}_PATH="$<TARGET_FILE:${program}>")
    add_dependencies(${name} ${program})
  endforeach()
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
