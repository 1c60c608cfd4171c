/* SPDX-License-Identifier: MIT */
/* A C17 program compiled with -masm=intel on the host runtime: Divide16 and Divide32 give
 * their quotients, then a division by zero faults. Expected output: "Runtime error 200 at
 * SSSS:OOOO." CR LF; return code 200 (a wrong quotient halts with 1 instead). */
#include <kestrune_runtime.h>

volatile int16_t Small = -7;
volatile int32_t Large = -2147483647;
volatile int32_t Divisor = 0; /* volatile: the compiler must not see the division fail */

int main(int argc, char **argv) {
  (void)argv;
  if (Divide16(Small, 2) != -3 || Divide16(Small, (int16_t)-7) != 1 ||
      Divide32(Large, -1) != 2147483647 || Divide32(Large, 1000) != -2147483)
    Halt(1);
  WriteInteger(Divide32(argc, Divisor)); /* the fault */
  Halt(0);
}
