// SPDX-License-Identifier: MIT
// The second translation unit that instantiates the template and the inline function.
#include "guarded_division.h"

TrapResult DivideElsewhere(volatile int32_t &divisor, int32_t &quotient) {
  TrapResult first = GuardedDivision<7>(divisor, quotient);
  TrapResult second = InlineGuardedDivision(divisor, quotient);
  return first.Ending == second.Ending ? first : second;
}
