/* SPDX-License-Identifier: MIT */
/* The thread's chain of open stretches and protected calls: following it without trusting a
 * word that a dead frame left behind, and taking off what a longjmp leaves. */
#include "arming/activation_chain.h"

/* Links followed at most: the chain is acyclic, but stack memory is not to be trusted. */
#define KESTRUNE_LONGEST_CHAIN (1u << 20)

KestruneActivation *KestruneOpenActivation(uintptr_t sp) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  KestruneActivation *activation = traps->Chain;
  unsigned steps = 0;
  while (activation != NULL && KestruneHoldsActivation(activation) && activation->Rsp < sp &&
         steps++ < KESTRUNE_LONGEST_CHAIN) {
    if (traps->TrapAddress == (FarProcedure)(uintptr_t)activation->Record)
      traps->TrapAddress = activation->Found;
    activation = activation->Outer == activation ? NULL : activation->Outer;
  }
  if (activation != NULL && !KestruneHoldsActivation(activation)) activation = NULL;
  traps->Chain = activation;
  return activation;
}

KestruneActivation *KestruneOuterActivation(const KestruneActivation *activation) {
  KestruneActivation *outer = activation->Outer;
  if (outer == NULL || outer == activation || !KestruneHoldsActivation(outer) ||
      outer->Rsp < activation->Rsp)
    return NULL;
  return outer;
}

KestruneActivation *KestruneFindActivation(KestruneActivation *from, const void *record) {
  unsigned steps = 0;
  for (KestruneActivation *at = from; at != NULL && steps < KESTRUNE_LONGEST_CHAIN;
       at = KestruneOuterActivation(at), ++steps)
    if (at->Record == record) return at;
  return NULL;
}

KestruneActivation *KestruneInnermostCall(KestruneActivation *from) {
  unsigned steps = 0;
  for (KestruneActivation *at = from; at != NULL && steps < KESTRUNE_LONGEST_CHAIN;
       at = KestruneOuterActivation(at), ++steps)
    if (KestruneIsCall(at)) return at;
  return NULL;
}

void KestruneLeaveFramesTo(uintptr_t sp) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  KestruneActivation *activation = traps->Chain, *left = NULL;
  unsigned steps = 0;
  while (activation != NULL && KestruneHoldsActivation(activation) && activation->Rsp <= sp &&
         steps++ < KESTRUNE_LONGEST_CHAIN) {
    left = activation;
    activation = activation->Outer;
  }
  if (left == NULL) return;
  traps->Chain = activation != NULL && KestruneHoldsActivation(activation) ? activation : NULL;
  traps->TrapAddress = left->Found;
}
