/* SPDX-License-Identifier: MIT */
// The innermost frames of the unwinding scenarios, each in a unit of its own so that no caller
// sees how it ends: what the compiler gave each one decides what the unwinder finds there.
#ifndef KESTRUNE_TEST_UNWIND_LEAVES_H
#define KESTRUNE_TEST_UNWIND_LEAVES_H

#include <cstdint>

namespace kestrune_test {

// Objects alive, counted: made and not yet destroyed.
extern volatile int live_objects;
struct Counted {
  Counted() { live_objects = live_objects + 1; }
  Counted(const Counted &) = delete;
  Counted &operator=(const Counted &) = delete;
  ~Counted() { live_objects = live_objects - 1; }
};

// A write to the unmapped first page (runtime error 216) in a frame that holds a counted object
// itself; unwind_leaf.cpp is built once with -fnon-call-exceptions and once without.
void FaultHoldingObject();
void FaultHoldingObjectPlain();

// A failed check of Kestrune::checks (a division by zero, runtime error 200), or 0 where the
// program is built without the checks.
int32_t FailCheck();
bool ChecksBuiltIn();

} // namespace kestrune_test

extern "C" {
// C frames between C++ ones: they call `procedure(argument)`. unwind_c_frame.c has unwind
// data, as C on x86-64 has by default; unwind_c_bare.c is built without any.
void CallThroughC(void (*procedure)(void *), void *argument);
void CallThroughBareC(void (*procedure)(void *), void *argument);
// Does nothing, where no caller sees it.
void Touch(void);
}

#endif
