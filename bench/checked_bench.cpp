// SPDX-License-Identifier: MIT
// Checked arithmetic on the fast path, where no check fails: the same loop of divisions and
// additions without checks, with Kestrune::checks, and with the same checks in the compiler's
// trap-only mode, whose failed check is a bare trap instruction. With Kestrune the failed
// check is a call instead of the trap; the checks before it are the compiler's own.
#include "checked_loop.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int kSteps = 4096;

struct Operands {
  std::vector<int32_t> dividends, divisors;
  Operands() : dividends(kSteps), divisors(kSteps) {
    // Small dividends, so the sums cannot overflow; divisors never 0.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int32_t> dividend(-100000, 100000), divisor(1, 1000);
    for (int i = 0; i < kSteps; ++i) {
      dividends[i] = dividend(random);
      divisors[i] = (i % 2 != 0 ? -1 : 1) * divisor(random);
    }
  }
};

const Operands &TheOperands() {
  static const Operands operands;
  return operands;
}

template <int32_t (*Loop)(const int32_t *, const int32_t *, int)>
void CheckedLoop(benchmark::State &state) {
  const Operands &operands = TheOperands();
  const int32_t *dividends = operands.dividends.data();
  const int32_t *divisors = operands.divisors.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dividends);
    benchmark::DoNotOptimize(divisors);
    benchmark::DoNotOptimize(Loop(dividends, divisors, kSteps));
  }
  state.SetItemsProcessed(state.iterations() * kSteps);
}

} // namespace

BENCHMARK_TEMPLATE(CheckedLoop, UncheckedLoop)->Name("CheckedLoop/Unchecked");
BENCHMARK_TEMPLATE(CheckedLoop, KestruneCheckedLoop)->Name("CheckedLoop/Kestrune");
BENCHMARK_TEMPLATE(CheckedLoop, TrapOnlyLoop)->Name("CheckedLoop/TrapOnly");
