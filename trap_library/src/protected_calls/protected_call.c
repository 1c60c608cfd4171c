/* SPDX-License-Identifier: MIT */
/* Protected calls: one trap pair, compiled once, around a call of the caller's procedure.
 *
 * The call's activation, on its own frame, is an open stretch's with the call's result after
 * it; its kind, in the check word, tells the termination that it is a call, and whether a
 * quiet one. Leaving it puts back the trap the call found, on every way out: a return and a
 * resume at its recovery point (the pair's cleanup, which every compiler accepts in a function
 * of one pair), a C++ exception passing through (the same cleanup, run while unwinding: this
 * file is compiled with unwind tables), a longjmp out of the procedure (the longjmp family
 * takes it off the chain). The termination handler resumes the innermost call that is open
 * when no trap of the procedure's own is set. */
#include "protected_calls/protected_call_internal.h"

#include <stddef.h>
#include <string.h>

static void LeaveCall(KestruneActivation *const *activation) {
  KestruneLeaveStretch(*activation);
}

/* The call of kind `kind` (a constant: it goes into the arming's code) with the unwinder
 * `unwind`, returning its result. Without a stack protector: the activation is the only object
 * on the frame. */
#define KESTRUNE_PROTECT(kind, unwind)                                                             \
  KestruneCall call;                                                                               \
  call.Result.Ending = TrapReturned;                                                               \
  call.Result.Code = 0;                                                                            \
  call.Result.Address = 0;                                                                         \
  call.Unwind = (unwind);                                                                          \
  {                                                                                                \
    __label__ kestrune_recovery;                                                                   \
    KestruneActivation *const leave __attribute__((cleanup(LeaveCall), unused)) = &call.Stretch;   \
    KESTRUNE_ARM(call.Stretch, kind)                                                               \
    procedure(argument);                                                                           \
  kestrune_recovery:;                                                                              \
  }                                                                                                \
  return Ended(&call.Result)

/* Read field by field and put together in registers: the result was written in other widths
 * than a copy of it would read, and a load of several fresh narrower stores waits for them to
 * reach the cache. */
static inline TrapResult Ended(const volatile TrapResult *ended) {
  const uint32_t ending = (uint32_t)ended->Ending;
  const uint64_t first = ending | (uint64_t)(uint32_t)ended->Code << 32;
  TrapResult result;
  memcpy(&result, &first, sizeof first);
  result.Address = ended->Address;
  return result;
}

__attribute__((no_stack_protector)) TrapResult TrapCall(void (*procedure)(void *), void *argument) {
  KESTRUNE_PROTECT(KESTRUNE_KIND_CALL, NULL);
}

__attribute__((no_stack_protector)) TrapResult QuietTrapCall(void (*procedure)(void *),
                                                             void *argument) {
  KESTRUNE_PROTECT(KESTRUNE_KIND_QUIET_CALL, NULL);
}

/* The C++ form's (kestrune.hpp): a resume unwinds the frames it leaves. A function a kind, each
 * with its one pair. */
__attribute__((noinline, no_stack_protector)) static TrapResult
UnwindingCall(void (*procedure)(void *), void *argument, KestruneCallUnwinder unwind) {
  KESTRUNE_PROTECT(KESTRUNE_KIND_CALL, unwind);
}

__attribute__((noinline, no_stack_protector)) static TrapResult
QuietUnwindingCall(void (*procedure)(void *), void *argument, KestruneCallUnwinder unwind) {
  KESTRUNE_PROTECT(KESTRUNE_KIND_QUIET_CALL, unwind);
}

TrapResult KestruneUnwindingCall(void (*procedure)(void *), void *argument, unsigned kind,
                                 KestruneCallUnwinder unwind) {
  return kind == KESTRUNE_KIND_QUIET_CALL ? QuietUnwindingCall(procedure, argument, unwind)
                                          : UnwindingCall(procedure, argument, unwind);
}
