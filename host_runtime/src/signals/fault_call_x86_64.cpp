// The machine code of the way a fault continues, and of the way out of a fault handler.
#include "signals_internal.h"

#include <cstddef>
#include <ucontext.h>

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
// KestruneLeaveHandler is the direct way out of a fault handler: from the edited context
// (RDI) it loads the floating-point control state and the general registers, the stack
// pointer last, and jumps to KestruneFaultCall.

// The offsets KestruneLeaveHandler reads, as the kernel's signal frame lays them out.
static_assert(offsetof(ucontext_t, uc_mcontext.gregs) == 40);
static_assert(offsetof(ucontext_t, uc_mcontext.fpregs) == 40 + 8 * __NGREG);
static_assert(REG_R8 == 0 && REG_R15 == 7 && REG_RDI == 8 && REG_RSI == 9 && REG_RBP == 10 &&
              REG_RBX == 11 && REG_RDX == 12 && REG_RAX == 13 && REG_RCX == 14 && REG_RSP == 15 &&
              REG_RIP == 16);
static_assert(offsetof(_libc_fpstate, cwd) == 0 && offsetof(_libc_fpstate, mxcsr) == 24);

// clang-format off
__asm__(".pushsection .text\n"
        ".globl KestruneFaultCall, KestruneFaultCallEnd, KestruneLeaveHandler\n"
        ".hidden KestruneFaultCall, KestruneFaultCallEnd, KestruneLeaveHandler\n"
        ".type KestruneFaultCall, @function\n"
        ".p2align 4\n"
        "KestruneFaultCall:\n\t"      // RDI: the error, RSI: the fault address,
        ".cfi_startproc simple\n\t"   // RDX: the faulting stack pointer
        ".cfi_signal_frame\n\t"       // the caller's address is not a return address
        ".cfi_def_cfa 1, 0\n\t"       // the caller's stack pointer is in RDX,
        ".cfi_register 16, 4\n\t"     // its instruction address in RSI
        ".cfi_same_value 3\n\t"       // and the callee-saved registers are its own
        ".cfi_same_value 6\n\t"
        ".cfi_same_value 12\n\t"
        ".cfi_same_value 13\n\t"
        ".cfi_same_value 14\n\t"
        ".cfi_same_value 15\n\t"
        "leaq -128(%rsp), %rsp\n\t"   // past the interrupted code's red zone
        "andq $-16, %rsp\n\t"         // aligned as at a call
        "pushq %rdx\n\t"              // the faulting stack pointer, at 8(%rsp)
        "pushq %rsi\n\t"              // the fault address, at 0(%rsp)
        // From here the caller's stack pointer is *(RSP + 8), its address at *(RSP + 0).
        ".cfi_escape 0x0f, 3, 0x77, 8, 0x06\n\t"  // DW_CFA_def_cfa_expression: breg7 8, deref
        ".cfi_escape 0x10, 16, 2, 0x77, 0\n\t"    // DW_CFA_expression RA: breg7 0
        "call KestruneFaultEntry\n\t" // (error, pc), never returns
        "ud2\n"
        ".cfi_endproc\n"
        "KestruneFaultCallEnd:\n"
        ".size KestruneFaultCall, .-KestruneFaultCall\n"
        "\n"
        ".type KestruneLeaveHandler, @function\n"
        ".p2align 4\n"
        "KestruneLeaveHandler:\n\t"
        ".cfi_startproc\n\t"
        "movq 224(%rdi), %rax\n\t"    // uc_mcontext.fpregs
        "ldmxcsr 24(%rax)\n\t"        // the fault site's MXCSR, its flags cleared
        "fldcw 0(%rax)\n\t"           // the fault site's x87 control word
        "movq 40(%rdi), %r8\n\t"      // gregs: R8
        "movq 48(%rdi), %r9\n\t"      // gregs: R9
        "movq 56(%rdi), %r10\n\t"     // gregs: R10
        "movq 64(%rdi), %r11\n\t"     // gregs: R11
        "movq 72(%rdi), %r12\n\t"     // gregs: R12
        "movq 80(%rdi), %r13\n\t"     // gregs: R13
        "movq 88(%rdi), %r14\n\t"     // gregs: R14
        "movq 96(%rdi), %r15\n\t"     // gregs: R15
        "movq 112(%rdi), %rsi\n\t"    // gregs: RSI, the fault address
        "movq 120(%rdi), %rbp\n\t"    // gregs: RBP
        "movq 128(%rdi), %rbx\n\t"    // gregs: RBX
        "movq 136(%rdi), %rdx\n\t"    // gregs: RDX, the faulting stack pointer
        "movq 144(%rdi), %rax\n\t"    // gregs: RAX
        "movq 152(%rdi), %rcx\n\t"    // gregs: RCX
        "cld\n\t"                     // as the edited flags say; calls expect it clear
        "movq 160(%rdi), %rsp\n\t"    // off the alternate signal stack
        "movq 104(%rdi), %rdi\n\t"    // RDI (the error) last: it held the context
        "jmp KestruneFaultCall\n\t"   // as if the faulting instruction had jumped there
        ".cfi_endproc\n"
        ".size KestruneLeaveHandler, .-KestruneLeaveHandler\n"
        ".popsection");
// clang-format on

// The restorer of the fault handlers the runtime installs itself: what a handler called by the
// kernel under that disposition returns to. Its two instructions are rt_sigreturn's, as the C
// library's restorer is, which debuggers and unwinders know a signal frame by.
// clang-format off
__asm__(".pushsection .text\n"
        ".globl KestruneRestoreSignal\n"
        ".hidden KestruneRestoreSignal\n"
        ".type KestruneRestoreSignal, @function\n"
        ".p2align 4\n"
        "KestruneRestoreSignal:\n\t"
        "movq $15, %rax\n\t"       // rt_sigreturn
        "syscall\n"
        ".size KestruneRestoreSignal, .-KestruneRestoreSignal\n"
        ".popsection");
// clang-format on

namespace kestrune {

namespace {

#ifndef KESTRUNE_ASAN
// Valgrind's client request "running on Valgrind": a sequence of rotations that leave RDI as
// it was and do nothing on a real processor; under Valgrind RDX receives a nonzero answer.
bool UnderValgrind() {
  uintptr_t request[6] = {0x1001, 0, 0, 0, 0, 0};
  uintptr_t answer = 0;
  __asm__ __volatile__("rolq $3, %%rdi\n\trolq $13, %%rdi\n\t"
                       "rolq $61, %%rdi\n\trolq $51, %%rdi\n\t"
                       "xchgq %%rbx, %%rbx"
                       : "+d"(answer)
                       : "a"(&request[0])
                       : "cc", "memory");
  return answer != 0;
}

// A shadow stack (CET) would refuse the return addresses of the frames a direct jump leaves.
// rdssp is a no-op without one, leaving the register 0.
bool ShadowStackEnabled() {
  uint64_t pointer = 0;
  __asm__ __volatile__("rdsspq %0" : "+r"(pointer));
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
  return !UnderValgrind() && !ShadowStackEnabled();
#endif
}

} // namespace kestrune
