// SPDX-License-Identifier: MIT
// Protected calls: an empty procedure called through TrapCall against what else protects a
// call (arming and passing a trap around an indirect call, sigsetjmp(env, 1) around it, a C++
// try block around it), and a fault caught by a quiet protected call at nesting depths 1 and
// 10, against the kernel's round trip (in fault_bench.cpp).
#include "bench_support.h"

#include "kestrune.hpp"

#include <benchmark/benchmark.h>
#include <csetjmp>
#include <stdexcept>

namespace {

volatile int procedure_sink = 0;

void Empty(void *) {
  procedure_sink = procedure_sink + 1;
}

// Through a volatile pointer, so every variant makes the same indirect call.
void (*volatile empty_procedure)(void *) = Empty;

void ProtectedCallKestrune(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(TrapCall(empty_procedure, nullptr));
}
BENCHMARK(ProtectedCallKestrune)->Name("ProtectedCall/TrapCall");

void ProtectedCallArmAndPass(benchmark::State &state) {
  for (auto _ : state) {
    ArmTrap();
    empty_procedure(nullptr);
    RecoveryPoint();
    TrapAddress = nullptr;
  }
}
BENCHMARK(ProtectedCallArmAndPass)->Name("ProtectedCall/ArmAndPassAroundCall");

sigjmp_buf protected_context;

void ProtectedCallSigsetjmp(benchmark::State &state) {
  for (auto _ : state) {
    if (sigsetjmp(protected_context, 1) == 0) empty_procedure(nullptr);
  }
}
BENCHMARK(ProtectedCallSigsetjmp)->Name("ProtectedCall/sigsetjmp1AroundCall");

void ProtectedCallTry(benchmark::State &state) {
  for (auto _ : state) {
    try {
      empty_procedure(nullptr);
    } catch (const std::exception &) {
      procedure_sink = 0;
    }
  }
}
BENCHMARK(ProtectedCallTry)->Name("ProtectedCall/TryAroundCall");

// A fault caught by a quiet protected call, inside `depth - 1` protected calls that do not
// fault: the time to the caller must not grow with the nesting.
void DivideOnce(void *) {
  kestrune_bench::DivideAtDepth(1);
}

struct Nesting {
  benchmark::State *state;
  int levels_left;
};

void Nest(void *argument) {
  auto *nesting = static_cast<Nesting *>(argument);
  if (nesting->levels_left > 1) {
    --nesting->levels_left;
    TrapCall(Nest, nesting);
    return;
  }
  for (auto _ : *nesting->state)
    benchmark::DoNotOptimize(QuietTrapCall(DivideOnce, nullptr));
}

void FaultQuietTrapCall(benchmark::State &state) {
  Nesting nesting{&state, static_cast<int>(state.range(0))};
  Nest(&nesting);
}
BENCHMARK(FaultQuietTrapCall)
    ->Name("FaultToResume/QuietTrapCall")
    ->ArgName("nesting")
    ->Arg(1)
    ->Arg(10);

} // namespace
