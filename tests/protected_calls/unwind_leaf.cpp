// SPDX-License-Identifier: MIT
// A faulting frame that holds an object itself (see unwind_leaves.h); the unit is built twice,
// with and without -fnon-call-exceptions.
#include "unwind_leaves.h"

#include "opaque_operands.h"

namespace kestrune_test {

#ifdef KESTRUNE_TEST_PLAIN_LEAF
void FaultHoldingObjectPlain() {
#else
void FaultHoldingObject() {
#endif
  Counted held;
  Touch(); // a call: the frame has a table of cleanups, which the write after it is not in
  *null_target = 1;
}

} // namespace kestrune_test
