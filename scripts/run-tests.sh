#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Kestrune and runs the whole test suite: under GCC and Clang, each at -O0, -O2 and
# -O3, since the trap sequences are inline assembly and the optimiser is their main enemy
# (the -O2 configuration also builds the shape programs in every build mode of the matrix),
# and under Clang 19 at -O2 with the matrix, whose stretches leave by a cleanup as GCC's do;
# then the fuzz target for a bounded time, the suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-tools.sh valgrind clang-rt
jobs=$(nproc)
failed=()
for compiler in gcc clang clang-19; do
  case $compiler in
    gcc) cc=gcc cxx=g++ levels="O0 O2 O3" ;;
    clang) cc=clang cxx=clang++ levels="O0 O2 O3" ;;
    clang-19) cc=clang-19 cxx=clang++-19 levels="O2" ;;
  esac
  for level in $levels; do
    dir=build/test-$compiler-$level
    # The shapes in every build mode: once per compiler, in the -O2 configuration.
    matrix=OFF
    [ "$level" = O2 ] && matrix=ON
    echo "== $compiler -$level"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=$cc \
      -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_C_FLAGS="-g -$level" -DCMAKE_CXX_FLAGS="-g -$level" \
      -DKESTRUNE_SHAPE_MATRIX=$matrix -DKESTRUNE_WERROR=ON >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure || failed+=("$compiler -$level")
  done
done
# The fuzz target for the text input path, for a bounded time.
echo "== fuzz"
scripts/run-fuzz.sh || failed+=("fuzz")
echo "== sanitizers"
scripts/run-sanitized-tests.sh || failed+=("sanitizers")
echo "== thread sanitizer"
scripts/run-thread-sanitizer.sh || failed+=("thread sanitizer")
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "all configurations passed"
