/* SPDX-License-Identifier: MIT */
/* A program that names nothing of Kestrune, not even its header: its plain C division by
 * zero faults, and the library, linked in and started by its own constructor, reports it.
 * Expected output: the one report line; return code 200. */
volatile int Divisor = 0; /* volatile: the compiler must not see the division fail */

int main(int argc, char **argv) {
  (void)argv;
  return argc / Divisor; /* the fault */
}
