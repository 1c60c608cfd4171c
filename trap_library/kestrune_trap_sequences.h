/* ArmTrap() and RecoveryPoint(): the two trap sequences, inline assembly laid down in the
 * calling function's own code. The record layout is drawn in kestrune_trap_record.h.
 *
 * Arming points TrapAddress at the recovery point that follows it in the source, in the
 * same function and the same inlined or unrolled copy, and saves there what the code after
 * the recovery point needs: the stack and frame pointers. When the termination dispatches to
 * the record, the recovery code puts them back, clears TrapAddress and goes on after the
 * sequence. Falling into a recovery point always just passes it.
 *
 * An arming finds its recovery point at its first pass (KestruneBindArmingV2): it follows
 * the machine code from the arming along every path, each path ending at the next trap
 * sequence, and binds the one recovery point so reached that comes later in the same source
 * file. Where that is not exactly one, it binds nothing, and a runtime error in the stretch
 * ends the program with its report. The result is kept, so later passes cost a few loads and
 * stores.
 *
 * Caller limits:
 *  - Every ArmTrap() is followed in the source by its own RecoveryPoint() in the same
 *    function, with no other trap sequence in between, no further than 16,393 bytes of code
 *    away. The stretch's code must reach the recovery point by falling through: a stretch that
 *    always ends in RunError or Halt lets the compiler drop the recovery point.
 *  - Objects created inside the stretch are not destroyed when it is cut short, as with
 *    longjmp; no variable-length arrays or alloca inside the stretch.
 *  - A local variable changed inside the stretch and read after the recovery point must be
 *    volatile: its register copy is not restored.
 *  - After a fired recovery point, call InstallHandler() to have the next error reported and
 *    trapped again.
 * A trap is resumed only on the thread that armed it, into the frame that armed it while that
 * frame is live; otherwise the termination goes on as if no trap were set.
 *
 * Registers: both sequences are declared to change every general register but RSP and RBP,
 * the vector, mask and x87 registers and the flags, so the compiler keeps nothing in a register
 * across them. Each stands behind a label whose address it takes, so the compiler settles any
 * deferred stack adjustment before it, as at any jump target: the stack pointer is the same at
 * the arming and at the recovery point. No instruction of either writes below the stack
 * pointer within the red zone: the one call (an arming's first pass) is made from 128 bytes
 * further down. */
#ifndef KESTRUNE_TRAP_SEQUENCES_H
#define KESTRUNE_TRAP_SEQUENCES_H

#include "kestrune_trap_record.h"

#define KESTRUNE_STRING(x)        #x
#define KESTRUNE_EXPAND_STRING(x) KESTRUNE_STRING(x)

/* clang-format off */

#ifdef __AVX512F__
#define KESTRUNE_CLOBBERS_AVX512                                                   \
  "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",          \
  "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31",          \
  "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7",
#else
#define KESTRUNE_CLOBBERS_AVX512
#endif

/* What an arming's code is declared to change: what its first pass's call may change. */
#define KESTRUNE_CLOBBERS_CALL                                                     \
  "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11",              \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",                  \
  "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15",            \
  KESTRUNE_CLOBBERS_AVX512                                                         \
  "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)",             \
  "cc", "memory"

/* What both sequences are declared to change: the callee-saved registers too. */
#define KESTRUNE_CLOBBERS_ALL "r12", "r13", "r14", "r15", KESTRUNE_CLOBBERS_CALL

/* A sequence's place: a label whose address the sequence takes, so that the compiler keeps
 * the label and brings the stack pointer up to date there. */
#define KESTRUNE_PLACE(sequence)                                                   \
  __extension__({                                                                  \
    __label__ kestrune_place;                                                      \
    kestrune_place: __attribute__((unused));                                       \
    sequence;                                                                      \
  })
#define KESTRUNE_PLACE_OPERAND "i"(&&kestrune_place)

/* The header of a sequence's state (TrapStateHeader), in .data.kestrune_trap_v2 at label 2,
 * and the source file's name, at label 7. */
#define KESTRUNE_STATE_HEADER(kind)                                                \
  ".pushsection .data.kestrune_trap_v2, \"aw\", @progbits\n\t"                     \
  ".balign 8\n"                                                                    \
  "2:\t.long " kind "\n\t"                       /* +0  Kind                   */  \
  ".long 7f - .\n\t"                             /* +4  File                   */  \
  ".quad " KESTRUNE_EXPAND_STRING(__COUNTER__) "\n\t" /* +8 Order              */

#define KESTRUNE_STATE_END                                                         \
  ".popsection\n\t"                                                                \
  ".pushsection .rodata.str1.1, \"aMS\", @progbits, 1\n"                           \
  "7:\t.asciz \"" __FILE__ "\"\n\t"                                                \
  ".popsection"

/* ArmTrap() lays down, at its entry R:
 *
 *   R+0  EB 0D 90 "$TRAP$" 00 00 rel32     the record: jmp R+15, state at R+11 + rel32
 *   R+15 arming code
 *
 * with the code of its first pass out of line, after the function (subsection 1 of its
 * section), and its ArmState {Kind "KTA2", File, Order, Recovery, Bound} in writable data. With a
 * binding it sets TrapAddress to the bound record and fills that record's state: Fired 0, RSP,
 * RBP, the frame's return address (which tells later whether the frame is still live) and the
 * thread pointer. Its first pass binds it. The frame address as an operand makes the compiler
 * give the function a frame pointer, so RBP holds the frame and 8(%rbp) its return address. */
