// Faults become runtime errors.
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
#include "signals/signals_internal.h"
#include "thread_pointer.h"

#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace kestrune {

__thread uintptr_t ErrorStackPointer __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// Which runtime error a fault signal becomes, by its si_code; a rule with si_code 0 is the
// signal's default.
struct FaultRule {
  int signal;
  int si_code;
  int16_t error;
};

constexpr FaultRule kFaultRules[] = {
    {SIGFPE, FPE_INTDIV, 200}, // "Division by zero"
    {SIGFPE, FPE_INTOVF, 200}, // the one overflowing quotient, -2^31 / -1
    {SIGFPE, FPE_FLTDIV, 200}, //
    {SIGFPE, FPE_FLTOVF, 205}, // "Floating point overflow"
    {SIGFPE, FPE_FLTUND, 206}, // "Floating point underflow"
    {SIGFPE, 0, 207},          // "Invalid floating point operation"
    {SIGSEGV, 0, 216},         // "General Protection fault"
    {SIGBUS, 0, 216},          //
    {SIGILL, 0, 216},          // an illegal instruction, such as a compiler's trap
};
constexpr int16_t kStackOverflow = 202; // "Stack overflow error"

constexpr int kHandledSignals[] = {SIGFPE, SIGSEGV, SIGBUS, SIGILL, SIGINT, SIGPIPE};
struct sigaction saved_actions[sizeof kHandledSignals / sizeof kHandledSignals[0]];

// The dispositions the runtime installs; a handler that finds itself running under another
// one (put back by signal(), say) installs its own again.
constexpr int kFaultFlags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;

constexpr int kX87Fault = 16;  // the trap number of an x87 floating-point error (#MF)
constexpr int kSimdFault = 19; // of an SSE floating-point error (#XM)
constexpr int kPageFault = 14; // of a page fault (#PF), the one trap that sets CR2

// Whether a fault handler leaves by the direct jump (see the top of this file).
bool leave_directly = false;

bool IsStackOverflow(uintptr_t address, uintptr_t sp) {
  if (InEmergencyGuard(address)) return true;
  return address + kStackReach >= sp && address < sp + kStackReach;
}

int16_t ErrorFor(int signal, int si_code) {
  for (const FaultRule &rule : kFaultRules)
    if (rule.signal == signal && (rule.si_code == si_code || rule.si_code == 0)) return rule.error;
  return 216;
}

// The error of a fault whose handler was called without its siginfo (by a handler of the
// program's, installed without SA_SIGINFO, that passes its arguments on): told from the trap
// the context names, as the kernel tells the si_code. The floating-point exceptions pending
// and unmasked say which one it was, in the kernel's order.
int16_t ErrorFromContext(int signal, const ucontext_t *context, uintptr_t *fault_address) {
  const greg_t *registers = context->uc_mcontext.gregs;
  const _libc_fpstate *fp = context->uc_mcontext.fpregs;
  *fault_address =
      registers[REG_TRAPNO] == kPageFault ? static_cast<uintptr_t>(registers[REG_CR2]) : 0;
  if (signal != SIGFPE) return 216;
  unsigned pending = 0;
  if (registers[REG_TRAPNO] == kX87Fault && fp != nullptr)
    pending = fp->swd & ~fp->cwd;
  else if (registers[REG_TRAPNO] == kSimdFault && fp != nullptr)
    pending = fp->mxcsr & ~(fp->mxcsr >> 7);
  else
    return 200; // a divide error (#DE)
  if (pending & 0x01) return 207;
  if (pending & 0x04) return 200;
  if (pending & 0x08) return 205;
  if (pending & 0x12) return 206;
  return 207;
}

bool InFaultCall(uintptr_t pc) {
  return pc >= reinterpret_cast<uintptr_t>(&KestruneFaultCall) &&
         pc < reinterpret_cast<uintptr_t>(&KestruneFaultCallEnd);
}

void OnFault(int signal, siginfo_t *info, void *context);

