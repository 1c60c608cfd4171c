// SPDX-License-Identifier: MIT
// A C++ program that uses Kestrune as its users do: it traps a division by zero, resumes
// after the recovery point and ends with a halt. Expected output, on a pipe or a file:
//   Turbo runtime error 200 (Division by zero) at SSSS:OOOO. CR LF
//   resumed at stage 1 CR LF
// and return code 0.
#include <kestrune.h>

volatile int32_t Divisor = 0; // volatile: the compiler must not see the division fail
volatile int32_t Stage = 0;

int main(int argc, char **) {
  int32_t quotient = 0;
  ArmTrap();
  Stage = 1;
  quotient = Divide32(argc, Divisor); // the fault
  Stage = 2;                          // cut off by the trap
  WriteInteger(quotient);
  RecoveryPoint();
  InstallHandler(); // the report took the handler out of the exit chain

  WriteString("resumed at stage ");
  WriteInteger(Stage);
  WriteLineEnd();
  IoCheck();
  Halt(0);
}
