// SPDX-License-Identifier: MIT
// trapproc: reads an error code, ends the program with that runtime error, and watches the
// exit code from a trap procedure.
//
// The program arms a trap before it installs its watcher, and places no recovery point: the
// arming finds nothing, so TrapAddress is still nil when it is saved, and the watcher's
// restore ends the dispatch. The program therefore ends in the termination, with the low
// byte of the code as its return code. Had a recovery point followed, the arming would have
// bound to it and the watcher's restore would have resumed the program there.
#include "kestrune.h"

int16_t EnteredCode;
FarProcedure SavedTrap;

void TrapWatcher() {
  WriteString("Trap handler in progress watching exit code = ");
  IoCheck();
  WriteInteger(ExitCode);
  IoCheck();
  WriteLineEnd();
  IoCheck();
  TrapAddress = SavedTrap;
}

int main() {
  WriteLine("Test program for Kestrune unit (trap technique).");
  IoCheck();
  WriteString("Enter error code (range 0-255): ");
  IoCheck();
  ArmTrapAlone(); // no recovery point: TrapAddress stays nil
  SavedTrap = TrapAddress;
  TrapAddress = TrapWatcher;
  EnteredCode = static_cast<int16_t>(ReadInteger()); // the low 16 bits of what was read
  SkipLine();
  IoCheck();
  RunError(EnteredCode);
}
