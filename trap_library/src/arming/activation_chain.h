/* SPDX-License-Identifier: MIT */
/* The thread's chain of open stretches and protected calls, as the termination and the
 * longjmp family read and change it. The sequences push an activation at its arming and pop
 * it when its stretch is left (kestrune_trap_sequences.h); everything here is for the ways a
 * stretch ends that its own code never sees. Not installed. */
#ifndef KESTRUNE_ACTIVATION_CHAIN_H
#define KESTRUNE_ACTIVATION_CHAIN_H

#include "kestrune.h"

#ifdef __cplusplus
#define KESTRUNE_NARROW(value) static_cast<unsigned>(value)
#define KESTRUNE_WORD(value)   static_cast<uintptr_t>(value)
extern "C" {
#else
#define KESTRUNE_NARROW(value) ((unsigned)(value))
#define KESTRUNE_WORD(value)   ((uintptr_t)(value))
#endif

/* The check word gives back the activation's address and kind bits, where neither it nor the
 * link beside it has been written over since the arming. */
static inline uintptr_t KestruneUnscrambledCheck(const KestruneActivation *activation) {
  return ~(activation->Check ^ KESTRUNE_CAST(uintptr_t, activation->Outer));
}

/* Whether `activation` holds a live activation's check word: tells one from stack memory
 * that something else has written since, its link to the next one out included (which the
 * chain then follows). */
static inline int KestruneHoldsActivation(const KestruneActivation *activation) {
  return (KestruneUnscrambledCheck(activation) & ~KESTRUNE_WORD(KESTRUNE_KIND_MASK)) ==
         KESTRUNE_CAST(uintptr_t, activation);
}

static inline unsigned KestruneKindOf(const KestruneActivation *activation) {
  return KESTRUNE_NARROW(KestruneUnscrambledCheck(activation) & KESTRUNE_KIND_MASK);
}

/* Whether the activation is a protected call's, and a quiet one's. */
static inline int KestruneIsCall(const KestruneActivation *activation) {
  return (KestruneKindOf(activation) & (KESTRUNE_KIND_CALL | KESTRUNE_KIND_QUIET_CALL)) != 0;
}
static inline int KestruneIsQuietCall(const KestruneActivation *activation) {
  return (KestruneKindOf(activation) & KESTRUNE_KIND_QUIET_CALL) != 0;
}

/* The innermost open activation for an error whose stack pointer is `sp`. Activations whose
 * frame lies below `sp` were left unseen (their frames have returned): they go off the chain,
 * and TrapAddress, where it names one of them, becomes what that one's arming found. Null when
 * none is open, and then the chain is empty. */
KestruneActivation *KestruneOpenActivation(uintptr_t sp) __attribute__((visibility("hidden")));

/* The next activation out from `activation`, when its link can be trusted: it holds a live
 * activation whose frame lies no further in. Null otherwise. */
KestruneActivation *KestruneOuterActivation(const KestruneActivation *activation)
    __attribute__((visibility("hidden")));

/* The innermost open activation, from `from` outwards, whose record is `record`; null when
 * none is. */
KestruneActivation *KestruneFindActivation(KestruneActivation *from, const void *record)
    __attribute__((visibility("hidden")));

/* The innermost protected call, from `from` outwards; null when none is open. */
KestruneActivation *KestruneInnermostCall(KestruneActivation *from)
    __attribute__((visibility("hidden")));

/* A jump to the stack pointer `sp` (a longjmp's target) leaves every activation whose frame
 * lies at or below it: they go off the chain, and TrapAddress becomes what the outermost of
 * them found. */
void KestruneLeaveFramesTo(uintptr_t sp) __attribute__((visibility("hidden")));

/* Finds, at start-up, the definitions of the longjmp family that the library's own pass the
 * jump on to (left_by_longjmp.c). */
void KestruneFindLongjmps(void) __attribute__((visibility("hidden")));

#ifdef __cplusplus
}
#endif

#endif
