// SPDX-License-Identifier: MIT
// Stretches in functions that call nothing of their own, built with -O2 whatever the build's
// flags: a leaf, and a function whose only call is a tail call after its pair.
#include "kestrune.h"

int32_t LeafQuotient(int32_t dividend, int32_t divisor);
void TailCallAfterStretch(int32_t divisor, void (*then)(int32_t quotient));

// -1 when the division faults.
__attribute__((noinline)) int32_t LeafQuotient(int32_t dividend, int32_t divisor) {
  volatile int32_t quotient = -1;
  ArmTrap();
  quotient = Divide32(dividend, divisor);
  RecoveryPoint();
  return quotient;
}

__attribute__((noinline)) void TailCallAfterStretch(int32_t divisor,
                                                    void (*then)(int32_t quotient)) {
  volatile int32_t quotient = -1;
  ArmTrap();
  quotient = Divide32(100, divisor);
  RecoveryPoint();
  then(quotient);
}
