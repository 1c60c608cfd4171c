/* SPDX-License-Identifier: MIT */
/* The thread's chain of open stretches and protected calls: following it without trusting a
 * word that a dead frame left behind, and taking off what a longjmp leaves. */
#include "arming/activation_chain.h"

/* Links followed at most: the chain is acyclic, but stack memory is not to be trusted. */
#define KESTRUNE_LONGEST_CHAIN (1u << 20)

/* The next activation out from the head, taking nothing but a link to itself on trust: the
 * head's own frames are judged by their stack pointers. */
static KestruneActivation *NextFromHead(const KestruneActivation *activation) {
  return activation->Outer == activation ? NULL : activation->Outer;
}

/* The chain's head, past every activation whose frame lies below `sp` (at or below it, where
 * `inclusive`); the outermost one passed is in `*passed`, null when none is. Null when no
 * trusted activation is left. */
static KestruneActivation *PastFramesBelow(uintptr_t sp, int inclusive,
                                           KestruneActivation **passed) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  KestruneActivation *activation = traps->Chain;
  unsigned steps = 0;
  *passed = NULL;
  while (activation != NULL && KestruneHoldsActivation(activation) &&
         (activation->Rsp < sp || (inclusive && activation->Rsp == sp)) &&
         steps++ < KESTRUNE_LONGEST_CHAIN) {
    if (traps->TrapAddress == (FarProcedure)(uintptr_t)activation->Record)
      traps->TrapAddress = activation->Found;
    *passed = activation;
    activation = NextFromHead(activation);
  }
  return activation != NULL && KestruneHoldsActivation(activation) ? activation : NULL;
}

KestruneActivation *KestruneOpenActivation(uintptr_t sp) {
  KestruneActivation *dropped;
  return KestruneThreadTraps.Chain = PastFramesBelow(sp, 0, &dropped);
}

KestruneActivation *KestruneOuterActivation(const KestruneActivation *activation) {
  KestruneActivation *outer = activation->Outer;
  if (outer == NULL || outer == activation || !KestruneHoldsActivation(outer) ||
      outer->Rsp < activation->Rsp)
    return NULL;
  return outer;
}

/* The innermost activation from `from` outwards that `matches`, through trusted links only. */
static KestruneActivation *Innermost(KestruneActivation *from,
                                     int (*matches)(const KestruneActivation *, const void *),
                                     const void *argument) {
  unsigned steps = 0;
  for (KestruneActivation *at = from; at != NULL && steps < KESTRUNE_LONGEST_CHAIN;
       at = KestruneOuterActivation(at), ++steps)
    if (matches(at, argument)) return at;
  return NULL;
}

static int HasRecord(const KestruneActivation *activation, const void *record) {
  return activation->Record == record;
}

static int IsCall(const KestruneActivation *activation, const void *unused) {
  (void)unused;
  return KestruneIsCall(activation);
}

KestruneActivation *KestruneFindActivation(KestruneActivation *from, const void *record) {
  return Innermost(from, HasRecord, record);
}

KestruneActivation *KestruneInnermostCall(KestruneActivation *from) {
  return Innermost(from, IsCall, NULL);
}

void KestruneLeaveFramesTo(uintptr_t sp) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  KestruneActivation *left;
  KestruneActivation *outer = PastFramesBelow(sp, 1, &left);
  if (left == NULL) return;
  traps->Chain = outer;
  traps->TrapAddress = left->Found;
}
