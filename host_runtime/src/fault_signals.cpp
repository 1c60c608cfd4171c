// Faults become runtime errors, and Ctrl-C becomes a halt with 255.
//
// A fault handler does not run the termination itself: it edits the interrupted context so
// that, when it returns, the thread goes on as if the faulting instruction had called
// KestruneFaultEntry. The kernel restores the signal mask on the way out, so nothing stays
// blocked and faults can repeat without limit. The handlers run on an alternate signal stack:
// the kernel's signal frame then never lies under the call frame the thread builds.
#include "runtime_internal.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_ASAN 1
#endif
#endif
#ifdef KESTRUNE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// Where a fault continues. KestruneFaultCall steps past the red zone of the interrupted code,
// aligns the stack and pushes the fault address as a return address, then jumps to
// KestruneFaultEntry: the call frame a debugger shows with the faulting instruction as the
// caller. The thread lays that frame down itself, not the handler: a stack with no room left
// for it faults at KestruneFaultPush as an ordinary stack overflow, and tools that follow the
// stack pointer (Valgrind's memcheck) see ordinary stack growth.
extern "C" {
__attribute__((visibility("hidden"))) void KestruneFaultCall();
__attribute__((visibility("hidden"))) void KestruneFaultPush();
[[noreturn]] __attribute__((visibility("hidden"), used)) void KestruneFaultEntry(long error,
                                                                                 uintptr_t pc);
}
// clang-format off
__asm__(".pushsection .text\n"
        ".globl KestruneFaultCall, KestruneFaultPush\n"
        ".hidden KestruneFaultCall, KestruneFaultPush\n"
        ".type KestruneFaultCall, @function\n"
        ".p2align 4\n"
        "KestruneFaultCall:\n\t"      // RDI: the error, RSI: the fault address
        "leaq -128(%rsp), %rsp\n\t"   // past the interrupted code's red zone
        "andq $-16, %rsp\n"            // aligned as at a call
        "KestruneFaultPush:\n\t"
        "pushq %rsi\n\t"              // the fault address as return address
        "jmp KestruneFaultEntry\n"     // (error, pc), never returns
        ".size KestruneFaultCall, .-KestruneFaultCall\n"
        ".popsection");
// clang-format on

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

// The stack the signal handlers run on.
alignas(16) char signal_stack[64 * 1024];

// The stack a stack overflow's error entry runs on: the faulting stack has no room left.
// Its lowest 64 KiB are a guard, so that overflowing it faults too instead of running into
// other data: a single page would be stepped over by a frame larger than a page, whose first
// write (a call's return address) lies at its bottom.
constexpr size_t kEmergencyGuard = 64 * 1024;
alignas(kPage) char emergency_stack[kEmergencyGuard + 256 * 1024];

// The lowest address the main thread's stack may grow to. A fault within this distance of
// it is taken for a stack overflow: the kernel refuses to grow the stack closer than its
// guard gap to the mapping below, and that gap is 1 MiB by default.
uintptr_t stack_limit = 0;
constexpr uintptr_t kStackLimitSlack = (1u << 20) + 64 * 1024;

volatile sig_atomic_t break_pending = 0;

bool InEmergencyGuard(uintptr_t address) {
  uintptr_t guard = reinterpret_cast<uintptr_t>(emergency_stack);
  return address >= guard && address < guard + kEmergencyGuard;
}

bool IsStackOverflow(uintptr_t address) {
  if (InEmergencyGuard(address)) return true;
  return stack_limit != 0 && address + kStackLimitSlack >= stack_limit &&
         address < stack_limit + kStackLimitSlack;
}

#ifdef KESTRUNE_ASAN
bool OnEmergencyStack(uintptr_t address) {
  uintptr_t low = reinterpret_cast<uintptr_t>(emergency_stack);
  return address >= low && address < low + sizeof emergency_stack;
}

// AddressSanitizer keeps the bounds of the thread's stack and clears the poison of frames that
// are left for good (by longjmp, or by a call of a function that does not return) from the
// current frame up to the top. A termination on the emergency stack is a stack switch it must
// be told of, with the fiber interface; the main stack's bounds are kept for the way back.
bool sanitizer_on_emergency_stack = false;
const void *main_stack_bottom = nullptr;
size_t main_stack_size = 0;
#endif

// Called first by the fault entry, on the stack the entry runs on.
void EnterEmergencyStack() {
#ifdef KESTRUNE_ASAN
  if (sanitizer_on_emergency_stack ||
      !OnEmergencyStack(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))))
    return;
  __sanitizer_start_switch_fiber(nullptr, emergency_stack + kEmergencyGuard,
                                 sizeof emergency_stack - kEmergencyGuard);
  __sanitizer_finish_switch_fiber(nullptr, &main_stack_bottom, &main_stack_size);
  sanitizer_on_emergency_stack = true;
  // The frames that ran out of stack are left, whether a resume goes back to a frame above
  // them or the program ends.
  __asan_unpoison_memory_region(main_stack_bottom, main_stack_size);
#endif
}

int16_t ErrorFor(int signal, int si_code) {
  for (const FaultRule &rule : kFaultRules)
    if (rule.signal == signal && (rule.si_code == si_code || rule.si_code == 0)) return rule.error;
  return 216;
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
  // No room for the call frame of an earlier fault: whatever that fault was, the stack it
  // happened on is used up (one the runtime does not know, if the fault address did not say
  // so), and entering it again would fault again without end.
  bool no_room = pc == reinterpret_cast<uintptr_t>(&KestruneFaultPush);
  if (no_room) pc = static_cast<uintptr_t>(registers[REG_RSI]);
  int16_t error = ErrorFor(signal, info->si_code);
  uintptr_t sp = static_cast<uintptr_t>(registers[REG_RSP]);
  uintptr_t fault_address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (no_room || (signal == SIGSEGV && IsStackOverflow(fault_address))) {
    error = kStackOverflow;
    sp = reinterpret_cast<uintptr_t>(emergency_stack + sizeof emergency_stack);
    // The emergency stack itself has run out: a termination that runs on it, started by an
    // earlier stack overflow and never left by a resume, has nested into terminations (with
    // frames too large for the nesting limit to stop it first) until there was no room left.
    // Starting the exit chain again at the top would repeat that without end, so this
    // termination skips it: the runtime's own line, then the end.
    if (InEmergencyGuard(fault_address)) ExitProcedure = nullptr;
  }
  ErrorStackPointer = static_cast<uintptr_t>(registers[REG_RSP]);
  registers[REG_RSP] = static_cast<greg_t>(sp);
  registers[REG_RIP] = reinterpret_cast<greg_t>(&KestruneFaultCall);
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
  mprotect(emergency_stack, kEmergencyGuard, PROT_NONE);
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

void TellSanitizerOfResume(uintptr_t resume_sp) {
#ifdef KESTRUNE_ASAN
  if (sanitizer_on_emergency_stack && !OnEmergencyStack(resume_sp)) {
    // Back to the main stack, whose frames below the resume were cleared on the way out.
    __sanitizer_start_switch_fiber(nullptr, main_stack_bottom, main_stack_size);
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
    sanitizer_on_emergency_stack = false;
    return;
  }
  __asan_handle_no_return(); // the frames of the termination, on the stack the resume stays on
#else
  (void)resume_sp;
#endif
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

extern "C" void KestruneFaultEntry(long error, uintptr_t pc) {
  kestrune::EnterEmergencyStack();
  kestrune::RaiseAt(static_cast<int>(error), pc);
}
