// SPDX-License-Identifier: MIT
// Runtime errors, halts and the termination that both start.
#include "runtime_internal.h"
#include "thread_pointer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <unistd.h>

namespace kestrune {

namespace {

// One thread's terminations at a time: the exit chain, ExitCode, ErrorAddress and the report
// are the process's. A thread takes the termination before it sets ExitCode and ErrorAddress
// and keeps it while its terminations nest. A termination that ends the process never gives it
// back. One that a resume leaves has, as a rule, the library's handler out of the exit chain
// (the report takes it out, a halt's chain took it out of the slot): the thread keeps the
// termination until it puts the handler back (InstallHandler, as a program does after a fired
// recovery point; the dispatch does it for a protected call), so that an error on another thread
// meanwhile is not taken for one after which the program chose to have no handler. A thread that
// does not put it back within a second, or ends, lets the next one go on. An error on another
// thread waits meanwhile, so it neither cuts the running termination short nor writes into its
// report.
std::atomic<uintptr_t> termination_owner{0};
// Set while the owner runs resumed. A waiting thread times the grace from when it first sees it.
std::atomic<bool> owner_resumed{false};
constexpr int64_t kResumedGrace = 1000000000;

int64_t Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Waits until the termination is this thread's: held by no one, or by a thread that has run
// resumed for too long without putting the handler back.
__attribute__((noinline)) void WaitForTermination(uintptr_t self) {
  uintptr_t seen_resumed = 0; // the owner this thread saw running resumed, since `since`
  int64_t since = 0;
  for (;;) {
    uintptr_t owner = termination_owner.load(std::memory_order_acquire);
    bool take = owner == 0;
    if (!take && owner_resumed.load(std::memory_order_acquire)) {
      // Held by a thread that runs resumed: taken over once it has for too long without
      // putting the handler back.
      if (seen_resumed != owner) {
        seen_resumed = owner;
        since = Now();
      }
      take = Now() - since > kResumedGrace;
    } else {
      seen_resumed = 0;
    }
    if (take) {
      if (termination_owner.compare_exchange_strong(owner, self, std::memory_order_acquire)) return;
      continue;
    }
    const timespec pause = {0, 200000};
    nanosleep(&pause, nullptr);
  }
}

// Waits until this thread holds the termination; false when it held it already. A process
// that has never had a second thread takes it without an atomic exchange; one that has, with
// one exchange when no other thread holds it.
inline bool AcquireTermination() {
  const uintptr_t self = ThisThread();
  uintptr_t owner = termination_owner.load(std::memory_order_acquire);
  if (owner == self) return false;
  if (__libc_single_threaded) {
    termination_owner.store(self, std::memory_order_relaxed);
  } else if (owner != 0 ||
             !termination_owner.compare_exchange_strong(owner, self, std::memory_order_acquire)) {
    WaitForTermination(self);
  }
  owner_resumed.store(false, std::memory_order_relaxed);
  return true;
}

void GiveTerminationBack();
void ForgetAllTerminations();

// A thread that ends while it holds the termination (pthread_exit from an exit or trap
// procedure, or after a resume without putting the handler back) gives it back: a key whose
// destructor runs as the thread ends, set at the thread's first termination.
pthread_key_t ending_key;
bool ending_key_made = false;
__thread bool ending_key_set __attribute__((tls_model("initial-exec"))) = false;

void OnThreadEnd(void *) {
  if (termination_owner.load(std::memory_order_acquire) != ThisThread()) return;
  ForgetAllTerminations();
  GiveTerminationBack();
}

__attribute__((constructor)) void MakeEndingKey() {
  ending_key_made = pthread_key_create(&ending_key, OnThreadEnd) == 0;
}

void TakeTermination() {
  if (!AcquireTermination()) owner_resumed.store(false, std::memory_order_relaxed);
  if (!ending_key_set && ending_key_made) {
    ending_key_set = pthread_setspecific(ending_key, &ending_key) == 0;
  }
}

// fork() happens where no other thread's termination runs: the child has that thread no more,
// and would keep the exit chain as the termination left it halfway.
bool fork_took_termination = false;

__attribute__((constructor)) void SettleTerminationAroundFork() {
  pthread_atfork([] { fork_took_termination = AcquireTermination(); },
                 [] {
                   if (fork_took_termination) GiveTerminationBack();
                 },
                 [] {
                   if (fork_took_termination) GiveTerminationBack();
                 });
}

void GiveTerminationBack() {
  owner_resumed.store(false, std::memory_order_relaxed);
  termination_owner.store(0, std::memory_order_release);
}

// "Runtime error NNN at SSSS:OOOO." CR LF, in one write outside the text file.
void WriteRuntimeLine() {
  char line[] = "Runtime error 000 at 0000:0000.\r\n";
  unsigned code = static_cast<uint16_t>(ExitCode) & 0xFF;
  line[14] = static_cast<char>('0' + code / 100);
  line[15] = static_cast<char>('0' + code / 10 % 10);
  line[16] = static_cast<char>('0' + code % 10);
  char address[10];
  FormatErrorAddress(ErrorAddress, address);
  for (int i = 0; i < 9; ++i)
    line[21 + i] = address[i];
  // SIGPIPE may have the default action again, put back by the program after start-up, which
  // would end the process by the signal here for a pipe without a reader instead of with its
  // exit code. Blocked, the signal stays pending until _exit discards it.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  WriteDirect(line, sizeof line - 1);
}

// The terminations still running, by their frame address, the innermost last. A termination
// is left only by the end of the process or by a resume to a frame above it (BeforeResume),
// and a longjmp or an exception may leave one unnoticed: so any recorded here at or below the
// frame of a new termination (whose frame has been used again), or below a resume, is no
// longer running. The emergency stack, in the program's data, lies below the stack, as a
// termination that runs there lies inside the ones on the stack.
//
// An exit or trap procedure that faults again each time it is called, having put itself (or
// the library's handler) back, nests terminations without end: on the stack until it runs
// out, then again on the emergency stack, and with an unlimited stack only memory ends it.
// A termination that starts while kNestingLimit earlier ones are still running skips the exit
// chain, so such a program ends with the runtime's own line for its last error.
constexpr int kNestingLimit = 32;
uintptr_t running[kNestingLimit];
int running_count = 0;

// C stdio is flushed by the termination (step b), so that what the program wrote with printf
// is not lost by the _exit at the end, and the C++ streams before it, as exit() has them
// (with sync_with_stdio, their default, they write into C stdio); but not after a fault in the
// C library's code, which
// may have stopped a stdio function while it changed a stream (its buffer pointers, the list
// of streams): a fault in strlen can be one inside printf. And never twice, so that a fault
// in the flush itself, whose termination comes here again, does not start it again.
bool fault_in_c_library = false;
bool stdio_flush_started = false;

void FlushCStdio() {
  if (fault_in_c_library || stdio_flush_started) return;
  stdio_flush_started = true;
  FlushCxxStreams();
  fflush(nullptr);
}

void ForgetTerminationsBelow(uintptr_t frame) {
  while (running_count > 0 && running[running_count - 1] <= frame)
    --running_count;
}

void ForgetAllTerminations() {
  running_count = 0;
}

void FinishTermination();

// Steps a to d of the termination; the caller ends the process, or lets the C library end it.
void RunTermination() {
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  ForgetTerminationsBelow(frame);
  if (running_count == kNestingLimit)
    ExitProcedure = nullptr;
  else
    running[running_count++] = frame;
  // A Ctrl-C that no text I/O operation has acted on is not lost: a halt becomes a halt with
  // 255, which the exit procedures see.
  if (ErrorAddress == 0 && TakeBreak()) ExitCode = 255;
  // a. The exit chain. Each procedure is taken out of the slot before it is called, so one
  // that faults or halts starts a termination that does not call it again.
  while (ExitProcedure != nullptr) {
    FarProcedure procedure = ExitProcedure;
    ExitProcedure = nullptr;
    // The terminating thread's own: no other thread's unchecked failure is touched.
    IoResult = 0;
    procedure();
  }
  // No trap has resumed the program: this termination ends the process. Then the program's
  // own exit procedures, which no other termination runs.
  RunProgramExitProcedures();
  FinishTermination();
}

// Steps b to d, after the exit chain: apart, so that the chain's part (all that a resumed
// termination runs) is short.
__attribute__((noinline)) void FinishTermination() {
  // From here a Ctrl-C ends the process with 255 at once; one that came while the exit chain
  // ran without text I/O sets the return code.
  BeginFinalOutput();
  if (TakeBreak()) ExitCode = 255;
  // b. Close the text files. Output that cannot be written any more is a failure of the
  // program, not a success: a halt with 0 becomes the write error. Then C stdio, whose
  // failures are the C library's to tell, as at its exit.
  if (!CloseTextFiles() && ExitCode == 0) ExitCode = IoResult;
  FlushCStdio();
  // c. The signal dispositions are not given back: they stay in force until the process is
  // gone. Other threads may still fault until then (and, after exit(), this one in the
  // destructors the C library runs): each fault is taken, and waits for the end, or is a
  // runtime error of its own; with the dispositions found at start-up it would meet the
  // default action and end the process by the signal, without its exit code.
  // d. The runtime's own line, when no exit procedure has dealt with the error.
  if (ErrorAddress != 0) WriteRuntimeLine();
}

// The error, once this thread holds the termination.
[[noreturn]] void RaiseTaken(int code, uintptr_t pc) {
  ExitCode = static_cast<int16_t>(code);
  ErrorAddress = ToErrorAddress(pc);
  Terminate();
}

} // namespace

void BeforeResume(uintptr_t resume_sp, bool handler_in_chain) {
  // The termination's state, settled while this thread still holds it.
  fault_in_c_library = false;
  stdio_flush_started = false;
  ForgetBreakTaken();
  ForgetTerminationsBelow(resume_sp);
  if (running_count == 0) {
    // The slot alone does not tell: with exit procedures of the program's behind the handler,
    // it holds those after the handler took itself out.
    if (handler_in_chain) {
      GiveTerminationBack();
    } else {
      owner_resumed.store(true, std::memory_order_release);
    }
  }
  TellSanitizerOfResume(resume_sp);
}

void HandlerBack() {
  if (termination_owner.load(std::memory_order_acquire) == ThisThread() &&
      owner_resumed.load(std::memory_order_acquire))
    GiveTerminationBack();
}

[[noreturn]] void Terminate() {
  RunTermination();
  // e.
  _exit(static_cast<uint16_t>(ExitCode) & 0xFF);
}

[[noreturn]] void RaiseAt(int code, uintptr_t pc) {
  TakeTermination();
  RaiseTaken(code, pc);
}

// Whether the fault lies in the C library is the termination's to know, so it is noted once
// this thread holds the termination: another thread's termination may be reading it.
[[noreturn]] void RaiseFaultAt(int code, uintptr_t pc) {
  TakeTermination();
  fault_in_c_library = InCLibrary(pc);
  RaiseTaken(code, pc);
}

void TerminateForExit(int status) {
  TakeTermination();
  TerminatedByExit = 1;
  ErrorStackPointer = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  ExitCode = static_cast<int16_t>(status);
  ErrorAddress = 0;
  RunTermination();
  // Whatever the destructors that run from here write reaches standard output at once.
  WriteThroughFromNow();
  // The C library goes on with its own exit: the handlers registered before this one, the
  // destructors of the executable and the shared objects, its stdio. A call of exit() from an
  // exit handler is how glibc takes a new status: it runs the handlers that are left and ends
  // with the status of the last call.
  int code = static_cast<uint16_t>(ExitCode) & 0xFF;
  if (code != (status & 0xFF)) exit(code);
}

} // namespace kestrune

using namespace kestrune;

// The caller's stack pointer at the call: the canonical frame address of a function with a
// frame pointer, which __builtin_frame_address makes every compiler set up.
#define KESTRUNE_CALLER_SP() (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 16)

extern "C" __attribute__((noinline)) void RunError(int16_t code) {
  ErrorStackPointer = KESTRUNE_CALLER_SP();
  RaiseAt(code, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

extern "C" __attribute__((noinline)) void IoCheck(void) {
  if (IoResult == 0) return;
  ErrorStackPointer = KESTRUNE_CALLER_SP();
  RaiseAt(IoResult, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

extern "C" __attribute__((noinline)) void Halt(int16_t code) {
  TakeTermination();
  ErrorStackPointer = KESTRUNE_CALLER_SP();
  ExitCode = code;
  ErrorAddress = 0;
  Terminate();
}
