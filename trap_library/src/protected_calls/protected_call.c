/* Protected calls: one trap pair, compiled once, around a call of the caller's procedure.
 *
 * Each call keeps, in its activation on its own frame, the thread's trap as it found it and
 * its own trap as its arming saved it; the activations of a thread form a chain, innermost
 * first. The call puts the trap it found back on every way out:
 *  - a return, and a resume at its recovery point: the scope's cleanup;
 *  - a C++ exception passing through: the same cleanup, run while unwinding (this file is
 *    compiled with unwind tables);
 *  - a longjmp out of the procedure (as Lua, libpng and libjpeg raise their errors): the C
 *    library runs the routines of the cleanup buffers in the frames a longjmp leaves, and the
 *    call keeps one there.
 * The termination handler resumes the innermost call that is running when no trap of the
 * procedure's own is set. The chain is followed only through links that hold a live
 * activation: above the stack pointer, further out than the link before, and carrying their
 * own address scrambled with a per-process key. */
#include "protected_calls/protected_call_internal.h"

#include <stddef.h>
#include <string.h>

/* The C library's cleanup buffers (glibc exports them; <pthread.h> declares only the struct). */
extern void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer, void (*routine)(void *),
                                  void *argument);
extern void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);

/* Scrambles an activation's address; any constant unlike a stack address serves. */
#define KESTRUNE_CALL_KEY 0x6B657374726E6531u

static uintptr_t CheckOf(const KestruneCall *call) {
  return (uintptr_t)call ^ KESTRUNE_CALL_KEY;
}

/* The saved trap is the context's first fields, TrapAddress to Fired. */
#define KESTRUNE_SAVED_SIZE (offsetof(KestruneTrapContext, Fired) + 1)
_Static_assert(offsetof(KestruneSavedTrap, TrapAddress) ==
                       offsetof(KestruneTrapContext, TrapAddress) &&
                   offsetof(KestruneSavedTrap, Record) == offsetof(KestruneTrapContext, Record) &&
                   offsetof(KestruneSavedTrap, Rsp) == offsetof(KestruneTrapContext, Rsp) &&
                   offsetof(KestruneSavedTrap, Rbp) == offsetof(KestruneTrapContext, Rbp) &&
                   offsetof(KestruneSavedTrap, Caller) == offsetof(KestruneTrapContext, Caller) &&
                   offsetof(KestruneSavedTrap, Scope) == offsetof(KestruneTrapContext, Scope) &&
                   offsetof(KestruneSavedTrap, Fired) == offsetof(KestruneTrapContext, Fired),
               "a saved trap is laid out as the context's first fields");

static void Save(KestruneSavedTrap *saved, const KestruneTrapContext *traps) {
  memcpy(saved, traps, KESTRUNE_SAVED_SIZE);
}

/* The context the call's arming has just stored: what the arming took from the frame the
 * compiler knows as well (the frame pointer, its return address, the scope), and of the rest
 * only the record and the stack pointer, read in the width they were written in. */
#define KESTRUNE_SAVE_ARMED(saved, traps, scope)                                                   \
  do {                                                                                             \
    const volatile KestruneTrapContext *armed_ = (traps);                                          \
    (saved)->Record = armed_->Record;                                                              \
    (saved)->TrapAddress = (FarProcedure)(uintptr_t)(saved)->Record;                               \
    (saved)->Rsp = armed_->Rsp;                                                                    \
    (saved)->Rbp = (uint64_t)(uintptr_t)__builtin_frame_address(0);                                \
    (saved)->Caller = (uint64_t)(uintptr_t)__builtin_return_address(0);                            \
    (saved)->Scope = (scope);                                                                      \
    (saved)->Fired = 0;                                                                            \
  } while (0)

static void Restore(KestruneTrapContext *traps, const KestruneSavedTrap *saved) {
  memcpy(traps, saved, KESTRUNE_SAVED_SIZE);
}

