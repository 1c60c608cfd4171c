/* ArmTrap() and RecoveryPoint(): the two trap sequences, inline assembly laid down in the
 * calling function's own code. The record layout is drawn in kestrune_trap_record.h.
 *
 * Arming binds TrapAddress to the recovery point that follows it in the source, within the
 * same function (start-up finds it once, from the order the sequences record), and saves
 * there the registers that the code after the recovery point needs: the stack and
 * frame pointers and the callee-saved registers. When the termination dispatches to the
 * record, the recovery code puts them back, clears TrapAddress and goes on after the
 * sequence; falling into it with Fired 0 just passes it.
 *
 * Caller limits:
 *  - Every ArmTrap() is followed in the source by its own RecoveryPoint() in the same
 *    function, no further than 16 KiB of code away (the up to 129 bytes of padding ahead of
 *    the recovery record included), with no other trap sequence in between.
 *    An arming followed by another arming, or by nothing in reach, changes nothing.
 *  - The arming function is still running when the trap fires.
 *  - A stretch that always ends in RunError or Halt lets the compiler drop the code after it,
 *    the recovery point included; keep the recovery point reachable by falling through.
 *  - Objects created inside the stretch are not destroyed when it is cut short, as with
 *    longjmp; no variable-length arrays or alloca inside the stretch.
 *  - A local variable changed inside the stretch and read after the recovery point must be
 *    volatile: its register copy is not restored.
 *  - A recovery point reached again without a new arming, while its Fired is still 1,
 *    restores the earlier context: arm before every pass.
 *  - After a fired recovery point, call InstallHandler() to have the next error reported
 *    and trapped again.
 *
 * Registers: ArmTrap() changes RAX, RCX and the flags. Both sequences are declared to change
 * every general register but RSP and RBP, the vector and x87 registers and the flags, so the
 * compiler keeps nothing in a register across them. No instruction of either pushes onto the
 * stack: the code around them may keep data in the red zone below RSP. */
#ifndef KESTRUNE_TRAP_SEQUENCES_H
#define KESTRUNE_TRAP_SEQUENCES_H

#include "kestrune_trap_record.h"

/* Where a sequence stands in its source file: __COUNTER__ grows with every expansion, so
 * start-up can pair an arming with the sequence that follows it in the source even when the
 * compiler has laid the code out in another order (a rotated loop, say). */
#define KESTRUNE_STRING(x)        #x
#define KESTRUNE_EXPAND_STRING(x) KESTRUNE_STRING(x)
#define KESTRUNE_ORDER            KESTRUNE_EXPAND_STRING(__COUNTER__)

/* clang-format off */

/* What both sequences are declared to change: every general register but RSP and RBP, the
 * vector and x87 registers, the flags and memory. */
#define KESTRUNE_CLOBBERS_ALL                                                      \
  "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11",              \
  "r12", "r13", "r14", "r15",                                                      \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",                  \
  "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15",            \
  "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)",             \
  "cc", "memory"

/* ArmTrap() lays down, at its entry R:
 *
 *   R+0  EB 08 90            jmp R+10, filler
 *   R+3  "$TRAP$" 00         signature, terminator
 *   R+10 arming code         binds TrapAddress and saves the context in the bound record
 *
 * and adds an ArmEntry {R, Binding, Order} to the section kestrune_arms.
 *
 * The frame address as an operand makes the compiler give the function a frame pointer, so
 * RBP holds the frame and never a variable that the restore would overwrite.
 *
 * The record lies in the code, next to the recovery code: a store into it makes the
 * processor discard the instructions it has fetched from those lines, which costs more than
 * the rest of the arming. A record that already holds this context (Fired 0, the same seven
 * registers: a trap re-armed in a loop) is left unwritten.
 *
 * The empty statement ahead of the arming is declared to change what RecoveryPoint()
 * changes, so a value that lives across the stretch is in memory before it begins.
 * Otherwise the compiler may keep such a value in a register and store it only on the path
 * that falls through to the recovery point (after a call that cannot return, say), and the
 * path that resumes there would read a stale copy. */
