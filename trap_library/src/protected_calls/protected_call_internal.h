/* Protected calls: each call's activation, on its own frame, and the thread's chain of those
 * running. Shared by the protected call (C) and the termination handler (C++). Not installed. */
#ifndef KESTRUNE_PROTECTED_CALL_INTERNAL_H
#define KESTRUNE_PROTECTED_CALL_INTERNAL_H

#include "kestrune.h"

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What of the thread's trap state a protected call keeps and puts back: its first fields, in
 * the same layout (checked in protected_call.c). */
typedef struct KestruneSavedTrap {
  FarProcedure TrapAddress;
  const TrapRecord *Record;
  uint64_t Rsp, Rbp, Caller;
  const void *Scope;
  unsigned char Fired;
} KestruneSavedTrap;

typedef struct KestruneCall {
  struct KestruneCall *Outer; /* the next call out, higher on the same stack */
  uintptr_t Check;            /* the activation's address, scrambled: tells it from reused stack */
  KestruneSavedTrap Found;    /* the thread's trap as the call found it */
  KestruneSavedTrap Own;      /* the call's own trap, as its arming saved it */
  unsigned char Quiet;
  TrapResult Result;
  /* The C library runs this buffer's routine when a longjmp leaves the call's frame. */
  struct _pthread_cleanup_buffer Longjmp;
} KestruneCall;

/* The innermost protected call running on this thread whose frame lies at or above `sp`;
 * calls below it, and links that do not hold a live activation, are dropped. Null when none. */
KestruneCall *KestruneWalkCalls(uintptr_t sp) __attribute__((visibility("hidden")));
static inline KestruneCall *KestruneInnermostCall(uintptr_t sp) {
  return KestruneThreadTraps.Calls == NULL ? NULL : KestruneWalkCalls(sp);
}

/* Makes the call's own trap the thread's: TrapAddress names its record again. */
void KestruneAdoptCall(KestruneCall *call) __attribute__((visibility("hidden")));

/* A resume to the stack pointer `sp` leaves every protected call whose frame lies below it. */
void KestruneLeaveCallsFrom(uintptr_t sp) __attribute__((visibility("hidden")));
static inline void KestruneLeaveCallsBelow(uintptr_t sp) {
  if (KestruneThreadTraps.Calls != NULL) KestruneLeaveCallsFrom(sp);
}

/* Whether the call is a quiet one, which has no report written for an error it takes. */
static inline int KestruneCallIsQuiet(const KestruneCall *call) {
  return call->Quiet;
}

/* The call's own trap cannot be resumed: the call is passed by, and the dispatch goes on to
 * the calls further out. Its activation stays valid for its own way out. */
static inline void KestruneDropCall(const KestruneCall *call) {
  KestruneThreadTraps.Calls = call->Outer;
}

/* Whether `record` is the call's own trap record. */
static inline int KestruneCallOwns(const KestruneCall *call, const TrapRecord *record) {
  return call->Own.Record == record;
}

/* A resume of the thread's context `traps` is about to end the call, when the context is the
 * call's own: it learns how, and the answer is true. */
static inline int KestruneCallEnded(KestruneCall *call, const KestruneTrapContext *traps,
                                    TrapEnding ending, int16_t code, uint32_t address) {
  if (call->Own.Rsp != traps->Rsp || call->Own.Record != traps->Record) return 0;
  call->Result.Ending = ending;
  call->Result.Code = code;
  call->Result.Address = address;
  return 1;
}

#ifdef __cplusplus
}
#endif

#endif