/* The call is over: off the chain, and the trap it found is the thread's again. */
static void EndCall(KestruneCall *call) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  traps->Calls = call->Outer;
  call->Check = 0;
  Restore(traps, &call->Found);
}

/* Run by the C library when a longjmp leaves the call's frame. */
static void LeftByLongjmp(void *call) {
  EndCall((KestruneCall *)call);
}

/* The scope's cleanup: a return or a resume (the buffer is still the C library's innermost:
 * any inner call has taken its own off), or an exception passing through. */
static void LeaveCall(KestruneCall *const *call) {
  _pthread_cleanup_pop(&(*call)->Longjmp, 0);
  EndCall(*call);
}

KestruneCall *KestruneWalkCalls(uintptr_t sp) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  KestruneCall *call = (KestruneCall *)traps->Calls;
  uintptr_t inner = 0;
  while (call != NULL) {
    uintptr_t at = (uintptr_t)call;
    if (at <= inner || call->Check != CheckOf(call)) {
      /* Not a live activation: nothing from here on can be trusted. */
      call = NULL;
      break;
    }
    if (at >= sp) break; /* running: its frame is above the stack pointer */
    inner = at;          /* left unnoticed (a switch of stacks): dropped */
    call = call->Outer;
  }
  traps->Calls = call;
  return call;
}

void KestruneAdoptCall(KestruneCall *call) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  Restore(traps, &call->Own);
  traps->TrapAddress = (FarProcedure)(uintptr_t)call->Own.Record;
}

void KestruneLeaveCallsFrom(uintptr_t sp) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  KestruneCall *call = (KestruneCall *)traps->Calls;
  KestruneCall *left = NULL;
  while (call != NULL && (uintptr_t)call < sp && call->Check == CheckOf(call)) {
    left = call;
    call->Check = 0;
    call = call->Outer;
  }
  if (left == NULL) return;
  traps->Calls = call;
  /* The C library's chain of cleanup buffers goes on where the outermost call left found it:
   * popping a buffer that holds that link sets it so. */
  struct _pthread_cleanup_buffer outer = left->Longjmp;
  _pthread_cleanup_pop(&outer, 0);
}

/* Without a stack protector: the activation is the only object on the frame, and its address
 * is the chain's. */
__attribute__((always_inline, no_stack_protector)) static inline TrapResult
Protect(void (*procedure)(void *), void *argument, unsigned char quiet) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  KestruneCall call;
  Save(&call.Found, traps);
  call.Quiet = quiet;
  call.Result.Ending = TrapReturned;
  call.Result.Code = 0;
  call.Result.Address = 0;
  call.Outer = (KestruneCall *)traps->Calls;
  call.Check = CheckOf(&call);
  _pthread_cleanup_push(&call.Longjmp, LeftByLongjmp, &call);
  traps->Calls = &call;
  {
    KestruneCall *const leave __attribute__((cleanup(LeaveCall), unused)) = &call;
    ArmTrap();
    KESTRUNE_SAVE_ARMED(&call.Own, traps, &kestrune_scope);
    procedure(argument);
    RecoveryPoint();
  }
  /* Read field by field and put together in registers: the result was written in other widths
   * than a copy of it would read, and a load of several fresh narrower stores waits for them
   * to reach the cache. */
  const volatile TrapResult *ended = &call.Result;
  const uint32_t ending = (uint32_t)ended->Ending;
  const uint64_t first = ending | (uint64_t)(uint32_t)ended->Code << 32;
  TrapResult result;
  memcpy(&result, &first, sizeof first);
  result.Address = ended->Address;
  return result;
}

__attribute__((no_stack_protector)) TrapResult TrapCall(void (*procedure)(void *), void *argument) {
  return Protect(procedure, argument, 0);
}

__attribute__((no_stack_protector)) TrapResult QuietTrapCall(void (*procedure)(void *),
                                                             void *argument) {
  return Protect(procedure, argument, 1);
}
