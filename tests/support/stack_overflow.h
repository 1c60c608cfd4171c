/* SPDX-License-Identifier: MIT */
// A recursion without end, for the scenario programs that run out of stack: each level keeps a
// frame of 512 bytes that the compiler cannot do without, and calls the next level as long as
// keep_recursing (see opaque_operands.h) is true, which it always is.
#ifndef KESTRUNE_TEST_STACK_OVERFLOW_H
#define KESTRUNE_TEST_STACK_OVERFLOW_H

#include "opaque_operands.h"

namespace {

[[maybe_unused]] __attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  int below = keep_recursing ? Recurse(depth + 1) : 0;
  return below + frame[0];
}

} // namespace

#endif
