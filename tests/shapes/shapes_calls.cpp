// SPDX-License-Identifier: MIT
// The callees of the shape scenarios, in a translation unit of their own so that the
// scenarios cannot see into them (unless the build links with LTO, which is one of the modes).
#include "shapes.h"

#include <pthread.h>

namespace shapes {

volatile int32_t zero32 = 0;
volatile int32_t one32 = 1;
volatile int32_t sink;
volatile bool opaque_true = true;

__attribute__((noinline)) int64_t SumOfTwelve(int64_t a1, int64_t a2, int64_t a3, int64_t a4,
                                              int64_t a5, int64_t a6, int64_t a7, int64_t a8,
                                              int64_t a9, int64_t a10, int64_t a11, int64_t a12) {
  return a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11 + a12;
}

// Writes a kilobyte of stack below the caller's frame: whatever the caller keeps below its
// stack pointer is overwritten.
__attribute__((noinline)) int32_t UseStack(int32_t seed) {
  volatile int32_t scratch[256];
  for (int32_t i = 0; i < 256; ++i)
    scratch[i] = seed + i;
  int32_t total = 0;
  for (int32_t i = 0; i < 256; ++i)
    total += scratch[i];
  return total;
}

volatile int descend_calls = 0;

// A real call at every level: the empty asm keeps the compiler from turning the recursion into
// a loop.
__attribute__((noinline)) int32_t Descend(int depth) {
  descend_calls = descend_calls + 1;
  if (depth == 0) return Divide32(one32, zero32);
  int32_t below = Descend(depth - 1);
  __asm__ __volatile__("" : "+r"(below));
  return below + 1;
}

volatile int completed_passes = 0;

// A stretch that completes: the trap stays set, naming a recovery point of this frame, which
// is gone once the function returns.
__attribute__((noinline)) void ArmAndComplete() {
  volatile int stage = 0;
  ArmTrap();
  stage = 1;
  RecoveryPoint();
  completed_passes = completed_passes + stage;
}

namespace {
void *FaultingThread(void *) {
  if (opaque_true) RunError(204);
  return nullptr;
}
} // namespace

void StartFaultingThread() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, FaultingThread, nullptr) != 0) Halt(90);
  pthread_join(thread, nullptr);
}

volatile int recursion_returns = 0;
volatile int recursion_intact = 0;

// Every level arms; the innermost faults. Each level's own local must be intact when it
// returns, and each outer level passes its recovery point.
__attribute__((noinline)) int RecurseArming(int level, int depth) {
  volatile int kept = level * 10 + 1;
  volatile int result = 0;
  ArmTrap();
  if (level < depth)
    result = RecurseArming(level + 1, depth);
  else
    sink = Divide32(one32, zero32);
  RecoveryPoint();
  Reinstall();
  recursion_returns = recursion_returns + 1;
  if (kept == level * 10 + 1) recursion_intact = recursion_intact + 1;
  return result + 1;
}

} // namespace shapes
