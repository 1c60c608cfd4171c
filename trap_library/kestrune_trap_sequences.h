/* ArmTrap() and RecoveryPoint(): the two trap sequences, laid down in the calling function's
 * own code. The record layout is drawn in kestrune_trap_record.h.
 *
 *   ArmTrap();
 *   ... the stretch ...
 *   RecoveryPoint();
 *
 * ArmTrap() opens a block that RecoveryPoint() closes, so the two stand in one block of one
 * function. The arming is an `asm goto` whose one target is the recovery point: the compiler
 * knows that control can arrive after RecoveryPoint() straight from the arming, with memory as
 * it stands and every register but RSP and RBP changed. So it keeps no conclusion of the
 * stretch's (a condition, a range, a non-null pointer, a dead store) past the recovery point,
 * never drops a recovery point whose arming it keeps, and profiles stay flow-consistent. The
 * arming also knows where the compiler put the recovery point, in whatever copy of the
 * function, block order or cold part: binding is done by the compiler.
 *
 * At run time the arming points the thread's TrapAddress at its record and saves the stack
 * and frame pointers, the frame's return address and the stretch's scope in the thread's
 * state. When the termination dispatches to the record, the recovery code puts the two
 * pointers back, sets TrapAddress to nil and goes on at the recovery point. Passing the
 * recovery point, either way, leaves the stretch: TrapAddress may still name the record, but
 * the trap is no longer resumed (a later error or halt ends the program as if none were set).
 *
 * Caller limits:
 *  - ArmTrap() and its RecoveryPoint() stand in the same block, ArmTrap() first. Variables
 *    declared inside the stretch end at RecoveryPoint().
 *  - Leave the stretch through its recovery point. A stretch left by return, break, goto or
 *    longjmp stays armed until the next arming on the thread; a trap is resumed only while
 *    the frame that armed it is live (see the reference for what is checked).
 *  - Objects with destructors cannot be created inside the stretch (the compiler refuses the
 *    jump past them). Clang 14 also refuses them, and variables with cleanups, anywhere
 *    between two pairs of one function: give each pair a function of its own there.
 *  - A local variable changed inside the stretch and read after the recovery point must be
 *    volatile: its register copy is not restored.
 *  - After a fired recovery point, call InstallHandler() to have the next error reported and
 *    trapped again.
 * A trap is resumed only on the thread that armed it, into the activation that armed it while
 * it is live; otherwise the termination goes on as if no trap were set.
 *
 * ArmTrapAlone() is an arming without a recovery point: it lays down its record and binds
 * nothing (TrapAddress stays as it was).
 *
 * The short names ArmTrap, RecoveryPoint and ArmTrapAlone are defined unless the program
 * defines KESTRUNE_NO_SHORT_NAMES before including kestrune.h; the KESTRUNE_ forms always
 * are. */
#ifndef KESTRUNE_TRAP_SEQUENCES_H
#define KESTRUNE_TRAP_SEQUENCES_H

#include "kestrune_trap_record.h"

/* clang-format off */

#ifdef __AVX512F__
#define KESTRUNE_CLOBBERS_AVX512                                                   \
  "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",          \
  "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31",          \
  "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7",
#else
#define KESTRUNE_CLOBBERS_AVX512
#endif

/* Every register but RSP and RBP: what the arming may change, and what a resume changes. */
#define KESTRUNE_CLOBBERS_ALL                                                      \
  "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11",              \
  "r12", "r13", "r14", "r15",                                                      \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",                  \
  "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15",            \
  KESTRUNE_CLOBBERS_AVX512                                                         \
  "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)",             \
  "cc", "memory"

/* The sequences' assembly is AT&T; a program built with -masm=intel gets it all the same. */
#define KESTRUNE_ASM_BEGIN "{|.att_syntax prefix\n\t}"
#define KESTRUNE_ASM_END   "{|.intel_syntax noprefix\n\t}"

/* A field of the thread's state, with RAX holding &KestruneThreadTraps (an initial-exec
 * offset from FS): KESTRUNE_CONTEXT_FIELD(RSP) is "%%fs:16(%%rax)". */
