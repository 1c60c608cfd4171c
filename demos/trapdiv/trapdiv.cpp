// SPDX-License-Identifier: MIT
// trapdiv: divides by zero twice, each time inside a trap, and carries on after each
// report to a normal end.
#include "kestrune.h"

int16_t Dividend; // never given a value: stays 0
int16_t Divisor;

int main() {
  WriteLine("Test program 2 for Kestrune unit (error trap mechanism).");
  IoCheck();

  ArmTrap();
  WriteLine("Now division by zero. Error trap handler installed.");
  IoCheck();
  Divisor = 0;
  Dividend = Divide16(Dividend, Divisor); // runtime error 200
  RecoveryPoint();
  InstallHandler(); // the report took the handler out of the exit chain

  WriteLine("Ok! Continue here!");
  IoCheck();
  WriteLine("Good division.");
  IoCheck();
  Divisor = 5;
  Dividend = Divide16(Dividend, Divisor);
  WriteLine("Now division by zero. Error trap handler removed.");
  IoCheck();

  ArmTrap();
  Divisor = static_cast<int16_t>(Divisor - 5);
  Dividend = Divide16(Dividend, Divisor); // runtime error 200 again, at its own address
  RecoveryPoint();
  InstallHandler();

  WriteLine("Good division.");
  IoCheck();
  Divisor = 7;
  Dividend = Divide16(Dividend, Divisor);
  WriteString("Divided = ");
  IoCheck();
  WriteInteger(Dividend);
  IoCheck();
  WriteString("; divisor = ");
  IoCheck();
  WriteInteger(Divisor);
  IoCheck();
  WriteLineEnd();
  IoCheck();
  WriteLine("Ok! Terminate here!");
  IoCheck();
  Halt(0); // the end of the main program, while its frame is live
}
