/* SPDX-License-Identifier: MIT */
// Shapes of ordinary C and C++ code with trap pairs in them, built in every build mode of the
// matrix. The scenarios write what they compute through the runtime's text output; in a pipe
// that text is held in the runtime's buffer and comes out at the termination, after the
// reports, which go out at once.
#ifndef KESTRUNE_TEST_SHAPES_H
#define KESTRUNE_TEST_SHAPES_H

#include "kestrune.h"
#include "scenarios.h"

#include <cstdint>

namespace shapes {

// Operands the compiler cannot see through, so every faulting statement stays as written.
extern volatile int32_t zero32;
extern volatile int32_t one32;
extern volatile int32_t sink;
extern volatile bool opaque_true;

// After a recovery point: puts the handler back when the report took it out, and only then
// (InstallHandler with the handler already in the slot would make it its own predecessor).
inline void Reinstall() {
  if (ExitProcedure != TerminationHandler) InstallHandler();
}

// shapes_calls.cpp
int64_t SumOfTwelve(int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5, int64_t a6,
                    int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11, int64_t a12);
int32_t UseStack(int32_t seed);
int32_t Descend(int depth);
extern volatile int descend_calls;
void ArmAndComplete();
extern volatile int completed_passes;
void StartFaultingThread();
int RecurseArming(int level, int depth);
extern volatile int recursion_returns;
extern volatile int recursion_intact;
int32_t GuardedNeighbour(int32_t divisor);

} // namespace shapes

#endif
