// SPDX-License-Identifier: MIT
// A check of Kestrune::checks that fails (see unwind_leaves.h).
#include "unwind_leaves.h"

namespace kestrune_test {

namespace {
volatile int32_t checked_zero = 0;
}

#ifdef KESTRUNE_TEST_CHECKS
int32_t FailCheck() {
  const int32_t divisor = checked_zero;
  return 100 / divisor;
}
bool ChecksBuiltIn() {
  return true;
}
#else
int32_t FailCheck() {
  return checked_zero;
}
bool ChecksBuiltIn() {
  return false;
}
#endif

} // namespace kestrune_test
