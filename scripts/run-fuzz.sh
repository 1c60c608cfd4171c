#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz target for the text input path with Clang and runs it for a bounded time
# (FUZZ_SECONDS, 60 by default), starting from the seed corpus in fuzz/corpus. Fails when the
# fuzzer finds anything; the input that shows it is left in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-tools.sh clang-rt
seconds=${FUZZ_SECONDS:-60}
dir=${FUZZ_BUILD_DIR:-build/fuzz}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="-g -O1" -DCMAKE_CXX_FLAGS="-g -O1" \
  -DKESTRUNE_BUILD_FUZZERS=ON -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_DEMOS=OFF \
  -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_SANITIZE=OFF -DKESTRUNE_HARDENING=OFF \
  -DKESTRUNE_WERROR=ON >/dev/null
cmake --build "$dir" --target fuzz_text_input
# New inputs go to a scratch corpus; the seeds in the repository are only read.
work="$dir/corpus-work"
artifacts="$dir/findings"
rm -rf "$work"
mkdir -p "$work" "$artifacts"
echo "== fuzz_text_input for ${seconds}s"
"$dir/fuzz/fuzz_text_input" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$work" fuzz/corpus 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "fuzz_text_input found a failure; see $artifacts" >&2
  exit 1
}
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$dir/fuzz.log" || true
echo "fuzzing passed"
