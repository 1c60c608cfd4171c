/* SPDX-License-Identifier: MIT */
/* ArmTrap() and RecoveryPoint(): the two trap sequences, laid down in the calling function's
 * own code. The record layout is drawn in kestrune_trap_record.h.
 *
 *   ArmTrap();
 *   ... the stretch ...
 *   RecoveryPoint();
 *
 * ArmTrap() opens a block that RecoveryPoint() closes, and the stretch is a block inside it:
 *
 *   { activation; arming (asm goto recovery); { the stretch } recovery: leave; }
 *
 * The arming is an `asm goto` whose one target is the recovery point, past the stretch's
 * block, so any declaration may stand in the stretch (the jump never enters a declaration's
 * scope). The compiler knows that control can arrive after RecoveryPoint() straight from the
 * arming, with memory as it stands and every register but RSP and RBP changed. So it keeps no
 * conclusion of the stretch's (a condition, a range, a non-null pointer, a dead store) past
 * the recovery point, never drops a recovery point whose arming it keeps, and profiles stay
 * flow-consistent. Binding is done by the compiler, in whatever copy of the function, block
 * order or cold part it placed the recovery point.
 *
 * The stretch is an activation on the arming frame, linked into the thread's chain as a
 * protected call's is: the arming pushes it, saves the stack and frame pointers in it and
 * points TrapAddress at its record; leaving the stretch, by any way, pops it and puts back
 * TrapAddress as the arming found it, so pairs nest, in one function and across calls. A
 * trap is resumed while its stretch is open, and only then: the termination finds it on the
 * chain, puts back its stack and frame pointers and goes on at its recovery point.
 *
 * The ways a stretch is left, and how each is seen:
 *  - passing its recovery point, either way: the leave there;
 *  - return, break, goto, an exception passing through: a cleanup of the activation, under
 *    GCC and Clang 19 and later. Older Clang refuses an asm goto whose function has a cleanup
 *    between it and any other pair's recovery point, so there only the recovery point leaves,
 *    and a stretch left early stays on the chain until an enclosing one is left; the
 *    termination then resumes it only while its frame passes the checks of the reference;
 *  - longjmp, _longjmp, siglongjmp out of it: the runtime's longjmp takes every activation
 *    below the jump's target off the chain;
 *  - a resume to an enclosing stretch or protected call: the termination takes off those
 *    inside it; the thread's end: the chain ends with it.
 *
 * Caller limits:
 *  - ArmTrap() and its RecoveryPoint() stand in the same block, ArmTrap() first. Variables
 *    declared inside the stretch end at RecoveryPoint().
 *  - A resume skips the destructors of objects in the stretch and in every frame it cuts, as
 *    longjmp does: a std::lock_guard in a callee stays locked. Code with such objects uses
 *    protected calls (kestrune.hpp).
 *  - A local variable changed inside the stretch and read after the recovery point must be
 *    volatile: its register copy is not restored.
 *  - After a fired recovery point, call InstallHandler() to have the next error reported and
 *    trapped again.
 * A trap is resumed only on the thread that armed it; otherwise the termination goes on as if
 * no trap were set.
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
 * offset from FS): KESTRUNE_CONTEXT_FIELD(CHAIN) is "%%fs:8(%%rax)". A field of the
 * activation, with RDX holding its address: KESTRUNE_ACTIVATION_FIELD(RSP) is "32(%%rdx)". */
