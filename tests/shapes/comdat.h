/* SPDX-License-Identifier: MIT */
// Trap pairs in an inline function and in a template, each used from two translation units:
// the compiler emits a copy in each and the linker keeps one.
#ifndef KESTRUNE_TEST_SHAPES_COMDAT_H
#define KESTRUNE_TEST_SHAPES_COMDAT_H

#include "shapes.h"

namespace shapes {

// Not inlined unless the optimiser chooses to: an out-of-line copy in each unit's COMDAT
// group.
inline int32_t GuardedQuotient(int32_t dividend, int32_t divisor) {
  volatile int32_t result = -1;
  ArmTrap();
  result = Divide32(dividend, divisor);
  RecoveryPoint();
  Reinstall();
  return result;
}

// Inlined at every call site, one of them inside a loop.
inline __attribute__((always_inline)) int32_t InlinedQuotient(int32_t dividend, int32_t divisor) {
  volatile int32_t result = -1;
  ArmTrap();
  result = Divide32(dividend, divisor);
  RecoveryPoint();
  Reinstall();
  return result;
}

template <typename T> T GuardedRatio(T dividend, T divisor) {
  volatile T result = -1;
  ArmTrap();
  result = static_cast<T>(Divide32(dividend, divisor));
  RecoveryPoint();
  Reinstall();
  return result;
}

// comdat_other.cpp
int32_t OtherUnitSum();
int32_t OtherUnitInlinedLoop(int32_t rounds);

} // namespace shapes

#endif
