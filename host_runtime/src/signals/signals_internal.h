/* SPDX-License-Identifier: MIT */
// What the files of the signal handling share: the entries of its machine code, each thread's
// stacks and its part of the fault handling, the fault rules and dispositions the fault handler
// asks, and what start-up calls. Not installed.
#ifndef KESTRUNE_SIGNALS_INTERNAL_H
#define KESTRUNE_SIGNALS_INTERNAL_H

#include "runtime_internal.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ucontext.h>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_ASAN 1
#endif
#endif

// Every name declared here is hidden: each copy of the runtime (a shared object may carry one of
// its own) keeps its own stacks, state and tables, which no other copy's code binds to.
#pragma GCC visibility push(hidden)

// The machine code of fault_call_x86_64.cpp: where a fault continues (KestruneFaultCall, up to
// KestruneFaultCallEnd), the direct way out of a fault handler, and the restorer of the fault
// handlers the runtime installs itself. KestruneFaultEntry is what KestruneFaultCall calls.
extern "C" {
__attribute__((visibility("hidden"))) void KestruneFaultCall();
__attribute__((visibility("hidden"))) void KestruneFaultCallEnd();
[[noreturn]] __attribute__((visibility("hidden"))) void KestruneLeaveHandler(ucontext_t *context);
[[noreturn]] __attribute__((visibility("hidden"), used)) void KestruneFaultEntry(long error,
                                                                                 uintptr_t pc);
__attribute__((visibility("hidden"))) void KestruneRestoreSignal();
}

