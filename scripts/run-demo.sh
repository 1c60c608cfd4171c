#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libraries and the two demonstration programs (no tests, no benchmarks) and runs
# trapdiv. Needs CMake 3.25 or newer and a C++20 compiler; Ninja is used when it is there.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v c++ >/dev/null || command -v g++ >/dev/null || command -v clang++ >/dev/null ||
  missing+=(g++)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "run-demo.sh needs ${missing[*]}; on Debian or Ubuntu: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BUILD_TESTS=OFF \
  -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_DEMOS=ON >/dev/null
# The three libraries as well as the demonstrations, so that `cmake --install build` can
# follow at once.
cmake --build build --target kestrune kestrune_host_runtime kestrune_checks trapdiv trapproc \
  >/dev/null
exec build/demos/trapdiv/trapdiv
