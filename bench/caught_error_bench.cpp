// Errors raised by a call rather than a fault (Halt, RunError, a failed check of
// Kestrune::checks) and caught by a recovery point or a quiet protected call: no signal, so
// their cost is the termination's dispatch alone, against the hardware fault's (in
// fault_bench.cpp and protected_call_bench.cpp).
#include "bench_support.h"
#include "checked_divide.h"

#include "kestrune.hpp"

#include <benchmark/benchmark.h>

namespace {

volatile bool always = true;

// A halt leaves the slot empty and an error takes the handler out of the chain: the handler
// goes back in after each resume, as a program does after a fired recovery point.
void HaltToRecoveryPoint(benchmark::State &state) {
  for (auto _ : state) {
    ArmTrap();
    if (always) Halt(0);
    RecoveryPoint();
    InstallHandler();
  }
}
BENCHMARK(HaltToRecoveryPoint)->Name("CaughtError/Halt/RecoveryPoint");

// The report dropped, as for a quiet protected call.
void RunErrorToRecoveryPoint(benchmark::State &state) {
  kestrune_bench::DroppedReports dropped;
  for (auto _ : state) {
    dropped.Next();
    ArmTrap();
    if (always) RunError(201);
    RecoveryPoint();
  }
}
BENCHMARK(RunErrorToRecoveryPoint)->Name("CaughtError/RunErrorWithoutReport/RecoveryPoint");

void HaltNow(void *) {
  if (always) Halt(0);
}

void RaiseError(void *) {
  if (always) RunError(201);
}

void DivideChecked(void *) {
  benchmark::DoNotOptimize(kestrune_bench::CheckedDivideByZero());
}

// A quiet protected call writes no report and puts the handler back itself.
template <void (*Procedure)(void *)> void InQuietTrapCall(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(QuietTrapCall(Procedure, nullptr));
}
BENCHMARK_TEMPLATE(InQuietTrapCall, HaltNow)->Name("CaughtError/Halt/QuietTrapCall");
BENCHMARK_TEMPLATE(InQuietTrapCall, RaiseError)->Name("CaughtError/RunError/QuietTrapCall");
BENCHMARK_TEMPLATE(InQuietTrapCall, DivideChecked)
    ->Name("CaughtError/CheckedDivision/QuietTrapCall");

} // namespace
