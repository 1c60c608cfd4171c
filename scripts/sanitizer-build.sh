# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts that run the suite under a sanitizer, from the source tree's top:
# what their builds share. Sets `jobs` to the number of processors.
#
#   sanitizer_build DIR FLAGS [CMAKE OPTION...]
#
# Configures a build with Clang in DIR (without the benchmarks), FLAGS being the compile flags
# of both languages, and builds it; the Clang sanitizers' runtimes are installed first where
# they are missing.
jobs=$(nproc)

sanitizer_build() {
  local dir=$1 flags=$2
  shift 2
  scripts/ensure-tools.sh clang-rt
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
