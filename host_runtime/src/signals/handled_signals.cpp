// SPDX-License-Identifier: MIT
// The signals the runtime handles, what each becomes, and their dispositions: installed at
// start-up, found out by a fault handler that may run under another one, and put back at the
// end.
#include "signals_internal.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune {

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

// What a handled signal becomes.
enum class Becomes {
  RuntimeError, // the one its rule above says (OnFault)
  Halt,         // a halt with 255 (OnBreak)
  IoError,      // the write fails with EPIPE, an I/O error of the text file (OnPipe)
};

// The signals the runtime handles, in the order their handlers are installed, each with what
// it becomes and the disposition it had before start-up, which RestoreSignalHandlers puts back.
struct HandledSignal {
  int signal;
  Becomes becomes;
  struct sigaction previous;
};

HandledSignal handled_signals[] = {
    {SIGFPE, Becomes::RuntimeError, {}},  // an arithmetic fault
    {SIGSEGV, Becomes::RuntimeError, {}}, // a memory fault, or a stack that has run out
    {SIGBUS, Becomes::RuntimeError, {}},  // a memory fault the kernel calls a bus error
    {SIGILL, Becomes::RuntimeError, {}},  // an illegal instruction
    {SIGINT, Becomes::Halt, {}},          // Ctrl-C
    {SIGPIPE, Becomes::IoError, {}},      // a write to a pipe without a reader
};

// The dispositions the runtime installs; a handler that finds itself running under another
// one (put back by signal(), say) installs its own again.
constexpr int kFaultFlags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;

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

bool Calls(const struct sigaction &action, void (*handler)()) {
  return (action.sa_flags & SA_SIGINFO) != 0
             ? reinterpret_cast<void (*)()>(action.sa_sigaction) == handler
             : reinterpret_cast<void (*)()>(action.sa_handler) == handler;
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

namespace {

// A write to a pipe without a reader then fails with EPIPE, which the text file reports as
// an I/O error. A handler rather than SIG_IGN: exec resets a handler, so the program's child
// processes start with the default action, as they expect.
void OnPipe(int) {}

void InstallPipeHandler() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnPipe;
  sigaction(SIGPIPE, &action, nullptr);
}

} // namespace

void AddFaultSignals(sigset_t *set) {
  for (const HandledSignal &row : handled_signals)
    if (row.becomes == Becomes::RuntimeError) sigaddset(set, row.signal);
}

void DropFaultSignals(sigset_t *set) {
  for (const HandledSignal &row : handled_signals)
    if (row.becomes == Becomes::RuntimeError) sigdelset(set, row.signal);
}

// By the system call itself: a thread's entry may run on the smallest alternate stack a handler
// of the program's may have, which a sanitizer's interceptor of pthread_sigmask would overrun.
void UnblockFaultSignals() {
  uint64_t faults = 0; // the kernel's signal set: bit N - 1 for signal N
  for (const HandledSignal &row : handled_signals)
    if (row.becomes == Becomes::RuntimeError) faults |= uint64_t{1} << (row.signal - 1);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &faults, nullptr, sizeof faults);
}

void InstallSignalHandlers() {
  leave_directly = CanLeaveDirectly();
  StartThreadStacks();
  EnterThread();
  RememberExit();

  for (HandledSignal &row : handled_signals) {
    sigaction(row.signal, nullptr, &row.previous);
    const bool ignored = row.previous.sa_handler == SIG_IGN;
    switch (row.becomes) {
    case Becomes::RuntimeError:
      InstallFaultHandler(row.signal);
      break;
    case Becomes::Halt:
      if (!ignored) InstallBreakHandler(); // else started with Ctrl-C ignored
      break;
    case Becomes::IoError:
      if (!ignored) InstallPipeHandler(); // else ignored by the parent's choice
      break;
    }
  }
  // Start clean even when the parent left some of these blocked.
  sigset_t ours;
  sigemptyset(&ours);
  for (const HandledSignal &row : handled_signals)
    sigaddset(&ours, row.signal);
  pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
}

void RestoreSignalHandlers() {
  for (const HandledSignal &row : handled_signals)
    sigaction(row.signal, &row.previous, nullptr);
}

} // namespace kestrune
