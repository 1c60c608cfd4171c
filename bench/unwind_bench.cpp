// SPDX-License-Identifier: MIT
// A caught fault and a caught RunError through kestrune.hpp's protected calls, which unwind the
// frames they leave, against the same through the C form, which cuts them, and against a C++
// throw caught one frame up: the price of running the destructors. The procedure holds an
// object with a destructor in every variant, so the unwinding has a cleanup to run (one that
// allocates nothing, so the C form leaks nothing).
#include "bench_support.h"

#include "kestrune.hpp"

#include <benchmark/benchmark.h>

namespace {

volatile bool always = true;

struct Failure {};

volatile int destroyed = 0;
struct Held {
  ~Held() { destroyed = destroyed + 1; }
};

__attribute__((noinline)) void Fault() {
  Held held;
  benchmark::DoNotOptimize(kestrune_bench::DivideAtDepth(1));
}

__attribute__((noinline)) void Raise() {
  Held held;
  if (always) RunError(201);
}

__attribute__((noinline)) void Throw() {
  Held held;
  if (always) throw Failure{};
}

template <void (*Procedure)()> void CForm(void *) {
  Procedure();
}

template <void (*Procedure)()> void ThroughCForm(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(QuietTrapCall(CForm<Procedure>, nullptr));
}

template <void (*Procedure)()> void ThroughCxxForm(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(QuietTrapCall([] { Procedure(); }));
}

BENCHMARK_TEMPLATE(ThroughCForm, Fault)->Name("UnwindingCall/Fault/CForm");
BENCHMARK_TEMPLATE(ThroughCxxForm, Fault)->Name("UnwindingCall/Fault/CxxForm");
BENCHMARK_TEMPLATE(ThroughCForm, Raise)->Name("UnwindingCall/RunError/CForm");
BENCHMARK_TEMPLATE(ThroughCxxForm, Raise)->Name("UnwindingCall/RunError/CxxForm");

void CxxThrow(benchmark::State &state) {
  for (auto _ : state) {
    try {
      Throw();
    } catch (const Failure &) {
      benchmark::ClobberMemory();
    }
  }
}
BENCHMARK(CxxThrow)->Name("UnwindingCall/CxxThrowCaughtOneFrameUp");

} // namespace
