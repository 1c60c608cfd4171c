#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first pass of an arming: a fresh process per sample (bench/startup/first_pass_program.cpp)
# times the first arming it passes (cold: the first in the process), the first pass of a second
# arming (warm) and a later pass of that one. Builds it in Release (-O2) and prints the medians
# and the 10th and 90th percentiles over RUNS processes as a Markdown table; figures are for
# reading, never a failure.
#
#   scripts/run-first-pass-bench.sh [RUNS]        (default 500)
#
# Environment: KESTRUNE_BENCH_COMPILER gcc (default) or clang; KESTRUNE_BENCH_CPU the CPU to
# pin the runs to (default the last one; empty for none).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-tools.sh
runs=${1:-500}
compiler=${KESTRUNE_BENCH_COMPILER:-gcc}
case $compiler in
  gcc) cc=gcc cxx=g++ ;;
  clang) cc=clang cxx=clang++ ;;
  *) echo "KESTRUNE_BENCH_COMPILER must be gcc or clang" >&2; exit 2 ;;
esac
dir=${KESTRUNE_BENCH_BUILD_DIR:-build/bench-first-pass-$compiler}
cpu=${KESTRUNE_BENCH_CPU-$(($(nproc) - 1))}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKESTRUNE_BUILD_BENCHMARKS=ON -DKESTRUNE_BUILD_STARTUP_BENCHMARK=ON -DKESTRUNE_BUILD_TESTS=OFF \
  -DKESTRUNE_BUILD_DEMOS=OFF -DKESTRUNE_WERROR=ON >/dev/null
cmake --build "$dir" --target first_pass
program=$dir/bench/startup/first_pass
pin=()
if [ -n "$cpu" ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi
samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
for _ in $(seq "$runs"); do "${pin[@]}" "$program" >>"$samples"; done
# column N of the samples: median, 10th and 90th percentile, in µs
stats() {
  cut -d' ' -f"$1" "$samples" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2f µs | %.2f µs | %.2f µs", v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.1) + 1] / 1000, v[int(NR * 0.9)] / 1000 }'
}
echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs, Linux $(uname -r);" \
  "$compiler $("$cxx" -dumpversion), -O2; $runs processes"
echo
echo "| pass | median | 10th percentile | 90th percentile |"
echo "|---|---|---|---|"
echo "| first pass, first arming of the process (cold) | $(stats 1) |"
echo "| first pass of a second arming (warm) | $(stats 2) |"
echo "| a later pass of that arming | $(stats 3) |"
