// SPDX-License-Identifier: MIT
// The machine code of the way a fault continues, and of the way out of a fault handler.
#include "signals_internal.h"
#include "ucontext_offsets.h"

// Where a fault continues. KestruneFaultCall steps past the red zone of the interrupted code,
// aligns the stack, lays down the faulting stack pointer and the fault address, and calls
// KestruneFaultEntry. Its unwind information describes a signal frame whose caller is the
// faulting instruction with the faulting stack pointer, so debuggers and backtrace() walk
// from the termination through the faulting function to main, also for a fault at a
// function's first instruction or in a function without a frame pointer. The thread lays
// that frame down itself, not the handler: a stack with no room left for it faults inside
// KestruneFaultCall as an ordinary stack overflow, and tools that follow the stack pointer
// (Valgrind's memcheck) see ordinary stack growth.
//
// The frame it lays down, below the stack pointer S it is entered with (the faulting one, or
// the top of the emergency stack after a stack overflow; A: the 16-byte boundary at or below
// S - 128):
//
//   S - 1 ... S - 128   the interrupted code's red zone, left as it is
//   ... A               0 to 15 bytes, to the boundary
//   A - 8               the faulting stack pointer (RDX)           8(%rsp) at the call
//   A - 16              the fault address (RSI), 16-byte aligned   0(%rsp) at the call
//   A - 24              the call's return address, into KestruneFaultCall
//
// KestruneLeaveHandler is the direct way out of a fault handler: from the edited context
// (RDI) it loads the floating-point control state and the general registers, the stack
// pointer last, and jumps to KestruneFaultCall. It lays nothing down; the context it reads is
// drawn in ucontext_offsets.h.
// clang-format off
__asm__(".pushsection .text\n"        // in the code, whatever section the compiler is in
        ".globl KestruneFaultCall, KestruneFaultCallEnd, KestruneLeaveHandler\n" // for other files
        ".hidden KestruneFaultCall, KestruneFaultCallEnd, KestruneLeaveHandler\n" // of this module
        ".type KestruneFaultCall, @function\n" // a function to debuggers and unwinders
        ".p2align 4\n"                // aligned as a compiled function
        "KestruneFaultCall:\n\t"      // RDI: the error, RSI: the fault address,
        ".cfi_startproc simple\n\t"   // RDX: the faulting stack pointer
        ".cfi_signal_frame\n\t"       // the caller's address is not a return address
        ".cfi_def_cfa 1, 0\n\t"       // the caller's stack pointer is in RDX,
        ".cfi_register 16, 4\n\t"     // its instruction address in RSI
        ".cfi_same_value 3\n\t"       // and the callee-saved registers are its own: RBX,
        ".cfi_same_value 6\n\t"       // RBP,
        ".cfi_same_value 12\n\t"      // R12,
        ".cfi_same_value 13\n\t"      // R13,
        ".cfi_same_value 14\n\t"      // R14
        ".cfi_same_value 15\n\t"      // and R15
        "leaq -128(%rsp), %rsp\n\t"   // past the interrupted code's red zone
        "andq $-16, %rsp\n\t"         // aligned as at a call
        "pushq %rdx\n\t"              // the faulting stack pointer, at 8(%rsp)
        "pushq %rsi\n\t"              // the fault address, at 0(%rsp)
        // From here the caller's stack pointer is *(RSP + 8), its address at *(RSP + 0).
        ".cfi_escape 0x0f, 3, 0x77, 8, 0x06\n\t"  // DW_CFA_def_cfa_expression: breg7 8, deref
        ".cfi_escape 0x10, 16, 2, 0x77, 0\n\t"    // DW_CFA_expression RA: breg7 0
        "call KestruneFaultEntry\n\t" // (error, pc), never returns
        "ud2\n"                       // not reached
        ".cfi_endproc\n"              // the end of its unwind information
        "KestruneFaultCallEnd:\n"     // the end of its code, for InFaultCall
        ".size KestruneFaultCall, .-KestruneFaultCall\n" // for the symbol table
        ".type KestruneLeaveHandler, @function\n" // a function to debuggers and unwinders
        ".p2align 4\n"                // aligned as a compiled function
        "KestruneLeaveHandler:\n\t"   // RDI: the edited context
        ".cfi_startproc\n\t"          // a frame with its return address at 0(%rsp)
        "movq " KESTRUNE_UC(MCONTEXT_FPREGS) "(%rdi), %rax\n\t" // uc_mcontext.fpregs
        "ldmxcsr " KESTRUNE_FPSTATE(MXCSR) "(%rax)\n\t" // the fault site's MXCSR, its flags cleared
        "fldcw " KESTRUNE_FPSTATE(CWD) "(%rax)\n\t"     // the fault site's x87 control word
        "movq " KESTRUNE_UC(R8) "(%rdi), %r8\n\t"       // gregs: R8
        "movq " KESTRUNE_UC(R9) "(%rdi), %r9\n\t"       // gregs: R9
        "movq " KESTRUNE_UC(R10) "(%rdi), %r10\n\t"     // gregs: R10
        "movq " KESTRUNE_UC(R11) "(%rdi), %r11\n\t"     // gregs: R11
        "movq " KESTRUNE_UC(R12) "(%rdi), %r12\n\t"     // gregs: R12
        "movq " KESTRUNE_UC(R13) "(%rdi), %r13\n\t"     // gregs: R13
        "movq " KESTRUNE_UC(R14) "(%rdi), %r14\n\t"     // gregs: R14
        "movq " KESTRUNE_UC(R15) "(%rdi), %r15\n\t"     // gregs: R15
        "movq " KESTRUNE_UC(RSI) "(%rdi), %rsi\n\t"     // gregs: RSI, the fault address
        "movq " KESTRUNE_UC(RBP) "(%rdi), %rbp\n\t"     // gregs: RBP
        "movq " KESTRUNE_UC(RBX) "(%rdi), %rbx\n\t"     // gregs: RBX
        "movq " KESTRUNE_UC(RDX) "(%rdi), %rdx\n\t"     // gregs: RDX, the faulting stack pointer
        "movq " KESTRUNE_UC(RAX) "(%rdi), %rax\n\t"     // gregs: RAX
        "movq " KESTRUNE_UC(RCX) "(%rdi), %rcx\n\t"     // gregs: RCX
        "cld\n\t"                     // as the edited flags say; calls expect it clear
        "movq " KESTRUNE_UC(RSP) "(%rdi), %rsp\n\t"     // off the alternate signal stack
        "movq " KESTRUNE_UC(RDI) "(%rdi), %rdi\n\t"     // RDI (the error) last: it held the context
        "jmp KestruneFaultCall\n\t"   // as if the faulting instruction had jumped there
        ".cfi_endproc\n"              // the end of its unwind information
        ".size KestruneLeaveHandler, .-KestruneLeaveHandler\n" // for the symbol table
        ".popsection");               // back to the compiler's section
