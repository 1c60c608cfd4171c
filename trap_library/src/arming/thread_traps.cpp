// SPDX-License-Identifier: MIT
// Each thread's trap state: TrapAddress and the chain of its open stretches and protected
// calls (see kestrune_trap_record.h), and a thread's entry into the runtime's signal handling
// at its first arming.
#include "library_internal.h"
#include "runtime_internal.h"

// The state is one 64-byte thread-local block, and TrapAddress its first field under a name of
// its own, so that a sequence reaches every field from one address:
//
//   KestruneThreadTraps, KestruneTrapAddress
//   +0   TrapAddress   +8  Chain   +16 Entered   +17 (47 bytes)
// clang-format off
__asm__(".pushsection .tbss, \"awT\", @nobits\n\t"
        ".balign 64\n\t"
        ".globl KestruneThreadTraps, KestruneTrapAddress\n\t"
        ".type KestruneThreadTraps, @object\n\t"
        ".size KestruneThreadTraps, 64\n\t"
        ".type KestruneTrapAddress, @object\n\t"
        ".size KestruneTrapAddress, 8\n"
        "KestruneThreadTraps:\n"
        "KestruneTrapAddress:\n\t"
        ".zero 64\n\t"
        ".popsection");
// clang-format on

// The block as the assembly above lays it out; each field's offset is checked beside the
// struct (kestrune_trap_record.h).
static_assert(sizeof(KestruneTrapContext) == 64);
static_assert(sizeof(TrapRecord) == KESTRUNE_CODE_OFFSET);

// An arming calls this until the thread's stacks are settled (not so for a first arming inside
// a handler that runs on the program's alternate stack).
extern "C" __attribute__((visibility("default"))) void KestruneEnterThreadV4(void) {
  if (kestrune::EnterThread()) KestruneThreadTraps.Entered = 1;
}
