/* Protected calls: each call's activation, on its own frame, in the thread's chain as an open
 * stretch's is. Shared by the protected call (C) and the termination handler (C++). Not
 * installed. */
#ifndef KESTRUNE_PROTECTED_CALL_INTERNAL_H
#define KESTRUNE_PROTECTED_CALL_INTERNAL_H

#include "arming/activation_chain.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestruneCall {
  KestruneActivation Stretch; /* first: the chain links the call by it */
  TrapResult Result;          /* how the call ended, written by the resume that ends it */
} KestruneCall;

/* The protected call whose activation `activation` is (KestruneIsCall). */
static inline KestruneCall *KestruneCallOf(KestruneActivation *activation) {
  return KESTRUNE_CAST(KestruneCall *, activation);
}

#ifdef __cplusplus
}
#endif

#endif