// clang-format on

// The restorer of the fault handlers the runtime installs itself: what a handler called by the
// kernel under that disposition returns to. Its two instructions are rt_sigreturn's, as the C
// library's restorer is, which debuggers and unwinders know a signal frame by:
//
//   +0   48 c7 c0 0f 00 00 00   movq $15, %rax
//   +7   0f 05                  syscall
// clang-format off
__asm__(".pushsection .text\n"        // in the code, whatever section the compiler is in
        ".globl KestruneRestoreSignal\n"  // for other files
        ".hidden KestruneRestoreSignal\n" // of this module
        ".type KestruneRestoreSignal, @function\n" // a function to debuggers
        ".p2align 4\n"                // aligned as a compiled function
        "KestruneRestoreSignal:\n\t"  // the kernel's signal frame at 0(%rsp)
        "movq $15, %rax\n\t"          // rt_sigreturn
        "syscall\n"                   // restores the interrupted context, never returns
        ".size KestruneRestoreSignal, .-KestruneRestoreSignal\n" // for the symbol table
        ".popsection");               // back to the compiler's section
// clang-format on

namespace kestrune {

namespace {

#ifndef KESTRUNE_ASAN
// Valgrind's client request "running on Valgrind": a sequence of rotations that leave RDI as
// it was and do nothing on a real processor; under Valgrind RDX receives a nonzero answer.
// The request RAX points at is six words:
//
//   +0   0x1001, the request's code (RUNNING_ON_VALGRIND)
//   +8   ... +40   its five arguments, unused here
bool UnderValgrind() {
  uintptr_t request[6] = {0x1001, 0, 0, 0, 0, 0};
  uintptr_t answer = 0;
  __asm__ __volatile__("rolq $3, %%rdi\n\t"  // the marker: RDI rotated by 3,
                       "rolq $13, %%rdi\n\t" // 13,
                       "rolq $61, %%rdi\n\t" // 61
                       "rolq $51, %%rdi\n\t" // and 51 bits, 128 in all: RDI as it was
                       "xchgq %%rbx, %%rbx"  // the request at RAX, its answer into RDX
                       : "+d"(answer)
                       : "a"(&request[0])
                       : "cc", "memory");
  return answer != 0;
}

// A shadow stack (CET) would refuse the return addresses of the frames a direct jump leaves.
// rdssp is a no-op without one, leaving the register 0.
bool ShadowStackEnabled() {
  uint64_t pointer = 0;
  __asm__ __volatile__("rdsspq %0" : "+r"(pointer)); // the shadow stack pointer, if any
  return pointer != 0;
}
#endif

} // namespace

bool CanLeaveDirectly() {
#ifdef KESTRUNE_ASAN
  // The sanitizer keeps its own view of the stacks, which a handler left by a jump from the
  // alternate stack would confuse.
  return false;
#else
  // ThreadSanitizer records the handler's call, which only a return ends; and a handler it
  // wraps runs with every signal blocked, which a jump out would keep.
  return !UnderValgrind() && !ShadowStackEnabled() && !UnderThreadSanitizer();
#endif
}

} // namespace kestrune
