#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release (-O2) and runs them: Google Benchmark's table while they
# run, then the ratio table in Markdown (bench/ratio_table.py). Timings are only reported:
# the script fails when the build or the program does, never because of a figure.
#
# The repetitions of all benchmarks run in random interleaved order, so that a change in the
# machine's load during the run moves every median alike and the ratios between them hold.
#
#   scripts/run-bench.sh [benchmark flags...]      e.g. --benchmark_filter=ArmAndPass
#
# Then the threaded benchmarks (faults resumed per second with 1 to 8 threads, a program of
# their own) run on several CPUs, with the same repetitions, and their table follows. The
# benchmark flags given go to the first program only.
#
# Environment: KESTRUNE_BENCH_COMPILER gcc (default) or clang; KESTRUNE_BENCH_REPETITIONS
# (default 9; the million-fault run always makes 3); KESTRUNE_BENCH_MIN_TIME seconds per
# repetition (default 0.2); KESTRUNE_BENCH_CPU the CPU to pin the run to (default the last
# one; empty for none); KESTRUNE_BENCH_THREAD_CPUS the CPU list for the threaded benchmarks
# (default the last 8, or all when there are fewer; empty for none); KESTRUNE_BENCH_THREADS
# 0 to leave the threaded benchmarks out; KESTRUNE_BENCH_BUILD_DIR (default
# build/bench-COMPILER).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-tools.sh

compiler=${KESTRUNE_BENCH_COMPILER:-gcc}
case $compiler in
  gcc) cc=gcc cxx=g++ ;;
  clang) cc=clang cxx=clang++ ;;
  *) echo "KESTRUNE_BENCH_COMPILER must be gcc or clang" >&2; exit 2 ;;
esac
dir=${KESTRUNE_BENCH_BUILD_DIR:-build/bench-$compiler}
repetitions=${KESTRUNE_BENCH_REPETITIONS:-9}
min_time=${KESTRUNE_BENCH_MIN_TIME:-0.2}
cpu=${KESTRUNE_BENCH_CPU-$(($(nproc) - 1))}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKESTRUNE_BUILD_BENCHMARKS=ON -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_DEMOS=OFF \
  -DKESTRUNE_WERROR=ON >/dev/null
threaded=${KESTRUNE_BENCH_THREADS:-1}
targets=(kestrune_bench)
[ "$threaded" != 0 ] && targets+=(kestrune_thread_bench)
cmake --build "$dir" --target "${targets[@]}"

pin=()
if [ -n "$cpu" ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi
results=$dir/kestrune_bench.json
"${pin[@]}" "$dir/bench/kestrune_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_min_time="$min_time" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@"

tables=("$results")
thread_status=0
if [ "$threaded" != 0 ]; then
  cpus=$(nproc)
  thread_cpus=${KESTRUNE_BENCH_THREAD_CPUS-$((cpus > 8 ? cpus - 8 : 0))-$((cpus - 1))}
  thread_pin=()
  if [ -n "$thread_cpus" ] && command -v taskset >/dev/null; then
    thread_pin=(taskset -c "$thread_cpus")
  fi
  thread_results=$dir/kestrune_thread_bench.json
  echo
  "${thread_pin[@]}" "$dir/bench/kestrune_thread_bench" --benchmark_repetitions="$repetitions" \
    --benchmark_min_time="$min_time" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$thread_results" --benchmark_out_format=json || thread_status=$?
  if [ "$thread_status" = 0 ]; then
    tables+=("$thread_results")
  else
    echo "kestrune_thread_bench failed (status $thread_status): no threaded table" >&2
  fi
fi

echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs, Linux $(uname -r);" \
  "$compiler $("$cxx" -dumpversion), -O2"
echo
if command -v python3 >/dev/null; then
  python3 bench/ratio_table.py "${tables[@]}"
else
  echo "python3 not found: the results are in ${tables[*]}"
fi
exit "$thread_status"
