// Faults become runtime errors, and Ctrl-C becomes a halt with 255.
//
// A fault handler does not run the termination itself: it edits the interrupted context so
// that, when it returns, the thread goes on in FaultEntry as if the faulting instruction had
// called it. The kernel restores the signal mask on the way out, so nothing stays blocked
// and faults can repeat without limit. The handlers run on an alternate signal stack: the
// kernel's signal frame then never lies under the call frame the handler builds.
#include "runtime_internal.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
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
};
constexpr int16_t kStackOverflow = 202; // "Stack overflow error"

constexpr int kHandledSignals[] = {SIGFPE, SIGSEGV, SIGBUS, SIGINT, SIGPIPE};
struct sigaction saved_actions[sizeof kHandledSignals / sizeof kHandledSignals[0]];

constexpr size_t kPage = 4096;
constexpr size_t kRedZone = 128;

// The stack the signal handlers run on.
alignas(16) char signal_stack[64 * 1024];

// The stack a stack overflow's error entry runs on: the faulting stack has no room left.
// Its lowest page is a guard, so that overflowing it faults too instead of running into
// other data.
alignas(kPage) char emergency_stack[256 * 1024];

// The lowest address the main thread's stack may grow to. A fault within this distance of
// it is taken for a stack overflow: the kernel refuses to grow the stack closer than its
// guard gap to the mapping below, and that gap is 1 MiB by default.
uintptr_t stack_limit = 0;
constexpr uintptr_t kStackLimitSlack = (1u << 20) + 64 * 1024;

volatile sig_atomic_t break_pending = 0;

bool IsStackOverflow(uintptr_t address) {
  uintptr_t guard = reinterpret_cast<uintptr_t>(emergency_stack);
  if (address >= guard && address < guard + kPage) return true;
  return stack_limit != 0 && address + kStackLimitSlack >= stack_limit &&
         address < stack_limit + kStackLimitSlack;
}

int16_t ErrorFor(int signal, int si_code) {
  for (const FaultRule &rule : kFaultRules)
    if (rule.signal == signal && (rule.si_code == si_code || rule.si_code == 0)) return rule.error;
  return 216;
}

// Where a fault continues: an ordinary call from the faulting instruction.
[[noreturn]] void FaultEntry(long error, uintptr_t pc) {
  RaiseAt(static_cast<int>(error), pc);
}

void OnFault(int signal, siginfo_t *info, void *context) {
  if (info->si_code <= 0) {
    // Sent by kill() or raise(), not caused by the code at the interrupted address: the
    // signal keeps its default meaning. It is blocked while this handler runs, so raising
    // it again delivers it once the handler has returned.
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, nullptr);
    raise(signal);
    return;
  }
  greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  uintptr_t pc = static_cast<uintptr_t>(registers[REG_RIP]);
  int16_t error = ErrorFor(signal, info->si_code);
  uintptr_t sp = static_cast<uintptr_t>(registers[REG_RSP]) - kRedZone;
  if (signal == SIGSEGV && IsStackOverflow(reinterpret_cast<uintptr_t>(info->si_addr))) {
    error = kStackOverflow;
    sp = reinterpret_cast<uintptr_t>(emergency_stack + sizeof emergency_stack);
  }
  // Lay down the frame of a call made by the faulting instruction: a 16-byte aligned stack
  // with the fault address as return address, which is what a debugger shows as the caller.
  sp = (sp & ~uintptr_t{15}) - sizeof(uintptr_t);
  *reinterpret_cast<uintptr_t *>(sp) = pc;
  registers[REG_RSP] = static_cast<greg_t>(sp);
  registers[REG_RIP] = reinterpret_cast<greg_t>(&FaultEntry);
  registers[REG_RDI] = error;
  registers[REG_RSI] = static_cast<greg_t>(pc);
  registers[REG_EFL] &= ~greg_t{0x400}; // the direction flag, which calls expect clear
}

void OnBreak(int) {
  if (break_pending) {
    // A second Ctrl-C before the first was acted on: the program is busy without text I/O,
    // so it ends the way an unhandled Ctrl-C ends a process.
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigaction(SIGINT, &plain, nullptr);
    raise(SIGINT);
    return;
  }
  break_pending = 1;
}

void FindStackLimit() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void *lowest = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &lowest, &size) == 0)
    stack_limit = reinterpret_cast<uintptr_t>(lowest);
  pthread_attr_destroy(&attributes);
}

} // namespace

void InstallSignalHandlers() {
  FindStackLimit();
  mprotect(emergency_stack, kPage, PROT_NONE);
  stack_t alternate = {};
  alternate.ss_sp = signal_stack;
  alternate.ss_size = sizeof signal_stack;
  sigaltstack(&alternate, nullptr);

  for (size_t i = 0; i < sizeof kHandledSignals / sizeof kHandledSignals[0]; ++i) {
    int signal = kHandledSignals[i];
    sigaction(signal, nullptr, &saved_actions[i]);
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    if (signal == SIGPIPE) {
      action.sa_handler = SIG_IGN; // a closed pipe becomes an I/O error
    } else if (signal == SIGINT) {
      if (saved_actions[i].sa_handler == SIG_IGN) continue; // started with Ctrl-C ignored
      action.sa_handler = OnBreak; // no SA_RESTART: a blocking wait must see EINTR
    } else {
      action.sa_sigaction = OnFault;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    }
    sigaction(signal, &action, nullptr);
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

void ActOnBreak() {
  if (!break_pending) return;
  break_pending = 0;
  Halt(255);
}

bool BlockBreak(sigset_t *saved) {
  sigset_t only_break;
  sigemptyset(&only_break);
  sigaddset(&only_break, SIGINT);
  pthread_sigmask(SIG_BLOCK, &only_break, saved);
  return break_pending != 0;
}

void UnblockBreak(const sigset_t *saved) {
  pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

} // namespace kestrune
