#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of trap pairs: builds the same program with 0, 1,000, 10,000 and 100,000 pairs
# (Release, -O1 for the programs) and times whole runs of each, once halting at once (the
# start-up alone) and once passing every arming first (the first arming enters the thread).
# Prints a Markdown table of medians; figures are for reading, never a failure.
#
#   scripts/run-startup-bench.sh [RUNS]        (default 200 runs of each)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-tools.sh
runs=${1:-200}
dir=${KESTRUNE_BENCH_BUILD_DIR:-build/bench-startup}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_BENCHMARKS=ON \
  -DKESTRUNE_BUILD_STARTUP_BENCHMARK=ON -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_DEMOS=OFF \
  -DKESTRUNE_WERROR=ON >/dev/null
cmake --build "$dir" --target time_starts startup_0 startup_1000 startup_10000 startup_100000
timer=$dir/bench/startup/time_starts
echo
echo "| pairs | start-up (median) | / no pairs | first pass of every arming (median) | per arming |"
echo "|---|---|---|---|---|"
base=""
for pairs in 0 1000 10000 100000; do
  program=$dir/bench/startup/startup_$pairs
  read -r _ start < <("$timer" "$runs" "$program")
  read -r _ armed < <("$timer" "$((runs / 4 + 1))" "$program" arm)
  [ -n "$base" ] || base=$start
  per=$(awk -v a="$armed" -v s="$start" -v n="$pairs" 'BEGIN { if (n > 0) printf "%.2f µs", (a - s) / n; else print "-" }')
  ratio=$(awk -v s="$start" -v b="$base" 'BEGIN { printf "%.2f x", s / b }')
  echo "| $pairs | $start µs | $ratio | $armed µs | $per |"
done
