/* Protected calls: one trap pair, compiled once, around a call of the caller's procedure.
 *
 * The record's state can hold one context only, and a nested call arms the same record, so
 * each call keeps its own context in its activation; the termination handler puts the
 * innermost live activation's context back into the record before it resumes there. The
 * activation is taken off the chain on every way out: a return, a resume, and a C++
 * exception passing through (this file is compiled with unwind tables, and the cleanup runs
 * while unwinding). */
#include "protected_call_internal.h"

KestruneActivation *KestruneInnermostCall;

static void LeaveCall(KestruneActivation *const *activation) {
  KestruneInnermostCall = (*activation)->Outer;
  TrapAddress = (*activation)->SavedTrap;
}

static TrapResult Protect(void (*procedure)(void *), void *argument, unsigned char quiet) {
  KestruneActivation call;
  call.SavedTrap = TrapAddress;
  call.Quiet = quiet;
  call.Result.Ending = TrapReturned;
  call.Result.Code = 0;
  call.Result.Address = 0;
  ArmTrap();
  call.Record = (TrapRecord *)TrapAddress;
  const RecoveryState *state = (const RecoveryState *)TrapRecordState(call.Record);
  call.Rsp = state->Rsp;
  call.Rbp = state->Rbp;
  call.Caller = state->Caller;
  call.Thread = state->Thread;
  call.Outer = KestruneInnermostCall;
  KestruneInnermostCall = &call;
  {
    KestruneActivation *const leave __attribute__((cleanup(LeaveCall), unused)) = &call;
    procedure(argument);
    RecoveryPoint();
  }
  /* A trapped error took the handler out of the exit chain, a trapped halt took it out of
   * the slot: put it back. */
  if (call.Result.Ending != TrapReturned && ExitProcedure != TerminationHandler) InstallHandler();
  return call.Result;
}

TrapResult TrapCall(void (*procedure)(void *), void *argument) {
  return Protect(procedure, argument, 0);
}

TrapResult QuietTrapCall(void (*procedure)(void *), void *argument) {
  return Protect(procedure, argument, 1);
}
