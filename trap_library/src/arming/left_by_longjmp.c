/* SPDX-License-Identifier: MIT */
/* Stretches and protected calls left by longjmp: the program's longjmp, _longjmp, siglongjmp
 * and __longjmp_chk (a fortified build's longjmp) are these, which take every activation below
 * the jump's target off the thread's chain and then jump as the C library's would. So a Lua or
 * libpng error raised inside a stretch leaves it, at no cost to an arming.
 *
 * They are weak, so that a static link that pulls in the C library's own definitions keeps
 * them without a clash; a program that links Kestrune exports them, so that the shared objects
 * it loads jump through them too. Each calls the next definition in the loader's order (the C
 * library's, or a sanitizer's that wraps it); a static program has none, and jumps itself.
 *
 * A sanitizer whose runtime is linked into the program (Clang's AddressSanitizer and
 * ThreadSanitizer) defines the family itself, and its definitions win over weak ones: the
 * program's link also wraps the names (--wrap=longjmp and so on, in kestrune-exports.rsp), so
 * that the program's own calls come here first, then go on to whatever defines the name. */
#define _GNU_SOURCE
#include "arming/activation_chain.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>

typedef void (*KestruneJumpFunction)(struct __jmp_buf_tag *, int);

/* The next definitions, found at start-up; null in a static program. */
static KestruneJumpFunction next_longjmp, next_underscore_longjmp, next_siglongjmp,
    next_longjmp_chk;

void KestruneFindLongjmps(void) {
  next_longjmp = (KestruneJumpFunction)dlsym(RTLD_NEXT, "longjmp");
  next_underscore_longjmp = (KestruneJumpFunction)dlsym(RTLD_NEXT, "_longjmp");
  next_siglongjmp = (KestruneJumpFunction)dlsym(RTLD_NEXT, "siglongjmp");
  next_longjmp_chk = (KestruneJumpFunction)dlsym(RTLD_NEXT, "__longjmp_chk");
}

/* The C library keeps a jump buffer's stack and frame pointers and its address scrambled with
 * the thread's pointer guard (%fs:0x30): rotated left by 17 bits after an exclusive or. */
enum { kJumpRbx, kJumpRbp, kJumpR12, kJumpR13, kJumpR14, kJumpR15, kJumpRsp, kJumpPc };

static uintptr_t Unscramble(uintptr_t word) {
  uintptr_t guard;
  __asm__("movq %%fs:0x30, %0" : "=r"(guard));
  return ((word >> 17) | (word << 47)) ^ guard;
}

static void LeaveFor(struct __jmp_buf_tag *env) {
  if (KestruneThreadTraps.Chain != NULL)
    KestruneLeaveFramesTo(Unscramble((uintptr_t)env->__jmpbuf[kJumpRsp]));
}

/* The jump itself, for a static program: the signal mask, where the buffer saved it, then the
 * registers, the stack and the jump to the buffer's address with the value (1 for 0).
 * RDI = env, ESI = value. */
__attribute__((noreturn)) void KestruneJumpBack(struct __jmp_buf_tag *env, int value)
    __attribute__((visibility("hidden")));
__asm__(".pushsection .text.KestruneJumpBack, \"ax\", @progbits\n\t"
        ".type KestruneJumpBack, @function\n"
        "KestruneJumpBack:\n\t"
        ".cfi_startproc\n\t"
        "movq %fs:0x30, %r8\n\t" /* r8 := the pointer guard            */
        "movq 0(%rdi), %rbx\n\t" /* the saved registers as they are    */
        "movq 16(%rdi), %r12\n\t"
        "movq 24(%rdi), %r13\n\t"
        "movq 32(%rdi), %r14\n\t"
        "movq 40(%rdi), %r15\n\t"
        "movq 8(%rdi), %rdx\n\t" /* rdx := RBP, unscrambled            */
        "rorq $17, %rdx\n\t"
        "xorq %r8, %rdx\n\t"
        "movq 48(%rdi), %rcx\n\t" /* rcx := RSP, unscrambled            */
        "rorq $17, %rcx\n\t"
        "xorq %r8, %rcx\n\t"
        "movq 56(%rdi), %r9\n\t" /* r9 := the address, unscrambled     */
        "rorq $17, %r9\n\t"
        "xorq %r8, %r9\n\t"
        "movl %esi, %eax\n\t" /* eax := value, or 1 for 0           */
        "testl %eax, %eax\n\t"
        "movl $1, %esi\n\t"
        "cmovel %esi, %eax\n\t"
        "movq %rdx, %rbp\n\t"
        "movq %rcx, %rsp\n\t"
        "jmpq *%r9\n\t"
        ".cfi_endproc\n\t"
        ".size KestruneJumpBack, . - KestruneJumpBack\n\t"
        ".popsection");

__attribute__((noreturn)) static void Jump(KestruneJumpFunction next, struct __jmp_buf_tag *env,
                                           int value) {
  if (next != NULL) {
    next(env, value);
    __builtin_unreachable();
  }
  if (env->__mask_was_saved) sigprocmask(SIG_SETMASK, (sigset_t *)&env->__saved_mask, NULL);
  KestruneJumpBack(env, value);
}

/* Each under its link name, whatever <setjmp.h> maps the C names to (a fortified build names
 * longjmp __longjmp_chk). */
#define KESTRUNE_INTERPOSE(function, symbol, next)                                                 \
  __attribute__((weak, visibility("default"), noreturn)) void function(                            \
      struct __jmp_buf_tag env[1], int value) __asm__(symbol);                                     \
  void function(struct __jmp_buf_tag env[1], int value) {                                          \
    LeaveFor(env);                                                                                 \
    Jump(next, env, value);                                                                        \
  }

KESTRUNE_INTERPOSE(KestruneLongjmp, "longjmp", next_longjmp)
KESTRUNE_INTERPOSE(KestruneUnderscoreLongjmp, "_longjmp", next_underscore_longjmp)
KESTRUNE_INTERPOSE(KestruneSiglongjmp, "siglongjmp", next_siglongjmp)
KESTRUNE_INTERPOSE(KestruneLongjmpChk, "__longjmp_chk", next_longjmp_chk)

/* The program's own calls, wrapped at its link: the stretches left, then the name's definition,
 * a sanitizer's; where that is the one above, straight on to the next, as it would go. Without
 * the wrapping nothing calls these. */
#define KESTRUNE_WRAP(wrapper, real, own, next)                                                    \
  extern void real(struct __jmp_buf_tag env[1], int value) __attribute__((weak, noreturn));        \
  __attribute__((visibility("default"), noreturn)) void wrapper(struct __jmp_buf_tag env[1],       \
                                                                int value);                        \
  void wrapper(struct __jmp_buf_tag env[1], int value) {                                           \
    LeaveFor(env);                                                                                 \
    if (real == own) Jump(next, env, value);                                                       \
    real(env, value);                                                                              \
  }

KESTRUNE_WRAP(__wrap_longjmp, __real_longjmp, KestruneLongjmp, next_longjmp)
KESTRUNE_WRAP(__wrap__longjmp, __real__longjmp, KestruneUnderscoreLongjmp, next_underscore_longjmp)
KESTRUNE_WRAP(__wrap_siglongjmp, __real_siglongjmp, KestruneSiglongjmp, next_siglongjmp)
KESTRUNE_WRAP(__wrap___longjmp_chk, __real___longjmp_chk, KestruneLongjmpChk, next_longjmp_chk)
