#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the threaded scenarios (tests/threads) with Clang under
# ThreadSanitizer and runs them: every data race in the library's per-thread trap state, its
# serialised terminations and its report lines shows up as a race report on the child's
# standard error, and the child then ends with TSan's exit code (66), which fails the test.
#
# What the runtime does under ThreadSanitizer, which it finds by the sanitizer's entry points
# (whether Kestrune itself is instrumented or not): the fault handlers return through the kernel
# (TSan records the handler's call, which only its return ends, and a handler TSan wraps runs
# with every signal blocked, which a jump out would keep), and a resume takes the calls of the
# frames it leaves off TSan's shadow stack, which would otherwise grow at every resume until it
# overflowed. TSan defers an asynchronous signal such as SIGINT to the next intercepted call or
# blocking wait of the thread. Its shadow stack is smaller than a recursion to the end of an
# 8 MiB stack, so the scenarios' children get 1 MiB stacks under it (tests/threads/thread_test.cpp).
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
