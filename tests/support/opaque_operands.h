/* SPDX-License-Identifier: MIT */
// Operands the compiler cannot see through, for the scenario programs: a statement that
// divides by one of them or writes through null_target stays in the code as written, and
// faults where it stands when it runs.
//
// Each program that includes this has copies of its own, with internal linkage, exactly as
// if it had written them itself.
#ifndef KESTRUNE_TEST_OPAQUE_OPERANDS_H
#define KESTRUNE_TEST_OPAQUE_OPERANDS_H

#include <cstdint>

namespace {

[[maybe_unused]] volatile int32_t zero32 = 0;
[[maybe_unused]] volatile int32_t one32 = 1;
[[maybe_unused]] volatile int16_t zero16 = 0;
[[maybe_unused]] volatile int16_t one16 = 1;
// Where a faulting statement's value goes, so that the statement is not dropped.
[[maybe_unused]] volatile int32_t sink;
// Keeps the code after a halt or a runtime error reachable.
[[maybe_unused]] volatile bool opaque_true = true;
// Keeps a recursion going until it runs out of stack.
[[maybe_unused]] volatile bool keep_recursing = true;
// An address in the unmapped first page: a write there faults as a null pointer would, and it
// is not null, so the undefined-behaviour sanitizer lets it through to fault.
[[maybe_unused]] int *volatile null_target = reinterpret_cast<int *>(uintptr_t{64});

} // namespace

#endif