#define KESTRUNE_CONTEXT_FIELD(field)                                              \
  "%%fs:" KESTRUNE_EXPAND_STRING(KESTRUNE_CONTEXT_##field) "(%%rax)"

/* A record's descriptor, and the source file's name (labels unique to the asm statement). */
#define KESTRUNE_DESCRIPTOR(kind)                                                  \
  ".pushsection kestrune_traps_v3, \"a\", @progbits\n\t"                           \
  ".balign 4\n"                                                                    \
  ".Lkestrune_descriptor%=:\t.long " kind "\n\t" /* +0  Kind                   */  \
  ".long .Lkestrune_file%= - .\n\t"              /* +4  File                   */  \
  ".long " KESTRUNE_EXPAND_STRING(__LINE__) "\n\t" /* +8 Line                  */  \
  ".long 0\n\t"                                  /* +12                        */  \
  ".popsection\n\t"                                                                \
  ".pushsection .rodata.str1.1, \"aMS\", @progbits, 1\n"                           \
  ".Lkestrune_file%=:\t.asciz \"" __FILE__ "\"\n\t"                                \
  ".popsection\n\t"

/* The record's head at its entry R (kestrune_trap_record.h), R+0 to R+14: the head's bytes,
 * then the descriptor relative to R+11. The record's code follows at R+15. */
#define KESTRUNE_RECORD_HEAD                                                       \
  ".Lkestrune_record%=:\n\t"                                                       \
  ".byte " KESTRUNE_EXPAND_STRING(KESTRUNE_RECORD_HEAD_BYTES) "\n\t"               \
  ".long .Lkestrune_descriptor%= - .\n\t"

/* Whether leaving the pair's block any way (return, break, goto, an exception) disarms its
 * trap: the stretch's scope has a cleanup. Clang 14 refuses any asm goto of a function that
 * might pass a cleanup's scope on its way to any label of the function, so there only passing
 * the recovery point does. */
#ifdef __clang__
#define KESTRUNE_LEAVES_AT_SCOPE_END 0
#define KESTRUNE_SCOPE_CLEANUP
#define KESTRUNE_LEAVE_AT_RECOVERY KestruneLeaveStretch(&kestrune_scope);
#else
#define KESTRUNE_LEAVES_AT_SCOPE_END 1
#define KESTRUNE_SCOPE_CLEANUP __attribute__((cleanup(KestruneLeaveStretch)))
#define KESTRUNE_LEAVE_AT_RECOVERY
#endif

/* The scope's address goes into the assembly as a memory operand, which the compiler writes
 * relative to RSP or RBP. Under AddressSanitizer a local may lie where only another register
 * reaches it, and every other one is taken: the compiler stores the scope itself there. */
#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_SCOPE_BY_COMPILER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_SCOPE_BY_COMPILER 1
#endif
#endif
#ifdef KESTRUNE_SCOPE_BY_COMPILER
#define KESTRUNE_STORE_SCOPE KestruneThreadTraps.Scope = &kestrune_scope;
#define KESTRUNE_SCOPE_TO_RDX
#define KESTRUNE_SCOPE_FROM_RDX
#define KESTRUNE_SCOPE_OPERAND
#else
#define KESTRUNE_STORE_SCOPE
#define KESTRUNE_SCOPE_TO_RDX "{leaq %[scope], %%rdx|lea rdx, %[scope]}\n\t"
#define KESTRUNE_SCOPE_FROM_RDX "movq %%rdx, " KESTRUNE_CONTEXT_FIELD(SCOPE) "\n\t"
#define KESTRUNE_SCOPE_OPERAND [scope] "m"(kestrune_scope)
#endif

/* The recovery point's label, local to the pair's block, and the stretch's scope: hidden from
 * -Wshadow when pairs nest, and from -Wpedantic (local labels are an extension of C). */
#define KESTRUNE_OPEN_PAIR                                                         \
  _Pragma("GCC diagnostic push")                                                   \
  _Pragma("GCC diagnostic ignored \"-Wpedantic\"")                                 \
  _Pragma("GCC diagnostic ignored \"-Wshadow\"")                                   \
  {                                                                                \
    __label__ kestrune_recovery;                                                   \
    char kestrune_scope KESTRUNE_SCOPE_CLEANUP;                                    \
    _Pragma("GCC diagnostic pop")

/* ArmTrap(): the stretch's scope is a byte of the arming's frame, whose address the trap
 * keeps; an empty statement first, so that the sequence may follow a label. The frame
 * address as an operand makes the compiler give the function a frame pointer, so RBP holds
 * the frame and 8(%rbp) its return address. The scope's address goes into the assembly, so
 * the compiler takes it as escaped: no call in the stretch becomes a tail call.
 *
 * The assembly, in the function's body:
 *
 *   0: rdx := the scope (in the compiler's own dialect: the operand is written in it)
 *      rax := &KestruneThreadTraps (initial-exec TLS)
 *      the thread not entered yet: to 4 (out of line), then again from 0
 *      rcx := R; TrapAddress := R; Record := R
 *      Rsp := rsp; Rbp := rbp; Caller := 8(rbp); Scope := rdx; Fired := 0
 *
 * and out of line, after the function's body (subsection 1 of its section):
 *
 *   4: the thread's first arming: KestruneEnterThreadV3, called from below the red zone
 *   R: the record (kestrune_trap_record.h); its code loads the arming point's RSP and RBP,
 *      sets TrapAddress to nil and jumps to the recovery point, as the compiler placed it */
#define KESTRUNE_ARM_TRAP()                                                        \
  ;                                                                                \
  KESTRUNE_OPEN_PAIR                                                               \
    __asm__ __volatile__("" : : "r"(__builtin_frame_address(0)));                  \
    KESTRUNE_STORE_SCOPE                                                           \
    __asm__ goto(                                                                  \
      ".Lkestrune_enter%=:\n\t"                                                    \
      KESTRUNE_SCOPE_TO_RDX                      /* rdx := the scope           */  \
      KESTRUNE_ASM_BEGIN                                                           \
      "movq KestruneThreadTraps@GOTTPOFF(%%rip), %%rax\n\t"                        \
      "movzbl " KESTRUNE_CONTEXT_FIELD(ENTERED) ", %%ecx\n\t"                      \
      "testl %%ecx, %%ecx\n\t"                                                     \
      "jz .Lkestrune_first%=\n\t"                /* the thread's first arming  */  \
      "leaq .Lkestrune_record%=(%%rip), %%rcx\n\t" /* rcx := R                 */  \
      "movq %%rcx, " KESTRUNE_CONTEXT_FIELD(TRAP_ADDRESS) "\n\t"                   \
      "movq %%rcx, " KESTRUNE_CONTEXT_FIELD(RECORD) "\n\t"                         \
      "movq %%rsp, " KESTRUNE_CONTEXT_FIELD(RSP) "\n\t"                            \
      "movq %%rbp, " KESTRUNE_CONTEXT_FIELD(RBP) "\n\t"                            \
      "movq 8(%%rbp), %%rcx\n\t"                 /* the frame's return address */  \
      "movq %%rcx, " KESTRUNE_CONTEXT_FIELD(CALLER) "\n\t"                         \
      KESTRUNE_SCOPE_FROM_RDX                    /* Scope                      */  \
      "xorl %%ecx, %%ecx\n\t"                                                      \
      "movb %%cl, " KESTRUNE_CONTEXT_FIELD(FIRED) "\n\t"                           \
      ".subsection 1\n"                                                            \
      ".Lkestrune_first%=:\n\t"                                                    \
      "movq %%rsp, %%rbx\n\t"                    /* called from below the      */  \
      "leaq -128(%%rsp), %%rsp\n\t"              /* red zone, aligned          */  \
      "andq $-16, %%rsp\n\t"                                                       \
      "call KestruneEnterThreadV3@PLT\n\t"                                         \
      "movq %%rbx, %%rsp\n\t"                                                      \
      "jmp .Lkestrune_enter%=\n"                                                   \
      KESTRUNE_RECORD_HEAD                       /* R                          */  \
      "movq KestruneThreadTraps@GOTTPOFF(%%rip), %%rax\n\t" /* R+15            */  \
      "movq " KESTRUNE_CONTEXT_FIELD(RSP) ", %%rsp\n\t"                            \
      "movq " KESTRUNE_CONTEXT_FIELD(RBP) ", %%rbp\n\t"                            \
      "xorl %%ecx, %%ecx\n\t"                     /* TrapAddress := nil */         \
      "movq %%rcx, " KESTRUNE_CONTEXT_FIELD(TRAP_ADDRESS) "\n\t"                   \
      "jmp %l[kestrune_recovery]\n\t"            /* to the recovery point      */  \
      ".subsection 0\n\t"                                                          \
      KESTRUNE_DESCRIPTOR(KESTRUNE_EXPAND_STRING(KESTRUNE_RECOVERY_KIND_WORD))     \
      KESTRUNE_ASM_END                                                             \
      : : KESTRUNE_SCOPE_OPERAND : KESTRUNE_CLOBBERS_ALL : kestrune_recovery);

/* RecoveryPoint(): the label the arming jumps to, then the stretch is left, whether it
 * completed or was resumed here: its trap can no longer be resumed. */
#define KESTRUNE_RECOVERY_POINT()                                                  \
  kestrune_recovery:                                                               \
    KESTRUNE_LEAVE_AT_RECOVERY;                                                    \
  }

/* ArmTrapAlone(): a record whose arming binds nothing; its code is never entered. */
#define KESTRUNE_ARM_TRAP_ALONE()                                                  \
  do {                                                                             \
    __asm__ __volatile__(                                                          \
      KESTRUNE_ASM_BEGIN                                                           \
      "jmp .Lkestrune_after%=\n"                                                   \
      KESTRUNE_RECORD_HEAD                       /* R                          */  \
      "ud2\n"                                    /* R+15 never entered         */  \
      ".Lkestrune_after%=:\n\t"                                                    \
      KESTRUNE_DESCRIPTOR(KESTRUNE_EXPAND_STRING(KESTRUNE_ALONE_KIND_WORD))        \
      KESTRUNE_ASM_END                                                             \
      : : : "memory");                                                             \
  } while (0)

/* clang-format on */

/* The stretch whose scope is `scope` is left: if the thread's trap context is still its own,
 * it can no longer be resumed. TrapAddress is left as it is. */
static inline __attribute__((always_inline)) void KestruneLeaveStretch(char *scope) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  if (traps->Scope == scope) traps->Scope = NULL;
}

#ifndef KESTRUNE_NO_SHORT_NAMES
#define ArmTrap()       KESTRUNE_ARM_TRAP()
#define RecoveryPoint() KESTRUNE_RECOVERY_POINT()
#define ArmTrapAlone()  KESTRUNE_ARM_TRAP_ALONE()
#endif

#endif
