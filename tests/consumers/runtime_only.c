/* SPDX-License-Identifier: MIT */
/* A program on the host runtime alone: without the trap library, a runtime error ends in the
 * runtime's own line. Expected output: "Runtime error 200 at SSSS:OOOO." CR LF; return code
 * 200. */
#include <kestrune_runtime.h>

volatile int32_t Divisor = 0; /* volatile: the compiler must not see the division fail */

int main(int argc, char **argv) {
  (void)argv;
  WriteInteger(Divide32(argc, Divisor)); /* the fault */
  Halt(0);
}
