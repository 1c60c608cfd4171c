// SPDX-License-Identifier: MIT
// A trap pair inside a loop's body, against the same loop without it: what the pair costs the
// code around the stretch (a loop the compiler would otherwise vectorise or unroll, and one
// whose body is a call), where nothing faults.
#include "kestrune.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kSteps = 1024;

struct Operands {
  std::vector<int32_t> values, divisors, results;
  Operands() : values(kSteps), divisors(kSteps), results(kSteps) {
    for (int i = 0; i < kSteps; ++i) {
      values[i] = (i * 7919) % 100003 - 50000;
      divisors[i] = i % 13 + 1;
    }
  }
};

Operands &TheOperands() {
  static Operands operands;
  return operands;
}

// Arithmetic on each element, stored.
__attribute__((noinline)) void ScalePlain(const int32_t *values, int32_t *results, int count) {
  for (int i = 0; i < count; ++i)
    results[i] = values[i] * 3 + (values[i] >> 2);
}

__attribute__((noinline)) void ScaleGuarded(const int32_t *values, int32_t *results, int count) {
  for (int i = 0; i < count; ++i) {
    ArmTrap();
    results[i] = values[i] * 3 + (values[i] >> 2);
    RecoveryPoint();
  }
  TrapAddress = nullptr;
}

// A division that faults on a zero divisor (Divide32 is a real idiv), stored.
__attribute__((noinline)) void DividePlain(const int32_t *values, const int32_t *divisors,
                                           int32_t *results, int count) {
  for (int i = 0; i < count; ++i)
    results[i] = Divide32(values[i], divisors[i]);
}

__attribute__((noinline)) void DivideGuarded(const int32_t *values, const int32_t *divisors,
                                             int32_t *results, int count) {
  for (int i = 0; i < count; ++i) {
    ArmTrap();
    results[i] = Divide32(values[i], divisors[i]);
    RecoveryPoint();
  }
  TrapAddress = nullptr;
}

template <void (*Loop)(const int32_t *, int32_t *, int)> void Scale(benchmark::State &state) {
  Operands &operands = TheOperands();
  for (auto _ : state) {
    Loop(operands.values.data(), operands.results.data(), kSteps);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSteps);
}

template <void (*Loop)(const int32_t *, const int32_t *, int32_t *, int)>
void Divide(benchmark::State &state) {
  Operands &operands = TheOperands();
  for (auto _ : state) {
    Loop(operands.values.data(), operands.divisors.data(), operands.results.data(), kSteps);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSteps);
}

} // namespace

BENCHMARK_TEMPLATE(Scale, ScalePlain)->Name("PairInLoop/Scale/Plain");
BENCHMARK_TEMPLATE(Scale, ScaleGuarded)->Name("PairInLoop/Scale/WithPair");
BENCHMARK_TEMPLATE(Divide, DividePlain)->Name("PairInLoop/Divide/Plain");
BENCHMARK_TEMPLATE(Divide, DivideGuarded)->Name("PairInLoop/Divide/WithPair");
