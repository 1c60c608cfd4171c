#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Kestrune and its test suite with Clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (KESTRUNE_SANITIZE=ON) and runs the suite.
#
# The runtime takes SIGSEGV, SIGBUS and SIGFPE itself, and gives each thread its own
# alternate signal stack, so AddressSanitizer must leave them alone; every program of the
# sanitized build carries that in its __asan_default_options (see
# cmake/KestruneHardening.cmake), and ASAN_OPTIONS below says the same for anything run from
# the outside.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-build.sh
dir=${SANITIZE_BUILD_DIR:-build/sanitize}
sanitizer_build "$dir" "-g -O1" -DKESTRUNE_SANITIZE=ON
export ASAN_OPTIONS=handle_segv=0:handle_sigfpe=0:handle_sigbus=0:detect_stack_use_after_return=0:detect_odr_violation=0:use_sigaltstack=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" -j "$jobs" --output-on-failure
