// SPDX-License-Identifier: MIT
// The second translation unit that uses the inline function and the template.
#include "comdat.h"

namespace shapes {

__attribute__((noinline)) int32_t OtherUnitSum() {
  // 7/0 -> -1, 10/5 -> 2, 5/0 -> -1, 9/3 -> 3
  return GuardedQuotient(7, zero32) * 1000 + GuardedRatio<int32_t>(10, one32 * 5) * 100 +
         GuardedRatio<int32_t>(5, zero32) * 10 + GuardedQuotient(9, one32 * 3);
}

__attribute__((noinline)) int32_t OtherUnitInlinedLoop(int32_t rounds) {
  int32_t total = 0;
  for (int32_t i = 0; i < rounds; ++i)
    total += InlinedQuotient(20, i % 2 == 0 ? zero32 : one32 * 4); // -1 or 5
  return total;
}

} // namespace shapes
