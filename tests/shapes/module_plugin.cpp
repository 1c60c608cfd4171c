// SPDX-License-Identifier: MIT
// A library that the program loads with dlopen, with a copy of Kestrune of its own.
#include "kestrune.h"

extern "C" __attribute__((visibility("default"))) int32_t PluginQuotient(int32_t dividend,
                                                                         int32_t divisor) {
  volatile int32_t result = -1;
  ArmTrap();
  result = Divide32(dividend, divisor);
  RecoveryPoint();
  if (ExitProcedure != TerminationHandler) InstallHandler();
  TrapAddress = nullptr;
  return result;
}

// The IoResult this library sees: the program's, whose name it binds to, not its own copy's.
extern "C" __attribute__((visibility("default"))) int16_t PluginIoResult(void) {
  return IoResult;
}
