// SPDX-License-Identifier: MIT
// A program built with instrumentation of its own around the ordinary Kestrune
// (AddressSanitizer, or Clang's speculative load hardening): faults in stretches, resumed, and
// new frames where the abandoned ones were. It narrates with direct writes to descriptor 1.
#include "kestrune.h"
#include "opaque_operands.h"
#include "scenarios.h"

#include <cstdint>
#include <cstring>

namespace {

using kestrune_test::Say;

void *(*volatile fill)(void *, int, size_t) = std::memset;

__attribute__((noinline)) void Touch(volatile char *bytes) {
  bytes[0] = 1;
}

// Frames with arrays (and the sanitizer's red zones between them) down to the fault.
__attribute__((noinline)) void Deep(int depth, char kind) {
  volatile char frame[256];
  Touch(frame);
  if (depth > 0) {
    Deep(depth - 1, kind);
  } else if (kind == 'd') {
    sink = Divide32(one32, zero32);
  } else {
    *null_target = 1;
  }
  sink = frame[0];
}

__attribute__((noinline)) bool TrappedFault(char kind) {
  volatile bool completed = false;
  ArmTrap();
  Deep(20, kind);
  completed = true;
  RecoveryPoint();
  TrapAddress = nullptr;
  if (!completed) InstallHandler();
  return !completed;
}

// A frame the sanitizer does not lay out, over the place of the abandoned ones, filled by an
// intercepted memset that checks every byte it writes.
__attribute__((noinline, no_sanitize_address)) void Fresh() {
  char bytes[16384];
  fill(bytes, 1, sizeof bytes);
  sink = bytes[100];
}

} // namespace

int main() {
  Say("d %s\n", TrappedFault('d') ? "resumed" : "completed");
  Fresh();
  Say("fresh\n");
  Say("n %s\n", TrappedFault('n') ? "resumed" : "completed");
  Fresh();
  Say("d %s\n", TrappedFault('d') ? "resumed" : "completed");
  Halt(10);
}
