// SPDX-License-Identifier: MIT
// A shared library that makes a protected call. It carries no Kestrune of its own: its
// references resolve to the program's, which exports them.
#include "kestrune.h"

namespace {
volatile int32_t dividend = 60;

void Divide(void *argument) {
  int32_t *value = static_cast<int32_t *>(argument);
  *value = Divide32(dividend, *value);
}
} // namespace

extern "C" __attribute__((visibility("default"))) TrapResult PluginDivide(int32_t divisor) {
  int32_t value = divisor;
  TrapResult result = TrapCall(Divide, &value);
  if (result.Ending == TrapReturned) result.Code = static_cast<int16_t>(value);
  return result;
}
