/* SPDX-License-Identifier: MIT */
// The byte offsets of the signal context that the direct way out of a fault handler reads, as
// the kernel's signal frame lays them out on x86-64, named for the assembly. Not installed.
//
//   ucontext_t
//   +0    uc_flags
//   +8    uc_link
//   +16   uc_stack (24 bytes)
//   +40   uc_mcontext.gregs, 8 bytes each, in the kernel's order:
//           +40  R8    +48  R9    +56  R10   +64  R11   +72  R12   +80  R13   +88  R14
//           +96  R15   +104 RDI   +112 RSI   +120 RBP   +128 RBX   +136 RDX   +144 RAX
//           +152 RCX   +160 RSP   +168 RIP   +176 EFL   ... (23 in all)
//   +224  uc_mcontext.fpregs, the address of the floating-point state:
//
//   _libc_fpstate
//   +0    cwd, the x87 control word
//   +24   mxcsr
//
// Each offset is a number, which the assembly takes as text through KESTRUNE_UC(R8) and
// KESTRUNE_FPSTATE(MXCSR), and which the checks below hold against the C library's types.
#ifndef KESTRUNE_UCONTEXT_OFFSETS_H
#define KESTRUNE_UCONTEXT_OFFSETS_H

#include <cstddef>
#include <ucontext.h>

#define KESTRUNE_UC_MCONTEXT_GREGS  40
#define KESTRUNE_UC_R8              40
#define KESTRUNE_UC_R9              48
#define KESTRUNE_UC_R10             56
#define KESTRUNE_UC_R11             64
#define KESTRUNE_UC_R12             72
#define KESTRUNE_UC_R13             80
#define KESTRUNE_UC_R14             88
#define KESTRUNE_UC_R15             96
#define KESTRUNE_UC_RDI             104
#define KESTRUNE_UC_RSI             112
#define KESTRUNE_UC_RBP             120
#define KESTRUNE_UC_RBX             128
#define KESTRUNE_UC_RDX             136
#define KESTRUNE_UC_RAX             144
#define KESTRUNE_UC_RCX             152
#define KESTRUNE_UC_RSP             160
#define KESTRUNE_UC_MCONTEXT_FPREGS 224

#define KESTRUNE_FPSTATE_CWD   0
#define KESTRUNE_FPSTATE_MXCSR 24

// An offset as the text of a displacement: KESTRUNE_UC(RSP) is "160".
#define KESTRUNE_OFFSET_TEXT(offset) #offset
#define KESTRUNE_OFFSET_OF(offset)   KESTRUNE_OFFSET_TEXT(offset)
#define KESTRUNE_UC(field)           KESTRUNE_OFFSET_OF(KESTRUNE_UC_##field)
#define KESTRUNE_FPSTATE(field)      KESTRUNE_OFFSET_OF(KESTRUNE_FPSTATE_##field)

// The offsets KestruneLeaveHandler reads, as the kernel's signal frame lays them out.
static_assert(offsetof(ucontext_t, uc_mcontext.gregs) == KESTRUNE_UC_MCONTEXT_GREGS);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_R8]) == KESTRUNE_UC_R8);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_R9]) == KESTRUNE_UC_R9);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_R10]) == KESTRUNE_UC_R10);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_R11]) == KESTRUNE_UC_R11);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_R12]) == KESTRUNE_UC_R12);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_R13]) == KESTRUNE_UC_R13);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_R14]) == KESTRUNE_UC_R14);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_R15]) == KESTRUNE_UC_R15);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_RDI]) == KESTRUNE_UC_RDI);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_RSI]) == KESTRUNE_UC_RSI);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_RBP]) == KESTRUNE_UC_RBP);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_RBX]) == KESTRUNE_UC_RBX);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_RDX]) == KESTRUNE_UC_RDX);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_RAX]) == KESTRUNE_UC_RAX);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_RCX]) == KESTRUNE_UC_RCX);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs[REG_RSP]) == KESTRUNE_UC_RSP);
static_assert(offsetof(ucontext_t, uc_mcontext.fpregs) == KESTRUNE_UC_MCONTEXT_FPREGS);
static_assert(offsetof(_libc_fpstate, cwd) == KESTRUNE_FPSTATE_CWD);
static_assert(offsetof(_libc_fpstate, mxcsr) == KESTRUNE_FPSTATE_MXCSR);

#endif
