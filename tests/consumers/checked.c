/* SPDX-License-Identifier: MIT */
/* A C17 program built with Kestrune's checks: a plain division by a volatile zero, which GCC
 * computes without dividing and so without a fault, is checked and trapped. Expected output,
 * on a pipe or a file:
 *   Turbo runtime error 200 (Division by zero) at SSSS:OOOO. CR LF
 *   resumed at stage 1 CR LF
 * and return code 3. Built with EXPECTED_MAJOR, _MINOR and _PATCH, it also checks that the
 * version macros are the package's. */
#include <kestrune.h>

#if defined(EXPECTED_MAJOR) &&                                                                     \
    (KESTRUNE_VERSION_MAJOR != EXPECTED_MAJOR || KESTRUNE_VERSION_MINOR != EXPECTED_MINOR ||       \
     KESTRUNE_VERSION_PATCH != EXPECTED_PATCH ||                                                   \
     KESTRUNE_VERSION != EXPECTED_MAJOR * 10000 + EXPECTED_MINOR * 100 + EXPECTED_PATCH)
#error "the version macros are not the package's version"
#endif

volatile int Divisor = 0; /* volatile: the compiler must not see the divisor */
volatile int Stage = 0;
volatile int Sink;

int main(int argc, char **argv) {
  (void)argv;
  ArmTrap();
  Stage = 1;
  Sink = argc / Divisor; /* the fault */
  Stage = 2;             /* cut off by the trap */
  RecoveryPoint();
  InstallHandler(); /* the report took the handler out of the exit chain */

  WriteString("resumed at stage ");
  WriteInteger(Stage);
  WriteLineEnd();
  IoCheck();
  return 3;
}
