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
#   `clang $(pkg-config --cflags --libs kestrune-checks) prog.c`) must not link Clang's own
#   handlers, which would take the place of Kestrune's. GCC has no such option; its driver then
#   links libubsan as well, whose handlers Kestrune's, in the program itself, take precedence
#   over.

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

# The options above for the C compiler of this build, as one command-line string.
if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
  list(JOIN KESTRUNE_CHECK_OPTIONS_CLANG " " KESTRUNE_CHECK_OPTIONS_STRING)
else()
  list(JOIN KESTRUNE_CHECK_OPTIONS_GNU " " KESTRUNE_CHECK_OPTIONS_STRING)
endif()
