// SPDX-License-Identifier: MIT
// Arming and passing a trap when nothing goes wrong: ArmTrap(), a stretch, RecoveryPoint(),
// against the setjmp family and a bare store of the seven registers a resume needs.
//
// The stretch is one volatile increment, optionally followed by a jump over kFill bytes of
// filler, so the two sequences lie kFill bytes further apart. Arming loads a binding found
// at start-up, so its cost must not depend on that distance.
#include "kestrune.h"

#include <benchmark/benchmark.h>
#include <csetjmp>
#include <cstdint>

namespace {

volatile int stretch_sink = 0;

template <int kFill> inline __attribute__((always_inline)) void Stretch() {
  stretch_sink = stretch_sink + 1;
  if constexpr (kFill > 0) __asm__ __volatile__("jmp 1f\n\t.fill %c0, 1, 0x90\n1:" : : "i"(kFill));
}

// A pass leaves TrapAddress naming the recovery record; every variant clears it, so that
// no later benchmark starts with a trap set.
template <int kFill> void ArmKestrune(benchmark::State &state) {
  for (auto _ : state) {
    ArmTrap();
    Stretch<kFill>();
    RecoveryPoint();
    TrapAddress = nullptr;
  }
}

// Re-arming where a callee-saved register holds a value that changes on every pass, as a loop
// counter kept in RBX would: every arming then saves a context that differs from the last.
void ArmKestruneChangingContext(benchmark::State &state) {
  uint64_t pass = 0;
  for (auto _ : state) {
    ++pass;
    __asm__ __volatile__("" : "+b"(pass)); // in RBX at the arming
    ArmTrap();
    __asm__ __volatile__("" : : "b"(pass));
    Stretch<0>();
    RecoveryPoint();
    TrapAddress = nullptr;
  }
}
BENCHMARK(ArmKestruneChangingContext)->Name("ArmAndPass/Kestrune/changing-context");

// The floor: what arming must do at the least, the seven stores, RIP-relative.
uint64_t floor_context[7];

template <int kFill> void ArmFloor(benchmark::State &state) {
  for (auto _ : state) {
    __asm__ __volatile__("movq %%rsp, %0\n\t"
                         "movq %%rbp, %1\n\t"
                         "movq %%rbx, %2\n\t"
                         "movq %%r12, %3\n\t"
                         "movq %%r13, %4\n\t"
                         "movq %%r14, %5\n\t"
                         "movq %%r15, %6"
                         : "=m"(floor_context[0]), "=m"(floor_context[1]), "=m"(floor_context[2]),
                           "=m"(floor_context[3]), "=m"(floor_context[4]), "=m"(floor_context[5]),
                           "=m"(floor_context[6]));
    Stretch<kFill>();
  }
}

jmp_buf jump_context;
sigjmp_buf signal_jump_context;

template <int kFill> void ArmSetjmp(benchmark::State &state) {
  for (auto _ : state) {
    if (_setjmp(jump_context) == 0) Stretch<kFill>();
  }
}

template <int kFill, int kSaveMask> void ArmSigsetjmp(benchmark::State &state) {
  for (auto _ : state) {
    if (sigsetjmp(signal_jump_context, kSaveMask) == 0) Stretch<kFill>();
  }
}

#define KESTRUNE_ARM_BENCHMARKS(fill)                                                              \
  BENCHMARK_TEMPLATE(ArmFloor, fill)->Name("ArmAndPass/Floor/stretch:" #fill);                     \
  BENCHMARK_TEMPLATE(ArmKestrune, fill)->Name("ArmAndPass/Kestrune/stretch:" #fill);               \
  BENCHMARK_TEMPLATE(ArmSetjmp, fill)->Name("ArmAndPass/_setjmp/stretch:" #fill);                  \
  BENCHMARK_TEMPLATE(ArmSigsetjmp, fill, 0)->Name("ArmAndPass/sigsetjmp0/stretch:" #fill);         \
  BENCHMARK_TEMPLATE(ArmSigsetjmp, fill, 1)->Name("ArmAndPass/sigsetjmp1/stretch:" #fill)

KESTRUNE_ARM_BENCHMARKS(0);
KESTRUNE_ARM_BENCHMARKS(1024);
KESTRUNE_ARM_BENCHMARKS(4096);
KESTRUNE_ARM_BENCHMARKS(15360);

} // namespace
