/* SPDX-License-Identifier: MIT */
/* Protected calls: each call's activation, on its own frame, in the thread's chain as an open
 * stretch's is. Shared by the protected call (C) and the termination handler (C++). Not
 * installed. */
#ifndef KESTRUNE_PROTECTED_CALL_INTERNAL_H
#define KESTRUNE_PROTECTED_CALL_INTERNAL_H

#include "arming/activation_chain.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KestruneCall;

/* What ends a call of the C++ form that an error or a halt cut short: unwinds the frames
 * between the termination and the call, running their cleanups, and resumes the call at its
 * recovery point. Returns, having changed nothing, when those frames cannot be unwound; the
 * resume then cuts them. */
typedef void (*KestruneCallUnwinder)(struct KestruneCall *call);

typedef struct KestruneCall {
  KestruneActivation Stretch;  /* first: the chain links the call by it */
  TrapResult Result;           /* how the call ended, written by the resume that ends it */
  KestruneCallUnwinder Unwind; /* null for the C form: a resume cuts the frames it leaves */
} KestruneCall;

/* The protected call whose resume unwinds with `unwind`; `kind` is KESTRUNE_KIND_CALL or
 * KESTRUNE_KIND_QUIET_CALL. */
TrapResult KestruneUnwindingCall(void (*procedure)(void *), void *argument, unsigned kind,
                                 KestruneCallUnwinder unwind) __attribute__((visibility("hidden")));

/* The protected call whose activation `activation` is (KestruneIsCall). */
static inline KestruneCall *KestruneCallOf(KestruneActivation *activation) {
  return KESTRUNE_CAST(KestruneCall *, activation);
}

#ifdef __cplusplus
}
#endif

#endif
