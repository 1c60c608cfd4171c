// SPDX-License-Identifier: MIT
// The trap pairs of the shared library.
#include "module_library.h"

#include "kestrune.h"

extern "C" int32_t ModuleQuotient(int32_t dividend, int32_t divisor) {
  // A faulting division skips the assignment below, so this -1 is returned; volatile keeps it in
  // memory across the jump to RecoveryPoint.
  volatile int32_t result = -1;
  ArmTrap();
  result = Divide32(dividend, divisor);
  RecoveryPoint();
  if (ExitProcedure != TerminationHandler) InstallHandler();
  TrapAddress = nullptr;
  return result;
}

extern "C" void ModuleLoneArming(void) {
  ArmTrapAlone(); // at:module-lone-arming
}
