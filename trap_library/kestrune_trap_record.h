/* SPDX-License-Identifier: MIT */
/* The trap record that every trap sequence lays down in the code, its descriptor, the
 * activation of an open stretch, and the per-thread trap state that the sequences and the
 * termination share. Code is never written: everything that changes at run time is data on
 * the arming frame or thread-local.
 *
 * A record, at its entry R, in the code of the function that armed the trap (out of line,
 * after the function's body):
 *
 *   R+0   EB 0D              jmp R+15, to the record's code
 *   R+2   90                 filler, completing the 3-byte entry
 *   R+3   24 54 52 41 50 24  TrapSignature "$TRAP$"
 *   R+9   00                 terminator
 *   R+10  00                 the place of Fired; stays 0 (a record fires by being resumed)
 *   R+11  rel32              the record's descriptor, relative to R+11
 *   R+15  the recovery code  [endbr64 where the program is built for indirect-branch
 *                            tracking] loads the arming point's RSP and RBP from the thread's
 *                            innermost activation and jumps to where the compiler placed the
 *                            recovery point
 *
 * The descriptor (TrapDescriptor) lies in the read-only section kestrune_traps_v4 and says
 * what the record is and where in the source its arming stands. Its kind words carry the
 * layout version, and so does the one function the sequences call (KestruneEnterThreadV4): an
 * object compiled against another layout does not link.
 *
 * An open stretch is an activation (KestruneActivation) on the frame that armed it, linked
 * into its thread's chain, innermost first; a protected call's activation is the same, inside
 * the call's own. The thread's state (KestruneTrapContext) begins with TrapAddress, which is
 * the same object under its own name, then the chain. */
#ifndef KESTRUNE_TRAP_RECORD_H
#define KESTRUNE_TRAP_RECORD_H

#include "kestrune_runtime.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#define KESTRUNE_CAST(type, value) reinterpret_cast<type>(value)
#else
#define KESTRUNE_CAST(type, value) ((type)(value))
#endif

#define KESTRUNE_SIGNATURE_OFFSET  3
#define KESTRUNE_FIRED_OFFSET      10
#define KESTRUNE_DESCRIPTOR_OFFSET 11
#define KESTRUNE_CODE_OFFSET       15

/* A macro's expansion as a string literal; any number of arguments, commas and all. */
#define KESTRUNE_STRING(...)        #__VA_ARGS__
#define KESTRUNE_EXPAND_STRING(...) KESTRUNE_STRING(__VA_ARGS__)

/* The head every record begins with, R+0 to R+10: read as C data by IsTrapHead() and written
 * as `.byte` data by the sequences, both from this one list. */
/* clang-format off */
#define KESTRUNE_RECORD_HEAD_BYTES                                                                 \
  0xEB, 0x0D,                         /* R+0  jmp R+15 */                                          \
  0x90,                               /* R+2  filler */                                            \
  0x24, 0x54, 0x52, 0x41, 0x50, 0x24, /* R+3  "$TRAP$" */                                          \
  0x00,                               /* R+9  terminator */                                        \
  0x00                                /* R+10 FiredPlace */
/* clang-format on */

/* Kind words of the descriptors, "KTR4" and "KTL4" read as little-endian: an arming with its
 * recovery point, and an arming that stands alone (and binds nothing). The _WORD forms are the
 * same numbers without their suffix, for the sequences' assembly. */
#define KESTRUNE_RECOVERY_KIND_WORD 0x3452544B
#define KESTRUNE_ALONE_KIND_WORD    0x344C544B
#define KESTRUNE_UNSIGNED_(word)    word##u
#define KESTRUNE_UNSIGNED(word)     KESTRUNE_UNSIGNED_(word)
#define KESTRUNE_RECOVERY_KIND      KESTRUNE_UNSIGNED(KESTRUNE_RECOVERY_KIND_WORD)
#define KESTRUNE_ALONE_KIND         KESTRUNE_UNSIGNED(KESTRUNE_ALONE_KIND_WORD)

/* The six bytes "$TRAP$" at R+3 of every record. */
extern const unsigned char TrapSignature[6] KESTRUNE_LINK_NAME(TrapSignature);

typedef struct __attribute__((packed)) TrapRecord {
  unsigned char Entry[3];
  unsigned char Signature[6];
  unsigned char Terminator;
  unsigned char FiredPlace; /* 0 in the image and never written */
  int32_t Descriptor;       /* relative to the address of this field */
} TrapRecord;

typedef struct TrapDescriptor {
  uint32_t Kind;
  int32_t File;  /* the source file's name, relative to the address of this field */
  uint32_t Line; /* the arming's line */
  uint32_t Reserved;
} TrapDescriptor;

/* An open stretch, on the frame that armed it: what a resume needs, and what leaving the
 * stretch puts back. A protected call's activation begins with one. */
typedef struct KestruneActivation {
  struct KestruneActivation *Outer; /* +0  the enclosing one on the thread's chain, or null */
  uintptr_t Check;                  /* +8  ~(its address | its kind bits) ^ Outer */
  FarProcedure Found;               /* +16 TrapAddress as the arming found it */
  const void *Record;               /* +24 the arming's record */
  uint64_t Rsp;                     /* +32 the arming point's stack pointer ... */
  uint64_t Rbp;                     /* +40 ... and frame pointer */
  uint64_t Caller; /* +48 the frame's return address, when KESTRUNE_KIND_CALLER is set */
  uint64_t Ssp;    /* +56 the shadow-stack pointer, in a program built for shadow stacks */
} KestruneActivation;

