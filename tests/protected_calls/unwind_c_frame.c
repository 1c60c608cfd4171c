/* SPDX-License-Identifier: MIT */
/* A C frame between C++ frames (see unwind_leaves.h). The unit is built twice: with the
 * compiler's default unwind data, and with none. */
#include <stddef.h>

#ifdef KESTRUNE_TEST_BARE_C
#define KESTRUNE_TEST_THROUGH CallThroughBareC
#else
#define KESTRUNE_TEST_THROUGH CallThroughC
#endif

void KESTRUNE_TEST_THROUGH(void (*procedure)(void *), void *argument);

void KESTRUNE_TEST_THROUGH(void (*procedure)(void *), void *argument) {
  volatile int after = 0;
  procedure(argument);
  after = 1; /* not a tail call: the frame stays */
  (void)after;
}

#ifndef KESTRUNE_TEST_BARE_C
void Touch(void);
void Touch(void) {}
#endif