#define ArmTrap()                                                                  \
  do {                                                                             \
    __asm__ __volatile__("" : : : KESTRUNE_CLOBBERS_ALL);                          \
    KESTRUNE_PLACE(__asm__ __volatile__(                                           \
      "1:\n\t"                                                                     \
      ".byte 0xEB, 0x0D, 0x90\n\t"               /* R+0  jmp R+15, filler      */  \
      ".ascii \"$TRAP$\"\n\t"                    /* R+3  signature             */  \
      ".byte 0, 0\n\t"                           /* R+9  terminator, R+10      */  \
      ".long 2f - .\n"                           /* R+11 the state             */  \
      "3:\n\t"                                                                     \
      "movq 2f+24(%%rip), %%rax\n\t"             /* R+15 rax := Bound          */  \
      "cmpq $1, %%rax\n\t"                       /*      not yet bound, or     */  \
      "jbe 4f\n\t"                               /*      binds nothing         */  \
      "movq 2f+16(%%rip), %%rcx\n\t"             /*      rcx := the record     */  \
      "movq KestruneTrapAddress@GOTPCREL(%%rip), %%rdx\n\t"                        \
      "movq %%rcx, (%%rdx)\n\t"                  /*      TrapAddress := record */  \
      "movq %%rsp, 16(%%rax)\n\t"                /*      Rsp                   */  \
      "movq %%rbp, 24(%%rax)\n\t"                /*      Rbp                   */  \
      "movq 8(%%rbp), %%rcx\n\t"                 /*      Caller: the frame's   */  \
      "movq %%rcx, 32(%%rax)\n\t"                /*      return address        */  \
      "movq %%fs:0, %%rcx\n\t"                   /*      Thread                */  \
      "movq %%rcx, 40(%%rax)\n\t"                                                  \
      "movb $0, 48(%%rax)\n"                     /*      Fired := 0            */  \
      "5:\n\t"                                                                     \
      ".subsection 1\n"                          /*      out of the way:       */  \
      "4:\n\t"                                                                     \
      "testq %%rax, %%rax\n\t"                   /*      binds nothing:        */  \
      "jnz 5b\n\t"                               /*      change nothing        */  \
      "movq %%rsp, %%rbx\n\t"                    /*      first pass: bind,     */  \
      "leaq -128(%%rsp), %%rsp\n\t"              /*      called from below the */  \
      "andq $-16, %%rsp\n\t"                     /*      red zone              */  \
      "leaq 1b(%%rip), %%rdi\n\t"                                                  \
      "call KestruneBindArmingV2@PLT\n\t"                                          \
      "movq %%rbx, %%rsp\n\t"                                                      \
      "jmp 3b\n\t"                                                                 \
      ".subsection 0\n\t"                                                          \
      KESTRUNE_STATE_HEADER("0x3241544B")                                          \
      ".quad 0, 0\n\t"                           /* +16 Recovery, +24 Bound    */  \
      KESTRUNE_STATE_END                                                           \
      :                                                                            \
      : "r"(__builtin_frame_address(0)), KESTRUNE_PLACE_OPERAND                    \
      : KESTRUNE_CLOBBERS_CALL));                                                  \
  } while (0)

/* RecoveryPoint() lays down a jump over its record and recovery code, then, at R:
 *
 *   R+0  EB 0D 90 "$TRAP$" 00 00 rel32     the record: jmp R+15, state at R+11 + rel32
 *   R+15 recovery code                     entered only by the termination's call
 *
 * and its RecoveryState {Kind "KTR2", File, Order, Rsp, Rbp, Caller, Thread, Fired} in
 * writable data. The recovery code loads the arming point's stack and frame pointers, clears
 * TrapAddress and goes on after the sequence; Fired stays 1. */
#define RecoveryPoint()                                                            \
  do {                                                                             \
    KESTRUNE_PLACE(__asm__ __volatile__(                                           \
      "jmp 3f\n"                                 /*      falling in: pass      */  \
      "1:\n\t"                                                                     \
      ".byte 0xEB, 0x0D, 0x90\n\t"               /* R+0  jmp R+15, filler      */  \
      ".ascii \"$TRAP$\"\n\t"                    /* R+3  signature             */  \
      ".byte 0, 0\n\t"                           /* R+9  terminator, R+10      */  \
      ".long 2f - .\n\t"                         /* R+11 the state             */  \
      "movq 2f+16(%%rip), %%rsp\n\t"             /* R+15 the arming point's    */  \
      "movq 2f+24(%%rip), %%rbp\n\t"             /*      stack and frame       */  \
      "movq KestruneTrapAddress@GOTPCREL(%%rip), %%rax\n\t"                        \
      "movq $0, (%%rax)\n"                       /*      TrapAddress := nil    */  \
      "3:\n\t"                                                                     \
      KESTRUNE_STATE_HEADER("0x3252544B")                                          \
      ".quad 0, 0, 0, 0\n\t"                     /* +16 Rsp Rbp Caller Thread  */  \
      ".byte 0\n\t"                              /* +48 Fired                  */  \
      ".balign 8\n\t"                                                              \
      KESTRUNE_STATE_END                                                           \
      :                                                                            \
      : KESTRUNE_PLACE_OPERAND                                                     \
      : KESTRUNE_CLOBBERS_ALL));                                                   \
  } while (0)

/* clang-format on */

#endif