/* Kind bits of an activation, kept in its Check word (plain numbers: the sequences' assembly
 * takes them as text too). */
#define KESTRUNE_KIND_STRETCH    0 /* a stretch of the program's */
#define KESTRUNE_KIND_CALL       1 /* a protected call */
#define KESTRUNE_KIND_QUIET_CALL 2 /* a quiet protected call */
#define KESTRUNE_KIND_CALLER     4 /* Caller holds the arming frame's return address */
#define KESTRUNE_KIND_MASK       7

/* The trap state of one thread. */
typedef struct KestruneTrapContext {
  FarProcedure TrapAddress;   /* +0  the thread's TrapAddress */
  KestruneActivation *Chain;  /* +8  the innermost open stretch or protected call */
  unsigned char Entered;      /* +16 the thread's signal and emergency stacks are set up */
  unsigned char Reserved[47]; /* +17 */
} KestruneTrapContext;

extern __thread KestruneTrapContext KestruneThreadTraps __attribute__((tls_model("initial-exec")));

/* The fields' byte offsets, which the sequences' assembly names (as text, through
 * KESTRUNE_EXPAND_STRING). */
#define KESTRUNE_CONTEXT_TRAP_ADDRESS 0
#define KESTRUNE_CONTEXT_CHAIN        8
#define KESTRUNE_CONTEXT_ENTERED      16
#define KESTRUNE_ACTIVATION_OUTER     0
#define KESTRUNE_ACTIVATION_CHECK     8
#define KESTRUNE_ACTIVATION_FOUND     16
#define KESTRUNE_ACTIVATION_RECORD    24
#define KESTRUNE_ACTIVATION_RSP       32
#define KESTRUNE_ACTIVATION_RBP       40
#define KESTRUNE_ACTIVATION_CALLER    48
#define KESTRUNE_ACTIVATION_SSP       56

/* The offsets above and the record's, checked against the structs in every program that
 * includes this header. */
#ifdef __cplusplus
#define KESTRUNE_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define KESTRUNE_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
/* clang-format off */
#define KESTRUNE_LAID_OUT_FIELDS(X)                                                                \
  X(KestruneTrapContext, TrapAddress, CONTEXT_TRAP_ADDRESS)                                        \
  X(KestruneTrapContext, Chain,       CONTEXT_CHAIN)                                               \
  X(KestruneTrapContext, Entered,     CONTEXT_ENTERED)                                             \
  X(KestruneActivation,  Outer,       ACTIVATION_OUTER)                                            \
  X(KestruneActivation,  Check,       ACTIVATION_CHECK)                                            \
  X(KestruneActivation,  Found,       ACTIVATION_FOUND)                                            \
  X(KestruneActivation,  Record,      ACTIVATION_RECORD)                                           \
  X(KestruneActivation,  Rsp,         ACTIVATION_RSP)                                              \
  X(KestruneActivation,  Rbp,         ACTIVATION_RBP)                                              \
  X(KestruneActivation,  Caller,      ACTIVATION_CALLER)                                           \
  X(KestruneActivation,  Ssp,         ACTIVATION_SSP)
/* clang-format on */
#define KESTRUNE_CHECK_FIELD(type, field, name)                                                    \
  KESTRUNE_STATIC_ASSERT(offsetof(type, field) == KESTRUNE_##name,                                 \
                         #type "." #field " lies at KESTRUNE_" #name);
KESTRUNE_LAID_OUT_FIELDS(KESTRUNE_CHECK_FIELD)
KESTRUNE_STATIC_ASSERT(offsetof(TrapRecord, Signature) == KESTRUNE_SIGNATURE_OFFSET,
                       "TrapRecord.Signature lies at KESTRUNE_SIGNATURE_OFFSET");
KESTRUNE_STATIC_ASSERT(offsetof(TrapRecord, FiredPlace) == KESTRUNE_FIRED_OFFSET,
                       "TrapRecord.FiredPlace lies at KESTRUNE_FIRED_OFFSET");
KESTRUNE_STATIC_ASSERT(offsetof(TrapRecord, Descriptor) == KESTRUNE_DESCRIPTOR_OFFSET,
                       "TrapRecord.Descriptor lies at KESTRUNE_DESCRIPTOR_OFFSET");

/* Whether a record begins at `at`: its head, R+0 to R+10. */
static inline int IsTrapHead(const void *at) {
  static const unsigned char head[] = {KESTRUNE_RECORD_HEAD_BYTES};
  return memcmp(at, head, sizeof head) == 0;
}

static inline const TrapDescriptor *TrapRecordDescriptor(const TrapRecord *record) {
  return KESTRUNE_CAST(const TrapDescriptor *,
                       KESTRUNE_CAST(intptr_t, &record->Descriptor) + record->Descriptor);
}

static inline const char *TrapDescriptorFile(const TrapDescriptor *descriptor) {
  return KESTRUNE_CAST(const char *, KESTRUNE_CAST(intptr_t, &descriptor->File) + descriptor->File);
}

/* The thread enters the runtime's signal handling (its own alternate and emergency stacks,
 * the fault signals unblocked); called by an arming the first time it runs on a thread. */
void KestruneEnterThreadV4(void);

#ifdef __cplusplus
}
#endif

#endif
