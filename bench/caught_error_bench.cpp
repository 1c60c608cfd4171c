// SPDX-License-Identifier: MIT
// Errors raised by a call rather than a fault (Halt, RunError, a failed check of
// Kestrune::checks) and caught by a recovery point or a quiet protected call: no signal, so
// their cost is the termination's dispatch alone, against the hardware fault's (in
// fault_bench.cpp and protected_call_bench.cpp).
#include "bench_support.h"
#include "checked_divide.h"

#include "kestrune.hpp"

#include <benchmark/benchmark.h>
#include <csetjmp>
#include <dlfcn.h>

namespace {

volatile bool always = true;

// The floor of a caught software error: a _setjmp, then a call that _longjmps back to it. The
// program's _longjmp is the library's (it takes the stretches below the target off the chain,
// then calls the C library's); the C library's own is measured too, found in libc.so.6.
jmp_buf floor_context;
using LongjmpFunction = void (*)(struct __jmp_buf_tag *, int);

template <LongjmpFunction *Jump> __attribute__((noinline)) void JumpBack() {
  if (always) (*Jump)(floor_context, 1);
}

LongjmpFunction program_longjmp = _longjmp;
LongjmpFunction c_library_longjmp = [] {
  void *c_library = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  void *found = c_library != nullptr ? dlsym(c_library, "_longjmp") : nullptr;
  return found != nullptr ? reinterpret_cast<LongjmpFunction>(found) : _longjmp;
}();

template <LongjmpFunction *Jump> void LongjmpFloor(benchmark::State &state) {
  for (auto _ : state) {
    if (_setjmp(floor_context) == 0) JumpBack<Jump>();
  }
}
BENCHMARK_TEMPLATE(LongjmpFloor, &program_longjmp)->Name("CaughtError/Halt/LongjmpFloor");
BENCHMARK_TEMPLATE(LongjmpFloor, &c_library_longjmp)->Name("CaughtError/Halt/LongjmpFloorCLibrary");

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
