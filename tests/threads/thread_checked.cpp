// SPDX-License-Identifier: MIT
// Compiled with Kestrune::checks where the build allows (see CMakeLists.txt).
#include "thread_checked.h"

namespace kestrune_test {

#ifdef KESTRUNE_THREADS_CHECKED
const bool kChecksBuilt = true;
#else
const bool kChecksBuilt = false;
#endif

__attribute__((noinline)) int32_t CheckedSum(int32_t a, int32_t b) {
  return a + b; // at:checked-sum
}

} // namespace kestrune_test