#define KESTRUNE_CONTEXT_FIELD(field)                                              \
  "%%fs:" KESTRUNE_EXPAND_STRING(KESTRUNE_CONTEXT_##field) "(%%rax)"
#define KESTRUNE_ACTIVATION_FIELD(field)                                           \
  KESTRUNE_EXPAND_STRING(KESTRUNE_ACTIVATION_##field) "(%%rdx)"

/* A record's descriptor, and the source file's name (labels unique to the asm statement). */
#define KESTRUNE_DESCRIPTOR(kind)                                                  \
  ".pushsection kestrune_traps_v4, \"a\", @progbits\n\t"                           \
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

/* Whether leaving the pair's block any way (return, break, goto, an exception) leaves the
 * stretch: the activation has a cleanup. Clang before 19 refuses an asm goto whose function
 * has a cleanup's scope between it and any of the function's asm-goto labels (two pairs in one
 * function), so there only the recovery point leaves, and the activation keeps the arming
 * frame's return address for the termination to check (at RBP + 8: the frame pointer below). */
#if defined(__clang__) && __clang_major__ < 19
#define KESTRUNE_LEAVES_AT_SCOPE_END 0
#define KESTRUNE_LEAVE_CLEANUP
#define KESTRUNE_LEAVE_AT_RECOVERY(activation) KestruneLeaveStretch(&(activation));
#define KESTRUNE_KIND_OF_ARMING KESTRUNE_KIND_CALLER
#define KESTRUNE_SAVE_CALLER                                                       \
  "movq 8(%%rbp), %%rcx\n\t"                     /* the frame's return address */  \
  "movq %%rcx, " KESTRUNE_ACTIVATION_FIELD(CALLER) "\n\t"
#else
#define KESTRUNE_LEAVES_AT_SCOPE_END 1
#define KESTRUNE_LEAVE_CLEANUP __attribute__((cleanup(KestruneLeaveStretch)))
#define KESTRUNE_LEAVE_AT_RECOVERY(activation) ;
#define KESTRUNE_KIND_OF_ARMING 0
#define KESTRUNE_SAVE_CALLER
#endif

/* A function with a pair keeps a frame pointer: RBP, the one register the arming leaves, is
 * then the frame's, so that a memory operand can only be the stack frame's own. In a
 * coroutine's body, whose locals only another register reaches, the arming then does not
 * compile (GCC would otherwise keep the coroutine's frame in RBP). */
#define KESTRUNE_NEED_FRAME_POINTER                                                \
  __asm__ __volatile__("" : : "r"(__builtin_frame_address(0)));

/* Indirect-branch tracking: the dispatch enters a record's code at R+15 by an indirect call,
 * so the code begins with an end-branch. Shadow stacks: the arming keeps the shadow-stack
 * pointer (0 where shadow stacks are off: rdsspq then does nothing), and the recovery code
 * pops the shadow stack back to it, at most 255 entries an incsspq. */
#if defined(__CET__) && (__CET__ & 1)
#define KESTRUNE_END_BRANCH "endbr64\n\t"
#else
#define KESTRUNE_END_BRANCH
#endif
#if defined(__CET__) && (__CET__ & 2)
#define KESTRUNE_SAVE_SSP                                                          \
  "xorl %%ecx, %%ecx\n\t"                                                          \
  "rdsspq %%rcx\n\t"                             /* 0 without shadow stacks    */  \
  "movq %%rcx, " KESTRUNE_ACTIVATION_FIELD(SSP) "\n\t"
#define KESTRUNE_RESTORE_SSP                                                       \
  "movq " KESTRUNE_ACTIVATION_FIELD(SSP) ", %%rcx\n\t"                             \
  "testq %%rcx, %%rcx\n\t"                                                         \
  "jz .Lkestrune_ssp_done%=\n\t"                                                   \
  "rdsspq %%rsi\n\t"                                                               \
  "subq %%rsi, %%rcx\n\t"                        /* bytes to pop               */  \
  "shrq $3, %%rcx\n\t"                           /* entries to pop             */  \
  "movl $255, %%esi\n"                                                             \
  ".Lkestrune_ssp_pop%=:\n\t"                                                      \
  "cmpq %%rsi, %%rcx\n\t"                                                          \
  "cmovbq %%rcx, %%rsi\n\t"                      /* this round: at most 255    */  \
  "incsspq %%rsi\n\t"                                                              \
  "subq %%rsi, %%rcx\n\t"                                                          \
  "jnz .Lkestrune_ssp_pop%=\n"                                                     \
  ".Lkestrune_ssp_done%=:\n\t"
#else
#define KESTRUNE_SAVE_SSP
#define KESTRUNE_RESTORE_SSP
#endif

/* The activation's address goes into the assembly as a memory operand, which the compiler
 * writes relative to RSP or RBP (and cannot write in a coroutine's body, whose frame only
 * another register reaches: every one is taken, so a pair there does not compile); the
 * assembly links it into the chain. Under AddressSanitizer a local may lie where only another
 * register reaches it, in its fake stack: there C code links it, and the assembly takes its
 * address from the chain. */
#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_LINK_IN_C 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_LINK_IN_C 1
#endif
#endif
#ifdef KESTRUNE_LINK_IN_C
#define KESTRUNE_LINK_ACTIVATION(activation, kind)                                 \
    (activation).Outer = KestruneThreadTraps.Chain;                                \
    (activation).Check =                                                           \
        ~(KESTRUNE_CAST(uintptr_t, &(activation)) | (kind) | KESTRUNE_KIND_OF_ARMING) ^  \
        KESTRUNE_CAST(uintptr_t, (activation).Outer);                              \
    KestruneThreadTraps.Chain = &(activation);
#define KESTRUNE_ACTIVATION_TO_RDX
#define KESTRUNE_LINK_IN_ASM(kind)                                                 \
  "movq " KESTRUNE_CONTEXT_FIELD(CHAIN) ", %%rdx\n\t" /* rdx := the activation */
#define KESTRUNE_ACTIVATION_OPERAND(activation)
#else
#define KESTRUNE_LINK_ACTIVATION(activation, kind)
/* rdx := the activation, first, in the compiler's own dialect (the operand is written in it);
 * then Outer := Chain; Check; Chain := rdx. No immediate operands: Clang's -masm=intel reads
 * a $-immediate as a memory operand even after .att_syntax. */
#define KESTRUNE_ACTIVATION_TO_RDX                                                 \
  "{leaq %[kestrune_at], %%rdx|lea rdx, %[kestrune_at]}\n\t"
#define KESTRUNE_LINK_IN_ASM(kind)                                                 \
  "movq " KESTRUNE_CONTEXT_FIELD(CHAIN) ", %%rcx\n\t"                               \
  "movq %%rcx, " KESTRUNE_ACTIVATION_FIELD(OUTER) "\n\t" /* Outer := Chain     */  \
  "leaq " KESTRUNE_EXPAND_STRING(kind) "+" KESTRUNE_EXPAND_STRING(KESTRUNE_KIND_OF_ARMING) \
    "(%%rdx), %%rsi\n\t"                      /* rsi := rdx | kind          */  \
  "notq %%rsi\n\t"                                                                 \
  "xorq %%rcx, %%rsi\n\t"                      /* ^ Outer                    */  \
  "movq %%rsi, " KESTRUNE_ACTIVATION_FIELD(CHECK) "\n\t" /* Check             */  \
  "movq %%rdx, " KESTRUNE_CONTEXT_FIELD(CHAIN) "\n\t"    /* Chain := rdx       */
#define KESTRUNE_ACTIVATION_OPERAND(activation) [kestrune_at] "m"(activation)
#endif

/* The recovery point's label, local to the pair's block, and the activation: hidden from
 * -Wshadow when pairs nest, and from -Wpedantic (local labels are an extension of C). */
#define KESTRUNE_OPEN_PAIR(cleanup)                                                \
  _Pragma("GCC diagnostic push")                                                   \
  _Pragma("GCC diagnostic ignored \"-Wpedantic\"")                                 \
  _Pragma("GCC diagnostic ignored \"-Wshadow\"")                                   \
  {                                                                                \
    __label__ kestrune_recovery;                                                   \
    KestruneActivation kestrune_activation cleanup;                                \
    _Pragma("GCC diagnostic pop")

/* The arming of `activation`, of kind `kind`, whose recovery point is kestrune_recovery. In C
 * the thread's first arming enters the thread; then the assembly, in the function's body:
 *
 *   rax := &KestruneThreadTraps (initial-exec TLS); rdx := &activation
 *   Outer := Chain; Check := ~(rdx | kind) ^ Outer; Chain := rdx
 *   Found := TrapAddress; rcx := R; TrapAddress := R; Record := R
 *   Rsp := rsp; Rbp := rbp  [Caller := 8(rbp), before Clang 19]  [Ssp, with shadow stacks]
 *
 * and out of line, after the function's body (subsection 1 of its section):
 *
 *   R: the record (kestrune_trap_record.h); its code, entered with the stretch innermost on
 *      the chain, loads the arming point's RSP and RBP from it and jumps to the recovery
 *      point, as the compiler placed it */
#define KESTRUNE_ARM(activation, kind)                                             \
    KESTRUNE_NEED_FRAME_POINTER                                                    \
    __asm__ __volatile__("" : : : "memory"); /* TrapAddress as the program left it */ \
    if (__builtin_expect(!KestruneThreadTraps.Entered, 0)) KestruneEnterThreadV4(); \
    KESTRUNE_LINK_ACTIVATION(activation, kind)                                     \
    __asm__ goto(                                                                  \
      KESTRUNE_ACTIVATION_TO_RDX                                                   \
      KESTRUNE_ASM_BEGIN                                                           \
      "movq KestruneThreadTraps@GOTTPOFF(%%rip), %%rax\n\t"                        \
      KESTRUNE_LINK_IN_ASM(kind)                                                   \
      "movq " KESTRUNE_CONTEXT_FIELD(TRAP_ADDRESS) ", %%rcx\n\t"                   \
      "movq %%rcx, " KESTRUNE_ACTIVATION_FIELD(FOUND) "\n\t" /* Found          */  \
      "leaq .Lkestrune_record%=(%%rip), %%rcx\n\t" /* rcx := R                 */  \
      "movq %%rcx, " KESTRUNE_CONTEXT_FIELD(TRAP_ADDRESS) "\n\t"                   \
      "movq %%rcx, " KESTRUNE_ACTIVATION_FIELD(RECORD) "\n\t"                      \
      "movq %%rsp, " KESTRUNE_ACTIVATION_FIELD(RSP) "\n\t"                         \
      "movq %%rbp, " KESTRUNE_ACTIVATION_FIELD(RBP) "\n\t"                         \
      KESTRUNE_SAVE_CALLER                                                         \
      KESTRUNE_SAVE_SSP                                                            \
      ".subsection 1\n"                                                            \
      KESTRUNE_RECORD_HEAD                       /* R                          */  \
      KESTRUNE_END_BRANCH                        /* R+15                       */  \
      "movq KestruneThreadTraps@GOTTPOFF(%%rip), %%rax\n\t"                        \
      "movq " KESTRUNE_CONTEXT_FIELD(CHAIN) ", %%rdx\n\t" /* the stretch's     */  \
      KESTRUNE_RESTORE_SSP                                                         \
      "movq " KESTRUNE_ACTIVATION_FIELD(RSP) ", %%rsp\n\t"                         \
      "movq " KESTRUNE_ACTIVATION_FIELD(RBP) ", %%rbp\n\t"                         \
      "jmp %l[kestrune_recovery]\n\t"            /* to the recovery point      */  \
      ".subsection 0\n\t"                                                          \
      KESTRUNE_DESCRIPTOR(KESTRUNE_EXPAND_STRING(KESTRUNE_RECOVERY_KIND_WORD))     \
      KESTRUNE_ASM_END                                                             \
      : : KESTRUNE_ACTIVATION_OPERAND(activation)                                  \
      : KESTRUNE_CLOBBERS_ALL : kestrune_recovery);

/* ArmTrap(): an empty statement first, so that the sequence may follow a label; then the
 * pair's block, its activation and the arming, and the stretch's own block. */
#define KESTRUNE_ARM_TRAP()                                                        \
  ;                                                                                \
  KESTRUNE_OPEN_PAIR(KESTRUNE_LEAVE_CLEANUP)                                       \
    KESTRUNE_ARM(kestrune_activation, KESTRUNE_KIND_STRETCH)                       \
    {

/* RecoveryPoint(): the stretch's block ends; the label the arming jumps to; then the stretch
 * is left, whether it completed or was resumed here. */
#define KESTRUNE_RECOVERY_POINT()                                                  \
    }                                                                              \
  kestrune_recovery:                                                               \
    KESTRUNE_LEAVE_AT_RECOVERY(kestrune_activation)                                \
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

/* The stretch whose activation is `activation` is left: off the thread's chain, with any left
 * unseen inside it, and TrapAddress as its arming found it. The barrier keeps the program's
 * next use of TrapAddress, under that name, after the store. */
static inline __attribute__((always_inline)) void
KestruneLeaveStretch(KestruneActivation *activation) {
  KestruneTrapContext *traps = &KestruneThreadTraps;
  traps->Chain = activation->Outer;
  traps->TrapAddress = activation->Found;
  __asm__ __volatile__("" : : : "memory");
}

#ifndef KESTRUNE_NO_SHORT_NAMES
#define ArmTrap()       KESTRUNE_ARM_TRAP()
#define RecoveryPoint() KESTRUNE_RECOVERY_POINT()
#define ArmTrapAlone()  KESTRUNE_ARM_TRAP_ALONE()
#endif

#endif
