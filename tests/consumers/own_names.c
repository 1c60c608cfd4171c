/* SPDX-License-Identifier: MIT */
/* A file of the program's own that never includes Kestrune and defines functions and
 * variables with the names of Kestrune's public ones. They are other symbols: the program
 * links, and each side uses its own. */
#include <stdint.h>
#include <string.h>

int OwnNamesSum(void);

int16_t ExitCode = 40;
static int written = 0;

void WriteLine(const char *text) {
  written += (int)strlen(text);
}

void Halt(int code) {
  written += code;
}

int OwnNamesSum(void) {
  WriteLine("ab"); /* the program's own WriteLine: nothing is written */
  Halt(0);         /* and its own Halt: the program goes on */
  return ExitCode + written;
}