// The kernel's struct sigaction on x86-64, which rt_sigaction takes.
struct KernelAction {
  void (*handler)(int, siginfo_t *, void *);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr unsigned long kRestorerFlag = 0x04000000; // SA_RESTORER

void InstallFaultHandler(int signal) {
  // SA_NODEFER and an empty sa_mask: the handler runs with the mask of the fault site, which
  // the direct way out keeps. Installed with a restorer of the runtime's own, so that a handler
  // returning to it knows it runs as installed here (the C library's sigaction, by which a
  // program would put this handler back, always gives its own).
  KernelAction action = {OnFault, static_cast<unsigned long>(kFaultFlags) | kRestorerFlag,
                         KestruneRestoreSignal, 0};
  if (syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask) == 0) return;
  struct sigaction fallback = {};
  sigemptyset(&fallback.sa_mask);
  fallback.sa_sigaction = OnFault;
  fallback.sa_flags = kFaultFlags;
  sigaction(signal, &fallback, nullptr);
}

} // namespace

// Whether `action` calls `handler`, with or without SA_SIGINFO.
bool Calls(const struct sigaction &action, void (*handler)()) {
  return (action.sa_flags & SA_SIGINFO) != 0
             ? reinterpret_cast<void (*)()>(action.sa_sigaction) == handler
             : reinterpret_cast<void (*)()>(action.sa_handler) == handler;
}

namespace {

// The disposition a fault handler was called under. The kernel copies the siginfo only for a
// handler installed with SA_SIGINFO; the mask it runs with is the fault site's only with
// SA_NODEFER and an empty sa_mask; and a handler of the program's that calls this one goes on
// after it returns, or is cut short by a direct way out.
struct Disposition {
  bool siginfo;         // `info` holds what the kernel said of the fault
  bool leave_by_kernel; // the direct way out is not sound here
  bool retry;           // put back as it should be: return, so the fault comes again with it
};

Disposition FindDisposition(int signal) {
  struct sigaction now;
  if (sigaction(signal, nullptr, &now) != 0) return {true, true, false};
  Disposition found = {(now.sa_flags & SA_SIGINFO) != 0, false, false};
  if (!Calls(now, reinterpret_cast<void (*)()>(&OnFault))) {
    // Called by a handler of the program's: its disposition decides the mask, and it goes on
    // after this one.
    found.leave_by_kernel = true;
    return found;
  }
  if ((now.sa_flags & kFaultFlags) == kFaultFlags && sigisemptyset(&now.sa_mask)) {
    // As installed, but through the C library (a program that saved and put back the
    // action): installed again with the runtime's restorer, the next fault needs no asking.
    InstallFaultHandler(signal);
    return found;
  }
  // Put back by signal() or sigaction() with other flags or another mask.
  InstallFaultHandler(signal);
  found.leave_by_kernel = true;
  // Without the siginfo the fault cannot be told from a kill(): the faulting instruction runs
  // again, and faults again under the right disposition.
  found.retry = !found.siginfo;
  return found;
}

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

// A write to a pipe without a reader then fails with EPIPE, which the text file reports as
// an I/O error. A handler rather than SIG_IGN: exec resets a handler, so the program's child
// processes start with the default action, as they expect.
void OnPipe(int) {}

} // namespace

void InstallSignalHandlers() {
  leave_directly = CanLeaveDirectly();
  StartThreadStacks();
  EnterThread();
  RememberExit();

  for (size_t i = 0; i < sizeof kHandledSignals / sizeof kHandledSignals[0]; ++i) {
    int signal = kHandledSignals[i];
    sigaction(signal, nullptr, &saved_actions[i]);
    if (signal == SIGPIPE) {
      if (saved_actions[i].sa_handler == SIG_IGN) continue; // ignored by the parent's choice
      struct sigaction action = {};
      sigemptyset(&action.sa_mask);
      action.sa_handler = OnPipe;
      sigaction(signal, &action, nullptr);
    } else if (signal == SIGINT) {
      if (saved_actions[i].sa_handler == SIG_IGN) continue; // started with Ctrl-C ignored
      InstallBreakHandler();
    } else {
      InstallFaultHandler(signal);
    }
  }
  // Start clean even when the parent left some of these blocked.
  sigset_t ours;
  sigemptyset(&ours);
  for (int signal : kHandledSignals)
    sigaddset(&ours, signal);
  pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
}

void RestoreSignalHandlers() {
  for (size_t i = 0; i < sizeof kHandledSignals / sizeof kHandledSignals[0]; ++i)
    sigaction(kHandledSignals[i], &saved_actions[i], nullptr);
}

bool FaultsLeaveDirectly() {
  return leave_directly;
}

} // namespace kestrune

extern "C" void KestruneFaultEntry(long error, uintptr_t pc) {
  kestrune::EnterEmergencyStack();
  kestrune::NoteFault(pc);
  kestrune::RaiseAt(static_cast<int>(error), pc);
}
