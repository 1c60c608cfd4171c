/* The trap record that every trap sequence lays down in the code, and the live state in
 * writable data that each record leads to. Code is never written: everything that changes at
 * run time is in the state.
 *
 *   entry R
 *   R+0   EB 0D              jmp R+15, to the sequence's code
 *   R+2   90                 filler, completing the 3-byte entry
 *   R+3   24 54 52 41 50 24  TrapSignature "$TRAP$"
 *   R+9   00                 terminator
 *   R+10  00                 the place of Fired; stays 0 (the live Fired is in the state)
 *   R+11  rel32              the record's state, relative to R+11: state = R+11 + rel32
 *   R+15  the sequence's code
 *
 * The state of a recovery point (RecoveryState) holds Fired and the context a resume needs;
 * that of an arming (ArmState) the recovery point it is bound to. Both begin with the same
 * header, whose Kind tells them apart and carries the layout version: an object compiled
 * against another layout refers to other symbols (KestruneBindArmingV2 and the like) and does
 * not link.
 *
 * States lie in the section .data.kestrune_trap_v2; the records in the code that the
 * sequences belong to. */
#ifndef KESTRUNE_TRAP_RECORD_H
#define KESTRUNE_TRAP_RECORD_H

#include "kestrune_runtime.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRUNE_SIGNATURE_OFFSET 3
#define KESTRUNE_FIRED_OFFSET     10
#define KESTRUNE_STATE_OFFSET     11
#define KESTRUNE_CODE_OFFSET      15

/* Kind words of the two states: "KTA2" and "KTR2" read as little-endian. */
#define KESTRUNE_ARM_KIND      0x3241544Bu
#define KESTRUNE_RECOVERY_KIND 0x3252544Bu

/* The six bytes "$TRAP$" at R+3 of every record. */
extern const unsigned char TrapSignature[6] KESTRUNE_LINK_NAME(TrapSignature);

typedef struct __attribute__((packed)) TrapRecord {
  unsigned char Entry[3];
  unsigned char Signature[6];
  unsigned char Terminator;
  unsigned char FiredPlace; /* 0 in the image and never written */
  int32_t State;            /* the state, relative to the address of this field */
} TrapRecord;

/* Where a sequence comes from: its source file and its place in the translation unit's
 * sequences (__COUNTER__). Copies of one sequence (inlined, unrolled) share it. */
typedef struct TrapStateHeader {
  uint32_t Kind;
  int32_t File;   /* the source file's name, relative to the address of this field */
  uint64_t Order; /* __COUNTER__ at the sequence */
} TrapStateHeader;

/* The live state of a recovery point: what arming saves and the termination reads. */
typedef struct RecoveryState {
  TrapStateHeader Header;
  uint64_t Rsp;        /* the arming point's stack pointer ... */
  uint64_t Rbp;        /* ... and frame pointer */
  uint64_t Caller;     /* the return address of the arming frame, as it was at the arming */
  uint64_t Thread;     /* the arming thread (its thread pointer) */
  unsigned char Fired; /* 0 idle or armed, 1 fired */
} RecoveryState;

/* The live state of an arming: the recovery point it binds to, found at its first pass. */
typedef struct ArmState {
  TrapStateHeader Header;
  TrapRecord *Recovery; /* the bound record, or null */
  RecoveryState *Bound; /* its state; null before the first pass, 1 when it binds nothing */
} ArmState;

/* The live state a record leads to. */
#ifdef __cplusplus
#define KESTRUNE_UNBOUND (reinterpret_cast<RecoveryState *>(1))
static inline void *TrapRecordState(const TrapRecord *record) {
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(&record->State) + record->State);
}
#else
#define KESTRUNE_UNBOUND ((RecoveryState *)1)
static inline void *TrapRecordState(const TrapRecord *record) {
  return (void *)((uintptr_t)&record->State + (uintptr_t)(intptr_t)record->State);
}
#endif

#ifdef __cplusplus
}
#endif

#endif
