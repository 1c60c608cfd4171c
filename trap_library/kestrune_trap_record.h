/* The trap record that every trap sequence lays down in the code, and the tables that
 * tell start-up where the sequences are.
 *
 *   entry R              a recovery point's R lies 3 bytes before a 64-byte boundary
 *   |
 *   R+0   EB xx              jmp over the record to the sequence's code (2 bytes)
 *   R+2   90                 filler, completing the 3-byte entry
 *   R+3   24 54 52 41 50 24  TrapSignature "$TRAP$"
 *   R+9   00                 terminator
 *   R+10  Fired              recovery point only: 0 idle or armed, 1 fired
 *   R+11  SavedContext       recovery point only: 7 x 8 bytes, little-endian
 *           R+11 RSP  R+19 RBP  R+27 RBX  R+35 R12  R+43 R13  R+51 R14  R+59 R15
 *   R+67  recovery code
 *
 * In an arming sequence the arming code follows directly at R+10 (EB 08), in a recovery
 * point the recovery code at R+67 (EB 41). Both records are zero in the program image but
 * for the entry and the signature. A recovery point comes after a jump over 0xCC padding
 * that aligns its R+3 to R+66 to one 64-byte cache line, which the arming's stores then
 * share with no instruction. */
#ifndef KESTRUNE_TRAP_RECORD_H
#define KESTRUNE_TRAP_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRUNE_SIGNATURE_OFFSET     3
#define KESTRUNE_FIRED_OFFSET         10
#define KESTRUNE_CONTEXT_OFFSET       11
#define KESTRUNE_RECOVERY_CODE_OFFSET 67

/* The six bytes "$TRAP$" at R+3 of every record. */
extern const unsigned char TrapSignature[6];

typedef struct SavedContext {
  uint64_t Rsp, Rbp, Rbx, R12, R13, R14, R15;
} SavedContext;

typedef struct __attribute__((packed)) TrapRecord {
  unsigned char Entry[3];
  unsigned char Signature[6];
  unsigned char Terminator;
  unsigned char Fired;  /* recovery point only */
  SavedContext Context; /* recovery point only */
} TrapRecord;

/* Every arming sequence adds one of these to the section kestrune_arms, and every recovery
 * point a RecoveryEntry to kestrune_recoveries. Order is the sequence's place in its source
 * file (it grows from one sequence to the next within a translation unit).
 *
 * Start-up binds each arming once and leaves the result in Binding: the recovery record it
 * belongs to, or 0. The binding only depends on code, which never changes, so arming then
 * costs a load instead of a scan of up to 16 KiB. The recovery entries also tell start-up
 * which pages of code the records make writable. */
typedef struct ArmEntry {
  const unsigned char *Entry;
  TrapRecord *Binding;
  uint64_t Order;
} ArmEntry;

typedef struct RecoveryEntry {
  TrapRecord *Entry;
  uint64_t Order;
} RecoveryEntry;

#ifdef __cplusplus
}
#endif

#endif
