// SPDX-License-Identifier: MIT
// The descents to a fault, in their own translation unit so that no caller sees through
// them. The empty asm after each call keeps it a real call: without it the compiler turns
// the recursion into a loop.
#include "bench_support.h"

#include "kestrune_runtime.h"

namespace kestrune_bench {

volatile int32_t zero_divisor = 0;

__attribute__((noinline)) int32_t DivideAtDepth(int depth) {
  if (depth <= 1) return Divide32(1, zero_divisor);
  int32_t result = DivideAtDepth(depth - 1);
  __asm__ __volatile__("" : "+r"(result));
  return result + 1;
}

namespace {

int32_t CheckedDivide(int32_t dividend, int32_t divisor) {
  if (divisor == 0) throw DivisionByZero{};
  return dividend / divisor;
}

} // namespace

__attribute__((noinline)) int32_t ThrowAtDepth(int depth) {
  if (depth <= 1) return CheckedDivide(1, zero_divisor);
  int32_t result = ThrowAtDepth(depth - 1);
  __asm__ __volatile__("" : "+r"(result));
  return result + 1;
}

} // namespace kestrune_bench
