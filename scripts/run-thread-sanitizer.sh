#!/usr/bin/env bash
# Builds the library and the threaded scenarios (tests/threads) with Clang under
# ThreadSanitizer and runs them: every data race in the library's per-thread trap state, its
# serialised terminations and its report lines shows up as a race report on the child's
# standard error, and the child then ends with TSan's exit code (66), which fails the test.
#
# What the runtime needs of itself under ThreadSanitizer: TSan installs its own wrapper for
# every signal handler, with every signal blocked while the wrapper runs (it fills sa_mask
# whatever the program asked), and calls the program's handler at once for a fault (SIGFPE,
# SIGSEGV, SIGBUS, SIGILL), but defers an asynchronous signal such as SIGINT to the next
# intercepted call or blocking wait of the thread. A fault handler left by a direct jump keeps
# the wrapper's full mask, and the next fault of the thread then ends the process; so under
# ThreadSanitizer the fault handlers must return through the kernel, as under
# AddressSanitizer.
#
#   scripts/run-thread-sanitizer.sh [ctest arguments...]
#
# Environment: THREAD_SANITIZE_BUILD_DIR (default build/tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-build.sh
dir=${THREAD_SANITIZE_BUILD_DIR:-build/tsan}
# The hardening flags stay out: _FORTIFY_SOURCE would take calls past TSan's interceptors.
# -fsanitize= in the flags also leaves out the checked-arithmetic scenarios, whose handlers
# TSan's runtime brings its own of.
sanitizer_build "$dir" "-g -O1 -fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" -DKESTRUNE_HARDENING=OFF \
  -DKESTRUNE_BUILD_DEMOS=OFF -DKESTRUNE_TEST_AREAS=threads
export TSAN_OPTIONS=${TSAN_OPTIONS:-exitcode=66:second_deadlock_stack=1}
ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@"
