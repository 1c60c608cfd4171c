// SPDX-License-Identifier: MIT
// The loop of the checked-arithmetic benchmark: a division and two additions a step, on
// int32_t. The benchmark compiles it three times under different names: without checks, with
// Kestrune::checks, and with the same checks in the compiler's trap-only mode.
#include "checked_loop.h"

int32_t KESTRUNE_LOOP_NAME(const int32_t *dividends, const int32_t *divisors, int count) {
  int32_t sum = 0;
  for (int i = 0; i < count; ++i)
    sum += dividends[i] / divisors[i] + dividends[i];
  return sum;
}
