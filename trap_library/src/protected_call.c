/* Protected calls: one trap pair, compiled once, around a call of the caller's procedure.
 *
 * The record's state can hold one context only, and a nested call arms the same record, so
 * each call keeps its own context in its activation; the termination handler puts the
 * innermost live activation's context back into the record before it resumes there. The
 * activation is taken off the chain on every way out: a return, a resume, and a C++
 * exception passing through (this file is compiled with unwind tables, and the cleanup runs
 * while unwinding). */
#include "protected_call_internal.h"

#include <stddef.h>
#include <string.h>

KestruneActivation *KestruneInnermostCall;

static void LeaveCall(KestruneActivation *const *activation) {
  KestruneInnermostCall = (*activation)->Outer;
  TrapAddress = (*activation)->SavedTrap;
}

/* The activation holds the arming context itself; so after the first call, which arms the
 * trap once to bind it, a call only points TrapAddress at the record. `record` is the
 * caller's cache of it: each of the two functions below has a pair of its own. Without a
 * stack protector: the activation is the only object on the frame, and its address is the
 * chain's. */
__attribute__((always_inline, no_stack_protector)) static inline TrapResult
Protect(void (*procedure)(void *), void *argument, unsigned char quiet, TrapRecord **record) {
  KestruneActivation call;
  call.SavedTrap = TrapAddress;
  call.Quiet = quiet;
  call.Result.Ending = TrapReturned;
  call.Result.Code = 0;
  call.Result.Address = 0;
  if (*record == NULL) {
    ArmTrap();
    *record = (TrapRecord *)TrapAddress;
  } else {
    TrapAddress = (FarProcedure)*record;
  }
  call.Record = *record;
  /* The context a resume needs, as the arming saves it: nothing has been pushed since the
   * function's prologue, so the stack pointer here is the one at the recovery point. */
  uint64_t rsp;
  __asm__ __volatile__("movq %%rsp, %0" : "=r"(rsp));
  call.Rsp = rsp;
  call.Rbp = (uint64_t)__builtin_frame_address(0);
  call.Caller = (uint64_t)__builtin_return_address(0);
  uint64_t thread;
  __asm__("movq %%fs:0, %0" : "=r"(thread));
  call.Thread = thread;
  call.Outer = KestruneInnermostCall;
  KestruneInnermostCall = &call;
  {
    KestruneActivation *const leave __attribute__((cleanup(LeaveCall), unused)) = &call;
    procedure(argument);
    RecoveryPoint();
  }
  /* A trapped error took the handler out of the exit chain, a trapped halt took it out of
   * the slot: put it back. */
  /* Read field by field and put together in registers: the result was written in other widths
   * than a copy of it would read, and a load of several fresh narrower stores waits for them
   * to reach the cache. */
  const volatile TrapResult *ended = &call.Result;
  const uint32_t ending = (uint32_t)ended->Ending;
  const uint64_t first = ending | (uint64_t)(uint32_t)ended->Code << 32;
  TrapResult result;
  memcpy(&result, &first, sizeof first);
  result.Address = ended->Address;
  if (ending != TrapReturned && ExitProcedure != TerminationHandler) InstallHandler();
  return result;
}

__attribute__((no_stack_protector)) TrapResult TrapCall(void (*procedure)(void *), void *argument) {
  static TrapRecord *record;
  return Protect(procedure, argument, 0, &record);
}

__attribute__((no_stack_protector)) TrapResult QuietTrapCall(void (*procedure)(void *),
                                                             void *argument) {
  static TrapRecord *record;
  return Protect(procedure, argument, 1, &record);
}
