/* A protected call's activation, on its own frame, and the chain of those running. Shared by
 * the protected call (C) and the termination handler (C++). Not installed. */
#ifndef KESTRUNE_PROTECTED_CALL_INTERNAL_H
#define KESTRUNE_PROTECTED_CALL_INTERNAL_H

#include "kestrune.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestruneActivation {
  struct KestruneActivation *Outer;
  FarProcedure SavedTrap;            /* TrapAddress as the call found it */
  TrapRecord *Record;                /* the recovery record the call armed */
  uint64_t Rsp, Rbp, Caller, Thread; /* its arming context, kept apart from the record's */
  unsigned char Quiet;
  TrapResult Result;
} KestruneActivation;

/* The innermost protected call running, or null. */
extern KestruneActivation *KestruneInnermostCall __attribute__((visibility("hidden")));

#ifdef __cplusplus
}
#endif

#endif