namespace kestrune {

// Defined in fault_call_x86_64.cpp:

// Whether neither a tool that would take the jump of the direct way out for a stack switch
// (Valgrind, AddressSanitizer) nor a shadow stack rules that way out.
bool CanLeaveDirectly();

// Defined in thread_stacks.cpp:

// Each thread's stacks, in one mapping of its own, made when the thread is entered and
// committed page by page as they are used:
//  - a guard of 64 KiB, so that overflowing the emergency stack faults instead of running into
//    other memory: a single page would be stepped over by a frame larger than a page, whose
//    first write (a call's return address) lies at its bottom;
//  - the emergency stack, which a stack overflow's error entry runs on: the faulting stack has
//    no room left;
//  - a guard of 64 KiB below the alternate signal stack, for the same reason;
//  - the alternate signal stack the handlers run on.
constexpr size_t kPage = 4096;
constexpr size_t kEmergencyGuard = 64 * 1024;
constexpr size_t kEmergencySize = 256 * 1024;
constexpr size_t kSignalGuard = 64 * 1024;
constexpr size_t kSignalSize = 64 * 1024;
constexpr size_t kEmergencyLow = kEmergencyGuard;
constexpr size_t kEmergencyTop = kEmergencyLow + kEmergencySize;
constexpr size_t kSignalLow = kEmergencyTop + kSignalGuard;
constexpr size_t kStacksSize = kSignalLow + kSignalSize;
static_assert(kStacksSize % kPage == 0);

// A thread's part of the fault handling. Thread-local with the initial-exec model: reached by
// one %fs-relative access, without a call, also from a signal handler.
struct ThreadState {
  uintptr_t stacks; // the mapping above, 0 before the thread is entered
  // The alternate signal stack is settled: ours, or the program's own of a sufficient size.
  bool alternate_settled;
  // Set while a fault handler runs: a fault inside the handler itself is taken for a stack
  // overflow at the fault the handler was working on.
  volatile sig_atomic_t handling;
  uintptr_t handled_pc;
  uintptr_t handled_sp;
  // The stack pointer of the last stack overflow: where the thread's stack was left for the
  // emergency stack.
  uintptr_t overflow_sp;
#ifdef KESTRUNE_ASAN
  // AddressSanitizer keeps the bounds of the thread's stack and clears the poison of frames
  // that are left for good (by longjmp, or by a call of a function that does not return) from
  // the current frame up to the top. A termination on the emergency stack is a stack switch it
  // must be told of, with the fiber interface; the thread's stack bounds are kept for the way
  // back.
  bool sanitizer_on_emergency_stack;
  const void *thread_stack_bottom;
  size_t thread_stack_size;
#endif
};
extern __thread ThreadState thread_state __attribute__((tls_model("initial-exec")));

// A memory fault this close to the faulting stack pointer is a stack that cannot grow: the
// stack below the pointer is always mapped while it has room, and a frame's first access
// lies within a page of it under -fstack-clash-protection, or at a frame's distance without.
constexpr uintptr_t kStackReach = 64 * 1024;

inline bool Within(uintptr_t address, uintptr_t low, size_t size) {
  return address >= low && address - low < size;
}

inline bool InEmergencyGuard(uintptr_t address) {
  uintptr_t stacks = thread_state.stacks;
  return stacks != 0 && Within(address, stacks, kEmergencyGuard);
}

inline bool OnEmergencyStack(uintptr_t address) {
  uintptr_t stacks = thread_state.stacks;
  return stacks != 0 && Within(address, stacks + kEmergencyLow, kEmergencySize);
}

inline bool OnOwnSignalStack(uintptr_t address) {
  uintptr_t stacks = thread_state.stacks;
  return stacks != 0 && Within(address, stacks + kSignalLow, kSignalSize);
}

// At start-up, in the serving copy, before the main thread is entered: makes the key that
// gives a thread's stacks back when it ends, and lets EnterThread enter threads from now on.
void StartThreadStacks();

// Defined in handled_signals.cpp:

constexpr int kX87Fault = 16;  // the trap number of an x87 floating-point error (#MF)
constexpr int kSimdFault = 19; // of an SSE floating-point error (#XM)
constexpr int kPageFault = 14; // of a page fault (#PF), the one trap that sets CR2

// Which runtime error a fault becomes: by the kernel's si_code, or, for a handler called
// without its siginfo, by the trap its context names.
int16_t ErrorFor(int signal, int si_code);
int16_t ErrorFromContext(int signal, const ucontext_t *context, uintptr_t *fault_address);

// The disposition a fault handler was called under. The kernel copies the siginfo only for a
// handler installed with SA_SIGINFO; the mask it runs with is the fault site's only with
// SA_NODEFER and an empty sa_mask; and a handler of the program's that calls this one goes on
// after it returns, or is cut short by a direct way out.
struct Disposition {
  bool siginfo;         // `info` holds what the kernel said of the fault
  bool leave_by_kernel; // the direct way out is not sound here
  bool retry;           // put back as it should be: return, so the fault comes again with it
};

Disposition FindDisposition(int signal);

// The signals that faults raise (SIGFPE, SIGSEGV, SIGBUS, SIGILL). Blocked when its fault comes,
// such a signal meets its default action, which the kernel forces: the process ends without a
// report, and what its buffers held is lost.
void AddFaultSignals(sigset_t *set);
void DropFaultSignals(sigset_t *set);
// Unblocks them on the calling thread: async-signal-safe, and with little stack.
void UnblockFaultSignals();

// Whether `action` calls `handler`, with or without SA_SIGINFO.
bool Calls(const struct sigaction &action, void (*handler)());

// Defined in fault_handler.cpp:

// The fault handler, and whether it leaves by the direct jump (see the top of its file).
void OnFault(int signal, siginfo_t *info, void *context);
extern bool leave_directly;

// Defined in break_signal.cpp:

// Installs the handler of Ctrl-C, at start-up and whenever it is found put back without the
// runtime's flags.
void InstallBreakHandler();

// Defined in exit_detection.cpp:

// At start-up: where the code of the C library's exit() lies, which InsideExit looks for
// return addresses into.
void RememberExit();

// Defined in sanitizer_notes.cpp:

// Tells AddressSanitizer, in a sanitized build, that the fault entry has switched to the
// emergency stack when it runs there.
void EnterEmergencyStack();


} // namespace kestrune

#pragma GCC visibility pop

#endif
