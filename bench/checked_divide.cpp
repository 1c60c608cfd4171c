// SPDX-License-Identifier: MIT
// A division by zero that Kestrune::checks finds before the idiv: the failed check calls the
// runtime, which raises runtime error 200 as a plain call, with no signal. Compiled with the
// checks alone, in its own unit, so no caller sees that the divisor is always 0.
#include "checked_divide.h"

namespace kestrune_bench {

volatile int32_t checked_zero = 0;

__attribute__((noinline)) int32_t CheckedDivideByZero() {
  const int32_t divisor = checked_zero;
  return 100 / divisor;
}

} // namespace kestrune_bench
