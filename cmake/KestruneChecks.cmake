# SPDX-License-Identifier: MIT
# The compiler checks that Kestrune::checks turns into runtime errors, as the compile options
# for each compiler: the one list for the CMake target and the pkg-config file.
#
# - A failed check never returns, so no check needs to be recoverable
#   (-fno-sanitize-recover=all): the compiler keeps nothing alive for the way on.
# - Clang's "bounds" would add local-bounds, which ends in a trap instruction rather than a
#   handler call; its "array-bounds" is what GCC's "bounds" is.
# - Clang merges the identical tails of handler calls at different checks into one call, whose
#   address names no line; -enable-tail-merge=false keeps each check's call at its place.
# - -fno-sanitize-link-runtime: a command line that compiles and links at once (as with
#   `clang $(pkg-config --cflags --libs kestrune-checks-clang) prog.c`) must not link Clang's
#   own handlers, which would take the place of Kestrune's.
#
# The link takes options too (KESTRUNE_CHECK_LINK_OPTIONS_*):
# - GCC expands the bounds and overflow checks late, in the link's code generation under
#   -flto, with the -fsanitize options of the link command line, not the compile's: without
#   them there, a bounds check vanishes and an overflow check calls the recoverable handler.
#   GCC's driver then links its libubsan; -static-libubsan makes that the archive, none of
#   whose members the link takes, since Kestrune's handlers define every handler first. In a
#   static link the archive is taken anyway, and kestrune-checks-gcc.driver drops
#   -static-libubsan there (cmake/KestruneLinkage.cmake).
# - Clang keeps -fno-sanitize-link-runtime, for a link command line of its own. The -mllvm
#   pair stays out: on a command line that compiles and links at once it would come twice,
#   which LLVM refuses. (Under -flto Clang generates the code at the link, where the tail
#   merge then runs; the linker takes the option as -Wl,-plugin-opt=-enable-tail-merge=false,
#   which a link without LTO refuses, so the program's link adds it itself.)
# - --undefined of KestruneCheckHandlers takes Kestrune's handlers into every checked program
#   whether or not its code names one yet (under -flto the calls appear only after the
#   archives are searched), before any sanitizer runtime: a program whose compiler links its
#   own runtime too (Clang's, with the options of GCC) fails to link with "multiple
#   definition of __ubsan_handle_...", never silently uses that runtime's handlers.

set(kestrune_checks
    integer-divide-by-zero signed-integer-overflow shift vla-bound bool enum builtin
    null alignment pointer-overflow nonnull-attribute returns-nonnull-attribute
    float-cast-overflow unreachable return)
list(JOIN kestrune_checks "," kestrune_checks_joined)
set(KESTRUNE_CHECK_OPTIONS_GNU
    -fsanitize=${kestrune_checks_joined},bounds -fno-sanitize-recover=all)
set(KESTRUNE_CHECK_OPTIONS_CLANG
    -fsanitize=${kestrune_checks_joined},array-bounds -fno-sanitize-recover=all
    -mllvm -enable-tail-merge=false -fno-sanitize-link-runtime)
set(kestrune_take_handlers -Wl,--undefined=KestruneCheckHandlers)
set(KESTRUNE_CHECK_LINK_OPTIONS_GNU ${kestrune_take_handlers} ${KESTRUNE_CHECK_OPTIONS_GNU}
    -static-libubsan)
set(KESTRUNE_CHECK_LINK_OPTIONS_CLANG ${kestrune_take_handlers}
    -fsanitize=${kestrune_checks_joined},array-bounds -fno-sanitize-recover=all
    -fno-sanitize-link-runtime)

# The compiler of this build, whose options kestrune-checks.pc carries.
if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
  set(KESTRUNE_CHECKS_BUILD_COMPILER clang)
else()
  set(KESTRUNE_CHECKS_BUILD_COMPILER gcc)
endif()
# The options of the build's compiler for a command line that compiles and links at once, as
# one string.
if(KESTRUNE_CHECKS_BUILD_COMPILER STREQUAL "clang")
  list(JOIN KESTRUNE_CHECK_OPTIONS_CLANG " " KESTRUNE_CHECK_OPTIONS_STRING)
else()
  list(JOIN KESTRUNE_CHECK_OPTIONS_GNU " " KESTRUNE_CHECK_OPTIONS_STRING)
  string(APPEND KESTRUNE_CHECK_OPTIONS_STRING " -static-libubsan")
endif()
string(APPEND KESTRUNE_CHECK_OPTIONS_STRING " ${kestrune_take_handlers}")