#define ArmTrap()                                                                  \
  do {                                                                             \
    __asm__ __volatile__(""                                                        \
      :                                                                            \
      :                                                                            \
      : KESTRUNE_CLOBBERS_ALL);                                                    \
    __asm__ __volatile__(                                                          \
      "1:\n\t"                                                                     \
      ".byte 0xEB, 0x08\n\t"                     /* R+0  jmp R+10              */  \
      ".byte 0x90\n\t"                           /* R+2  filler                */  \
      ".ascii \"$TRAP$\"\n\t"                    /* R+3  signature             */  \
      ".byte 0\n\t"                              /* R+9  terminator            */  \
      "movq 2f+8(%%rip), %%rax\n\t"              /* R+10 rax := Binding        */  \
      "testq %%rax, %%rax\n\t"                   /*      no record in reach:   */  \
      "jz 3f\n\t"                                /*      change nothing        */  \
      "movq TrapAddress@GOTPCREL(%%rip), %%rcx\n\t"/*    rcx := &TrapAddress   */  \
      "movq %%rax, (%%rcx)\n\t"                  /*      TrapAddress := record */  \
      "cmpb $0, 10(%%rax)\n\t"                   /*      the record holds this */  \
      "jne 4f\n\t"                               /*      context already:      */  \
      "cmpq %%rsp, 11(%%rax)\n\t"                /*      leave it unwritten    */  \
      "jne 4f\n\t"                                                                 \
      "cmpq %%rbp, 19(%%rax)\n\t"                                                  \
      "jne 4f\n\t"                                                                 \
      "cmpq %%rbx, 27(%%rax)\n\t"                                                  \
      "jne 4f\n\t"                                                                 \
      "cmpq %%r12, 35(%%rax)\n\t"                                                  \
      "jne 4f\n\t"                                                                 \
      "cmpq %%r13, 43(%%rax)\n\t"                                                  \
      "jne 4f\n\t"                                                                 \
      "cmpq %%r14, 51(%%rax)\n\t"                                                  \
      "jne 4f\n\t"                                                                 \
      "cmpq %%r15, 59(%%rax)\n\t"                                                  \
      "je 3f\n"                                                                    \
      "4:\n\t"                                                                     \
      "movb $0, 10(%%rax)\n\t"                   /*      Fired := 0            */  \
      "movq %%rsp, 11(%%rax)\n\t"                /*      SavedContext.Rsp      */  \
      "movq %%rbp, 19(%%rax)\n\t"                /*      SavedContext.Rbp      */  \
      "movq %%rbx, 27(%%rax)\n\t"                /*      SavedContext.Rbx      */  \
      "movq %%r12, 35(%%rax)\n\t"                /*      SavedContext.R12      */  \
      "movq %%r13, 43(%%rax)\n\t"                /*      SavedContext.R13      */  \
      "movq %%r14, 51(%%rax)\n\t"                /*      SavedContext.R14      */  \
      "movq %%r15, 59(%%rax)\n"                  /*      SavedContext.R15      */  \
      "3:\n\t"                                                                     \
      ".pushsection kestrune_arms, \"aw\", @progbits\n\t"                          \
      ".balign 8\n"                                                                \
      "2:\t.quad 1b, 0, " KESTRUNE_ORDER "\n\t"   /* ArmEntry                   */  \
      ".popsection"                                                                \
      :                                                                            \
      : "r"(__builtin_frame_address(0))                                            \
      : "rax", "rcx", "cc", "memory");                                             \
  } while (0)

/* RecoveryPoint() lays down a jump over 0xCC padding that puts its entry R 3 bytes before a
 * 64-byte boundary, then, at R:
 *
 *   R+0  EB 41 90            jmp R+67, filler
 *   R+3  "$TRAP$" 00         signature, terminator        one 64-byte line, R+3 to R+66,
 *   R+10 00                  Fired                        that holds no instruction
 *   R+11 00 x 56             SavedContext: RSP RBP RBX R12 R13 R14 R15
 *   R+67 recovery code       restores the context when Fired is not 0
 *
 * and adds a RecoveryEntry {R, Order} to the section kestrune_recoveries.
 *
 * The arming writes Fired and SavedContext. Were those bytes on a cache line with fetched
 * instructions, each write would make the processor discard them (self-modifying code), at
 * about a hundred times the cost of the rest of the arming; on a line of their own the
 * stores are plain data stores. The jump and the padding take 63 to 126 bytes (66 to 129
 * where the assembler makes every jump long, as Clang's does at -O0), and count against the
 * reach of the arming. */
#define RecoveryPoint()                                                            \
  __asm__ __volatile__(                                                            \
    "jmp 1f\n\t"                                 /*      over the padding      */  \
    ".balign 64, 0xCC\n\t"                                                         \
    ".skip 61, 0xCC\n"                           /*      R+3 starts a line     */  \
    "1:\n\t"                                                                       \
    ".byte 0xEB, 0x41\n\t"                       /* R+0  jmp R+67              */  \
    ".byte 0x90\n\t"                             /* R+2  filler                */  \
    ".ascii \"$TRAP$\"\n\t"                      /* R+3  signature             */  \
    ".byte 0\n\t"                                /* R+9  terminator            */  \
    ".byte 0\n\t"                                /* R+10 Fired                 */  \
    ".quad 0, 0, 0, 0, 0, 0, 0\n\t"              /* R+11 SavedContext          */  \
    "cmpb $0, 1b+10(%%rip)\n\t"                  /* R+67 not fired:            */  \
    "je 2f\n\t"                                  /*      pass                  */  \
    "movq 1b+11(%%rip), %%rsp\n\t"               /*      the arming point's    */  \
    "movq 1b+19(%%rip), %%rbp\n\t"               /*      stack and frame,      */  \
    "movq 1b+27(%%rip), %%rbx\n\t"               /*      then its callee-saved */  \
    "movq 1b+35(%%rip), %%r12\n\t"               /*      registers             */  \
    "movq 1b+43(%%rip), %%r13\n\t"                                                 \
    "movq 1b+51(%%rip), %%r14\n\t"                                                 \
    "movq 1b+59(%%rip), %%r15\n\t"                                                 \
    "movq TrapAddress@GOTPCREL(%%rip), %%rax\n\t"/*      rax := &TrapAddress   */  \
    "movq $0, (%%rax)\n"                         /*      TrapAddress := nil    */  \
    "2:\n\t"                                     /*      (Fired stays 1)       */  \
    ".pushsection kestrune_recoveries, \"aw\", @progbits\n\t"                      \
    ".balign 8\n\t"                                                                \
    ".quad 1b, " KESTRUNE_ORDER "\n\t"            /* RecoveryEntry              */  \
    ".popsection"                                                                  \
    :                                                                              \
    :                                                                              \
    : KESTRUNE_CLOBBERS_ALL)

/* clang-format on */

#endif
