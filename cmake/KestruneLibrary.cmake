# SPDX-License-Identifier: MIT
# kestrune_library(NAME ALIAS SOURCES...)
# One of Kestrune's static libraries, Kestrune::ALIAS in the tree: its public headers lie beside
# the CMakeLists.txt that defines it (and in include/ once installed). Its C++ is built without
# exceptions or RTTI, and all of it with -fstack-clash-protection: no frame of Kestrune steps
# over a guard (the emergency stack's, or the end of a used-up stack) without touching it.
# Everything but the public names is hidden (host_runtime/src/public_visibility.h), for a
# shared object that carries a copy.
#
# The libraries are static whatever BUILD_SHARED_LIBS says: a program has its one Kestrune in
# itself, where its start-up, its signal handlers and its trap records are, and shared objects
# that carry a copy leave everything to the program's (docs/internals.md).
if(BUILD_SHARED_LIBS)
  message(WARNING "BUILD_SHARED_LIBS is ON, but Kestrune's libraries are static archives all "
                  "the same (libkestrune.a, libkestrune_host_runtime.a, libkestrune_checks.a), "
                  "built position-independent, so that shared objects can carry a copy.")
endif()
# Built for indirect-branch tracking and shadow stacks where the compiler can, so that a program
# built with -fcf-protection keeps both markings: its records' code begins with an end-branch
# and a resume pops the shadow stack back to the arming's (kestrune_trap_sequences.h); the
# runtime's own assembly is entered only by direct jumps and calls. A program built without
# them drops the markings at its link, as for any object of its own.
include(CheckCCompilerFlag)
check_c_compiler_flag(-fcf-protection=full KESTRUNE_HAS_CF_PROTECTION)
function(kestrune_library name alias)
  add_library(${name} STATIC ${ARGN})
  add_library(Kestrune::${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include>)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
                         -fstack-clash-protection -fvisibility=hidden
                         $<$<BOOL:${KESTRUNE_HAS_CF_PROTECTION}>:-fcf-protection=full>
                         "SHELL:-include ${PROJECT_SOURCE_DIR}/host_runtime/src/public_visibility.h")
  kestrune_warnings(${name})
endfunction()
