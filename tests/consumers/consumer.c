/* SPDX-License-Identifier: MIT */
/* A C17 program that uses Kestrune as its users do: it traps a division by zero, resumes
 * after the recovery point and ends by returning from main, which becomes a halt with that
 * status. Expected output, on a pipe or a file:
 *   Turbo runtime error 200 (Division by zero) at SSSS:OOOO. CR LF
 *   resumed at stage 1 CR LF
 * and return code 3. */
#include <kestrune.h>

/* own_names.c: the program's own WriteLine, Halt and ExitCode, in a file without Kestrune. */
int OwnNamesSum(void);

volatile int16_t Divisor = 0; /* volatile: the compiler must not see the division fail */
volatile int16_t Stage = 0;

int main(int argc, char **argv) {
  (void)argv;
  if (OwnNamesSum() != 42) RunError(99);
  ArmTrap();
  Stage = 1;
  int16_t quotient = Divide16((int16_t)argc, Divisor); /* the fault */
  Stage = 2;                                           /* cut off by the trap */
  WriteInteger(quotient);
  RecoveryPoint();
  InstallHandler(); /* the report took the handler out of the exit chain */

  WriteString("resumed at stage ");
  WriteInteger(Stage);
  WriteLineEnd();
  IoCheck();
  return 3;
}
