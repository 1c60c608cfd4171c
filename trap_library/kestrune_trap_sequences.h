/* ArmTrap() and RecoveryPoint(): the two trap sequences, inline assembly laid down in the
 * calling function's own code. The record layout is drawn in kestrune_trap_record.h.
 *
 * Arming binds TrapAddress to the first recovery record that follows it in the code and
 * saves there the registers that the code after the recovery point needs: the stack and
 * frame pointers and the callee-saved registers. When the termination dispatches to the
 * record, the recovery code puts them back, clears TrapAddress and goes on after the
 * sequence; falling into it with Fired 0 just passes it.
 *
 * Caller limits:
 *  - Every ArmTrap() is followed, in code order, by its own RecoveryPoint() in the same
 *    function, no further than 16 KiB away, with no other trap sequence in between.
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
 * Registers: ArmTrap() changes RAX, RCX and the flags. RecoveryPoint() is declared to change
 * every general register but RSP and RBP, the vector and x87 registers and the flags, so the
 * compiler keeps nothing in a register across it. No instruction of either pushes onto the
 * stack: the code around them may keep data in the red zone below RSP. */
#ifndef KESTRUNE_TRAP_SEQUENCES_H
#define KESTRUNE_TRAP_SEQUENCES_H

#include "kestrune_trap_record.h"

/* The frame address as an operand makes the compiler give the function a frame pointer,
 * so RBP holds the frame and never a variable that the restore would overwrite. */
#define ArmTrap()                                                                                  \
  __asm__ __volatile__("1:\n\t"                                                                    \
                       ".byte 0xEB, 0x08\n\t"        /* R+0  jmp R+10                       */     \
                       ".byte 0x90\n\t"              /* R+2  filler                         */     \
                       ".ascii \"$TRAP$\"\n\t"       /* R+3  signature                      */     \
                       ".byte 0\n\t"                 /* R+9  terminator                     */     \
                       "movq 2f+8(%%rip), %%rax\n\t" /* R+10 RAX := the bound record, or 0  */     \
                       "testq %%rax, %%rax\n\t"      /*      nothing in reach:              */     \
                       "jz 3f\n\t"                   /*      change nothing                 */     \
                       "movq TrapAddress@GOTPCREL(%%rip), %%rcx\n\t"                               \
                       "movq %%rax, (%%rcx)\n\t"   /* TrapAddress := R'                   */       \
                       "movb $0, 10(%%rax)\n\t"    /* Fired := 0                          */       \
                       "movq %%rsp, 11(%%rax)\n\t" /* SavedContext                        */       \
                       "movq %%rbp, 19(%%rax)\n\t"                                                 \
                       "movq %%rbx, 27(%%rax)\n\t"                                                 \
                       "movq %%r12, 35(%%rax)\n\t"                                                 \
                       "movq %%r13, 43(%%rax)\n\t"                                                 \
                       "movq %%r14, 51(%%rax)\n\t"                                                 \
                       "movq %%r15, 59(%%rax)\n"                                                   \
                       "3:\n\t"                                                                    \
                       ".pushsection kestrune_arms, \"aw\", @progbits\n\t"                         \
                       ".balign 8\n"                                                               \
                       "2:\t.quad 1b, 0\n\t" /* ArmEntry: Entry, Binding            */             \
                       ".popsection"                                                               \
                       :                                                                           \
                       : "r"(__builtin_frame_address(0))                                           \
                       : "rax", "rcx", "cc", "memory")

#define RecoveryPoint()                                                                            \
  __asm__ __volatile__("1:\n\t"                                                                    \
                       ".byte 0xEB, 0x41\n\t"          /* R+0  jmp R+67                       */   \
                       ".byte 0x90\n\t"                /* R+2  filler                         */   \
                       ".ascii \"$TRAP$\"\n\t"         /* R+3  signature                      */   \
                       ".byte 0\n\t"                   /* R+9  terminator                     */   \
                       ".byte 0\n\t"                   /* R+10 Fired                          */   \
                       ".quad 0, 0, 0, 0, 0, 0, 0\n\t" /* R+11 SavedContext                   */   \
                       "cmpb $0, 1b+10(%%rip)\n\t"     /* R+67 not fired:                     */   \
                       "je 2f\n\t"                     /*      pass                           */   \
                       "movq 1b+11(%%rip), %%rsp\n\t"  /* the arming point's stack and frame  */   \
                       "movq 1b+19(%%rip), %%rbp\n\t"                                              \
                       "movq 1b+27(%%rip), %%rbx\n\t"                                              \
                       "movq 1b+35(%%rip), %%r12\n\t"                                              \
                       "movq 1b+43(%%rip), %%r13\n\t"                                              \
                       "movq 1b+51(%%rip), %%r14\n\t"                                              \
                       "movq 1b+59(%%rip), %%r15\n\t"                                              \
                       "movq TrapAddress@GOTPCREL(%%rip), %%rax\n\t"                               \
                       "movq $0, (%%rax)\n" /* TrapAddress := nil; Fired stays 1   */              \
                       "2:\n\t"                                                                    \
                       ".pushsection kestrune_recoveries, \"aw\", @progbits\n\t"                   \
                       ".balign 8\n\t"                                                             \
                       ".quad 1b\n\t" /* RecoveryEntry                       */                    \
                       ".popsection"                                                               \
                       :                                                                           \
                       :                                                                           \
                       : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11",       \
                         "r12", "r13", "r14", "r15", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",       \
                         "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",        \
                         "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)",      \
                         "st(5)", "st(6)", "st(7)", "cc", "memory")

#endif
