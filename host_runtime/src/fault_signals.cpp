// Faults become runtime errors, and Ctrl-C becomes a halt with 255.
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
//    switch), under AddressSanitizer, and with a shadow stack enabled.
// The handlers run on an alternate signal stack: the kernel's signal frame then never lies
// under the call frame the thread builds.
#include "runtime_internal.h"

#include <cstddef>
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
extern "C" {
__attribute__((visibility("hidden"))) void KestruneFaultCall();
__attribute__((visibility("hidden"))) void KestruneFaultCallEnd();
[[noreturn]] __attribute__((visibility("hidden"))) void KestruneLeaveHandler(ucontext_t *context);
[[noreturn]] __attribute__((visibility("hidden"), used)) void KestruneFaultEntry(long error,
                                                                                 uintptr_t pc);
}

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

namespace kestrune {

uintptr_t ErrorStackPointer = 0;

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

constexpr size_t kPage = 4096;
constexpr int kX87Fault = 16; // the trap number of an x87 floating-point error (#MF)

// The stack the signal handlers run on.
alignas(16) char signal_stack[64 * 1024];

// The stack a stack overflow's error entry runs on: the faulting stack has no room left.
// Its lowest 64 KiB are a guard, so that overflowing it faults too instead of running into
// other data: a single page would be stepped over by a frame larger than a page, whose first
// write (a call's return address) lies at its bottom.
constexpr size_t kEmergencyGuard = 64 * 1024;
alignas(kPage) char emergency_stack[kEmergencyGuard + 256 * 1024];

// A memory fault this close to the faulting stack pointer is a stack that cannot grow: the
// stack below the pointer is always mapped while it has room, and a frame's first access
// lies within a page of it under -fstack-clash-protection, or at a frame's distance without.
constexpr uintptr_t kStackReach = 64 * 1024;

// Whether a fault handler leaves by the direct jump (see the top of this file).
bool leave_directly = false;

// Set while a fault handler runs: a fault inside the handler itself is taken for a stack
// overflow at the fault the handler was working on.
volatile sig_atomic_t handling = 0;
uintptr_t handled_pc = 0;
uintptr_t handled_sp = 0;

// Ctrl-C. `break_pending`: one has come and not been acted on. `break_taken`: one has been
// acted on and the halt it started has not been left by a resume; a further Ctrl-C then ends
// the process. `final_output`: the termination has begun to write its last output (the
// flush of standard output and the runtime's line), which may block on a full pipe; a Ctrl-C
// then ends the process with 255 at once, dropping what is still buffered.
volatile sig_atomic_t break_pending = 0;
volatile sig_atomic_t break_taken = 0;
volatile sig_atomic_t final_output = 0;

bool InEmergencyGuard(uintptr_t address) {
  uintptr_t guard = reinterpret_cast<uintptr_t>(emergency_stack);
  return address >= guard && address < guard + kEmergencyGuard;
}

bool IsStackOverflow(uintptr_t address, uintptr_t sp) {
  if (InEmergencyGuard(address)) return true;
  return address + kStackReach >= sp && address < sp + kStackReach;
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

bool InFaultCall(uintptr_t pc) {
  return pc >= reinterpret_cast<uintptr_t>(&KestruneFaultCall) &&
         pc < reinterpret_cast<uintptr_t>(&KestruneFaultCallEnd);
}

void OnFault(int signal, siginfo_t *info, void *context) {
  if (info->si_code <= 0) {
    // Sent by kill() or raise(), not caused by the code at the interrupted address: the
    // signal keeps its default meaning, which ends the process.
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, nullptr);
    raise(signal);
    return;
  }
  auto *interrupted = static_cast<ucontext_t *>(context);
  greg_t *registers = interrupted->uc_mcontext.gregs;
  _libc_fpstate *fp = interrupted->uc_mcontext.fpregs;
  uintptr_t pc = static_cast<uintptr_t>(registers[REG_RIP]);
  uintptr_t sp = static_cast<uintptr_t>(registers[REG_RSP]);
  uintptr_t fault_address = reinterpret_cast<uintptr_t>(info->si_addr);
  int16_t error = ErrorFor(signal, info->si_code);
  bool overflow;
  if (handling) {
    // A fault in this handler, which the handler's stack (the alternate one) cannot have
    // caused in any other way than by running out.
    pc = handled_pc;
    sp = handled_sp;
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
  handling = 1;
  handled_pc = pc;
  handled_sp = sp;
  uintptr_t entry_sp = sp;
  if (overflow) {
    error = kStackOverflow;
    entry_sp = reinterpret_cast<uintptr_t>(emergency_stack + sizeof emergency_stack);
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
  handling = 0;
  if (leave_directly && fp != nullptr) KestruneLeaveHandler(interrupted);
}

void OnBreak(int) {
  if (final_output) _exit(255);
  if (break_pending || break_taken) {
    // A second Ctrl-C before the first was acted on, or while the halt it started runs: the
    // program is busy without text I/O, or its termination is, so it ends the way an
    // unhandled Ctrl-C ends a process.
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigaction(SIGINT, &plain, nullptr);
    raise(SIGINT);
    return;
  }
  break_pending = 1;
}

// A write to a pipe without a reader then fails with EPIPE, which the text file reports as
// an I/O error. A handler rather than SIG_IGN: exec resets a handler, so the program's child
// processes start with the default action, as they expect.
void OnPipe(int) {}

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

bool CanLeaveDirectly() {
#ifdef KESTRUNE_ASAN
  // The sanitizer keeps its own view of the stacks, which a handler left by a jump from the
  // alternate stack would confuse.
  return false;
#else
  return !UnderValgrind() && !ShadowStackEnabled();
#endif
}

} // namespace

void InstallSignalHandlers() {
  leave_directly = CanLeaveDirectly();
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
      if (saved_actions[i].sa_handler == SIG_IGN) continue; // ignored by the parent's choice
      action.sa_handler = OnPipe;
    } else if (signal == SIGINT) {
      if (saved_actions[i].sa_handler == SIG_IGN) continue; // started with Ctrl-C ignored
      action.sa_handler = OnBreak;  // no SA_RESTART: a blocking wait must see EINTR
      action.sa_flags = SA_ONSTACK; // the interrupted stack may be used up
    } else {
      // SA_NODEFER and an empty sa_mask: the handler runs with the mask of the fault site,
      // which the direct way out keeps.
      action.sa_sigaction = OnFault;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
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
  // The guard goes too: after exit() the C library's own exit runs on, and what it calls
  // (LeakSanitizer's scan of the program's data) must find no inaccessible page there.
  mprotect(emergency_stack, kEmergencyGuard, PROT_READ | PROT_WRITE);
}

bool FaultsLeaveDirectly() {
  return leave_directly;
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

bool TakeBreak() {
  if (!break_pending) return false;
  break_pending = 0;
  break_taken = 1;
  return true;
}

void ActOnBreak() {
  if (TakeBreak()) Halt(255);
}

void ForgetBreakTaken() {
  break_taken = 0;
}

void BeginFinalOutput() {
  final_output = 1;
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
  kestrune::NoteFault(pc);
  kestrune::RaiseAt(static_cast<int>(error), pc);
}
