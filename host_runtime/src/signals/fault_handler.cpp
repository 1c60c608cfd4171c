// SPDX-License-Identifier: MIT
// Faults become runtime errors. This file holds the fault handler and the entry it makes the
// thread go on at; the machine code between them is in fault_call_x86_64.cpp, the signals and
// their rules in handled_signals.cpp.
//
// A fault handler does not run the termination itself. It makes the thread go on as if the
// faulting instruction had called KestruneFaultEntry, on the faulting stack (or on the
// emergency stack after a stack overflow), in one of two ways chosen once at start-up:
//  - direct: the handler loads the registers itself and jumps to KestruneFaultCall, leaving
//    the alternate signal stack by that jump. The handlers run with SA_NODEFER and an empty
//    sa_mask, so the signal mask while they run is the one at the fault, and leaving without
//    rt_sigreturn keeps it. The floating-point control state of the fault site is loaded
//    back by hand (the kernel hands a handler a fresh one).
//  - through the kernel: the handler edits the interrupted context and returns, and
//    rt_sigreturn restores the mask, the registers and the floating-point state. Used where
//    the direct way is not sound: under Valgrind (which would take the jump for a stack
//    switch), under AddressSanitizer, and with a shadow stack enabled; and, fault by fault,
//    wherever the handler finds itself running otherwise than as installed: put back by
//    signal() without its flags (the signal may be blocked while it runs), called by a
//    handler of the program's that chains to it (which goes on after it), or not on the
//    thread's own alternate stack.
// The handlers run on an alternate signal stack, each thread's own: the kernel's signal frame
// then never lies under the call frame the thread builds. Everything a fault handler keeps is
// the thread's, so faults on several threads at once are each handled on their own thread.
#include "signals_internal.h"

#include <ucontext.h>

namespace kestrune {

__thread uintptr_t ErrorStackPointer __attribute__((tls_model("initial-exec"))) = 0;

// Whether a fault handler leaves by the direct jump (see the top of this file).
bool leave_directly = false;

namespace {

constexpr int16_t kStackOverflow = 202; // "Stack overflow error"

bool IsStackOverflow(uintptr_t address, uintptr_t sp) {
  if (InEmergencyGuard(address)) return true;
  return address + kStackReach >= sp && address < sp + kStackReach;
}

bool InFaultCall(uintptr_t pc) {
  return pc >= reinterpret_cast<uintptr_t>(&KestruneFaultCall) &&
         pc < reinterpret_cast<uintptr_t>(&KestruneFaultCallEnd);
}

} // namespace

void OnFault(int signal, siginfo_t *info, void *context) {
  // Called by the kernel under the disposition installed here (its restorer is the runtime's
  // own): flags, mask and siginfo are as installed, with no need to ask.
  const Disposition disposition =
      __builtin_return_address(0) == reinterpret_cast<void *>(&KestruneRestoreSignal)
          ? Disposition{true, false, false}
          : FindDisposition(signal);
  if (disposition.retry) return;
  auto *interrupted = static_cast<ucontext_t *>(context);
  if (disposition.siginfo && info->si_code <= 0) {
    // Sent by kill() or raise(), not caused by the code at the interrupted address: the
    // signal keeps its default meaning, which ends the process.
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, nullptr);
    raise(signal);
    return;
  }
  ThreadState &state = thread_state;
  greg_t *registers = interrupted->uc_mcontext.gregs;
  _libc_fpstate *fp = interrupted->uc_mcontext.fpregs;
  uintptr_t pc = static_cast<uintptr_t>(registers[REG_RIP]);
  uintptr_t sp = static_cast<uintptr_t>(registers[REG_RSP]);
  uintptr_t fault_address;
  int16_t error;
  if (disposition.siginfo) {
    fault_address = reinterpret_cast<uintptr_t>(info->si_addr);
    error = ErrorFor(signal, info->si_code);
  } else {
    error = ErrorFromContext(signal, interrupted, &fault_address);
  }
  bool overflow;
  if (state.handling) {
    // A fault in this handler, which the handler's stack (the alternate one) cannot have
    // caused in any other way than by running out.
    pc = state.handled_pc;
    sp = state.handled_sp;
    overflow = true;
  } else if (InFaultCall(pc)) {
    // No room for the call frame of an earlier fault: whatever that fault was, the stack it
    // happened on is used up (one the runtime does not know, if the fault address did not say
    // so), and entering it again would fault again without end.
    pc = static_cast<uintptr_t>(registers[REG_RSI]);
    sp = static_cast<uintptr_t>(registers[REG_RDX]);
    overflow = true;
  } else {
    // An x87 error is raised by the next x87 instruction; the one that caused it is the one
    // the x87 unit last ran.
    if (signal == SIGFPE && registers[REG_TRAPNO] == kX87Fault && fp != nullptr)
      pc = static_cast<uintptr_t>(fp->rip);
    overflow = signal == SIGSEGV && IsStackOverflow(fault_address, sp);
  }
  state.handling = 1;
  state.handled_pc = pc;
  state.handled_sp = sp;
  uintptr_t entry_sp = sp;
  if (overflow) {
    error = kStackOverflow;
    // A thread that was never entered overflows its stack with the handler on some other
    // alternate stack (the program's): it gets its emergency stack now.
    if (state.stacks == 0) EnterThread();
    if (state.stacks == 0) {
      // No memory for one: the fault ends the process the default way.
      struct sigaction plain = {};
      plain.sa_handler = SIG_DFL;
      sigaction(signal, &plain, nullptr);
      state.handling = 0;
      return;
    }
    entry_sp = state.stacks + kEmergencyTop;
    state.overflow_sp = sp;
    // The emergency stack itself has run out: a termination that runs on it, started by an
    // earlier stack overflow and never left by a resume, has nested into terminations (with
    // frames too large for the nesting limit to stop it first) until there was no room left.
    // Starting the exit chain again at the top would repeat that without end, so this
    // termination skips it: the runtime's own line, then the end.
    if (InEmergencyGuard(fault_address)) ExitProcedure = nullptr;
  }
  ErrorStackPointer = sp;
  // The fault site's floating-point control state goes on; its exception flags are cleared,
  // so that a pending x87 error is not raised again by the next x87 instruction, and the x87
  // register stack is empty, as at a call.
  if (fp != nullptr) {
    fp->swd = 0;
    fp->ftw = 0;
    fp->mxcsr &= ~0x3Fu;
  }
  registers[REG_RSP] = static_cast<greg_t>(entry_sp);
  registers[REG_RIP] = reinterpret_cast<greg_t>(&KestruneFaultCall);
  registers[REG_RDI] = error;
  registers[REG_RSI] = static_cast<greg_t>(pc);
  registers[REG_RDX] = static_cast<greg_t>(sp);
  registers[REG_EFL] &= ~greg_t{0x400}; // the direction flag, which calls expect clear
  state.handling = 0;
  // The direct way keeps the signal mask the handler runs with and leaves the stack it runs
  // on: sound only when that mask is the fault site's and the stack is the thread's own
  // alternate one, which nothing else is using.
  if (leave_directly && fp != nullptr && !disposition.leave_by_kernel &&
      OnOwnSignalStack(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))))
    KestruneLeaveHandler(interrupted);
}

} // namespace kestrune

extern "C" void KestruneFaultEntry(long error, uintptr_t pc) {
  kestrune::EnterEmergencyStack();
  kestrune::RaiseFaultAt(static_cast<int>(error), pc);
}
