// SPDX-License-Identifier: MIT
// Built with --coverage: its counters are written by the C library's exit, after the
// runtime's termination.
#include "kestrune_runtime.h"

int main() {
  WriteLine("probe");
  return 0;
}
