// SPDX-License-Identifier: MIT
// Scenarios of a program that hosts Kestrune among its own doings: its own signal handlers,
// threads, fork() and exit handlers. One is chosen by argv[1], with its argument in argv[2].
// Each tells what it sees with direct writes to descriptor 1, which the report line also
// uses, so the output is in program order through a pipe too.
#include "kestrune.h"
#include "opaque_operands.h"
#include "runtime_internal.h"
#include "scenarios.h"
#include "stack_overflow.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kestrune_test::Say;

// 'd' divides by zero, 'n' writes through a null pointer.
__attribute__((noinline)) void Fault(char kind) {
  if (kind == 'd')
    sink = Divide32(one32, zero32);
  else
    *null_target = 1;
}

// One fault of `kind` in a stretch of its own: whether the trap resumed the program.
__attribute__((noinline)) bool TrappedFault(char kind) {
  volatile bool completed = false;
  ArmTrap();
  Fault(kind);
  completed = true;
  RecoveryPoint();
  TrapAddress = nullptr;
  if (!completed) InstallHandler(); // the report took the handler out of the exit chain
  return !completed;
}

// The faults of `kinds`, each in its own stretch, told one by one.
void TrappedFaults(const char *kinds) {
  for (const char *kind = kinds; *kind != '\0'; ++kind)
    Say("%c %s\n", *kind, TrappedFault(*kind) ? "resumed" : "completed");
}

// --- Handlers put back, handlers that chain ----------------------------------------------

void Ignored(int) {}

// signal() takes Kestrune's handler out and puts it back, as a program that handles the
// signal for a while does; signal() gives it back without the flags Kestrune installed it
// with. "both" does it for SIGFPE and SIGSEGV.
int SignalPutBack(const char *which) {
  const int signals[] = {SIGFPE, SIGSEGV};
  for (int signal : signals) {
    if (std::strcmp(which, "both") != 0 && (signal == SIGFPE) != (std::strcmp(which, "fpe") == 0))
      continue;
    sighandler_t old = std::signal(signal, Ignored);
    std::signal(signal, old);
  }
  TrappedFaults("dndn");
  Halt(3);
}

// A handler of the program's, installed after Kestrune, that counts and then passes the fault
// on to the handler it found. Installed without SA_SIGINFO, it is declared with the three
// arguments the kernel passes on x86-64 all the same, and passes them on.
struct sigaction chained[2];
volatile sig_atomic_t chain_calls = 0;

void Chain(int signal, siginfo_t *info, void *context) {
  chain_calls = chain_calls + 1;
  const struct sigaction &next = chained[signal == SIGFPE ? 0 : 1];
  if ((next.sa_flags & SA_SIGINFO) != 0)
    next.sa_sigaction(signal, info, context);
  else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN)
    next.sa_handler(signal);
}

// `how`: "siginfo" (SA_SIGINFO alone, so the signal is blocked while the handlers run),
// "onstack" (SA_SIGINFO | SA_ONSTACK), "nodefer" (SA_SIGINFO | SA_NODEFER), "masked"
// (SA_SIGINFO with the other fault signal in sa_mask), "plain" (no SA_SIGINFO).
int ChainingHandler(const char *how) {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  if (std::strcmp(how, "plain") == 0) {
    action.sa_handler = reinterpret_cast<void (*)(int)>(reinterpret_cast<void (*)()>(Chain));
  } else {
    action.sa_sigaction = Chain;
    action.sa_flags = SA_SIGINFO;
    if (std::strcmp(how, "onstack") == 0) action.sa_flags |= SA_ONSTACK;
    if (std::strcmp(how, "nodefer") == 0) action.sa_flags |= SA_NODEFER;
    if (std::strcmp(how, "masked") == 0) {
      sigaddset(&action.sa_mask, SIGFPE);
      sigaddset(&action.sa_mask, SIGSEGV);
    }
  }
  sigaction(SIGFPE, &action, &chained[0]);
  sigaction(SIGSEGV, &action, &chained[1]);
  TrappedFaults("dddnn");
  Say("chained %d\n", static_cast<int>(chain_calls));
  // The mask the program had is the one it has after the resumes.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  Say("blocked %d %d\n", sigismember(&mask, SIGFPE), sigismember(&mask, SIGSEGV));
  Halt(4);
}

// --- The program's own signal masks -------------------------------------------------------

// The program blocks SIGSEGV and SIGFPE around a stretch that faults with each: both faults
// are taken (the runtime keeps them out of the mask), and the mask shows them unblocked.
int BlockedAroundStretch(const char *) {
  sigset_t faults, old, now;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGFPE);
  sigprocmask(SIG_BLOCK, &faults, &old);
  TrappedFaults("nd");
  sigprocmask(SIG_BLOCK, nullptr, &now);
  Say("blocked %d %d\n", sigismember(&now, SIGSEGV), sigismember(&now, SIGFPE));
  sigprocmask(SIG_SETMASK, &old, nullptr);
  Halt(11);
}

// A handler of the program's installed with every signal in its sa_mask, in which a protected
// call faults: the fault is taken there too.
void FaultInProtectedCall(int) {
  TrapResult result = TrapCall([](void *) { Fault('d'); }, nullptr);
  Say("in the handler: code %d\n", result.Code);
}

int HandlerMaskFull(const char *) {
  struct sigaction action = {};
  sigfillset(&action.sa_mask);
  action.sa_handler = FaultInProtectedCall;
  sigaction(SIGUSR1, &action, nullptr);
  raise(SIGUSR1);
  Say("the handler returned\n");
  Halt(12);
}

// --- Exit ---------------------------------------------------------------------------------

uintptr_t main_frame;

// Whether the runtime finds this point inside exit(), as a termination started here would
// be asked: bounded by main's frame, and up to the top of the stack.
void TellInsideExit(const char *where) {
  kestrune::ErrorStackPointer = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  Say("%s: %d %d\n", where, kestrune::InsideExit(main_frame), kestrune::InsideExit());
}

void ExitHandlerProbe() {
  TellInsideExit("exit handler");
}

struct DestructorProbe {
  ~DestructorProbe() { TellInsideExit("static destructor"); }
};

FarProcedure previous_exit_procedure;
void ExitProcedureProbe() {
  ExitProcedure = previous_exit_procedure;
  TellInsideExit("exit procedure");
}

void *ThreadProbe(void *) {
  TellInsideExit("thread");
  return nullptr;
}

// Where a termination would run inside exit(): in exit handlers and static destructors run by
// exit(), not in main nor on another thread. "halt": the exit procedures of a halt do not run
// inside exit(); "exit": those of an exit() called in main do (TerminatedByExit), and main's
// frame, still live, bounds the search.
int InsideExitProbe(const char *how) {
  main_frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  static DestructorProbe destructor_probe; // destroyed by exit()
  (void)destructor_probe;
  TellInsideExit("main");
  pthread_t thread;
  pthread_create(&thread, nullptr, ThreadProbe, nullptr);
  pthread_join(thread, nullptr);
  std::atexit(ExitHandlerProbe);
  previous_exit_procedure = ExitProcedure;
  ExitProcedure = ExitProcedureProbe;
  if (std::strcmp(how, "halt") == 0) Halt(0);
  std::exit(0);
}

volatile int exit_handler_runs = 0;
void FaultingExitHandler() {
  exit_handler_runs = exit_handler_runs + 1;
  Say("exit handler %d\n", exit_handler_runs);
  Fault('d');
}

// exit() called inside a stretch armed in main, and an exit handler that faults: the trap,
// armed before exit(), is not resumed, and exit() runs once.
int ExitHandlerFaults(const char *) {
  std::atexit(FaultingExitHandler);
  volatile bool completed = false;
  ArmTrap();
  std::exit(3);
  completed = true; // never reached: exit() does not return
  RecoveryPoint();
  Say("resumed in main, completed %d\n", completed ? 1 : 0);
  Halt(5);
}

void CallExit(void *) {
  std::exit(3);
}

// The same with exit() called inside a protected call, quiet ("quiet") or not: the call's own
// trap, armed before exit(), is not resumed either; the error is reported, as no call takes
// it, and ends the program.
int ExitHandlerFaultsInCall(const char *how) {
  std::atexit(FaultingExitHandler);
  const bool quiet = std::strcmp(how, "quiet") == 0;
  TrapResult result = quiet ? QuietTrapCall(CallExit, nullptr) : TrapCall(CallExit, nullptr);
  Say("the call came back, code %d\n", result.Code);
  Halt(5);
}

// A destructor of the executable's (a .fini_array entry) runs after the termination that exit()
// started, and faults there when told to: the signal dispositions are still the runtime's, so
// the fault is a runtime error, whose termination ends the process with the runtime's own line
// (the library's handler has left the exit chain) and its code.
volatile bool fault_in_late_destructor = false;

__attribute__((destructor)) void LateDestructor() {
  if (!fault_in_late_destructor) return;
  Say("destructor after the end\n");
  Fault('d');
  Say("the fault went on\n");
}

int FaultAfterExit(const char *) {
  fault_in_late_destructor = true;
  Say("exiting\n");
  std::exit(0);
}

// --- Threads ------------------------------------------------------------------------------

// "entered": the thread is given its stacks, then runs out of stack: 202, reported on its
// emergency stack, ends the process. "armed": the thread arms a trap first and runs out of
// stack inside the stretch: the trap resumes it.
void *OverflowOnThread(void *how) {
  if (std::strcmp(static_cast<const char *>(how), "entered") == 0) {
    kestrune::EnterThread();
    sink = Recurse(0);
    Say("no overflow\n");
    return nullptr;
  }
  volatile bool completed = false;
  ArmTrap();
  sink = Recurse(0);
  completed = true;
  RecoveryPoint();
  TrapAddress = nullptr;
  Say("thread %s\n", completed ? "completed" : "resumed");
  if (!completed) InstallHandler();
  return nullptr;
}

int ThreadOverflow(const char *how) {
  pthread_t thread;
  pthread_create(&thread, nullptr, OverflowOnThread, const_cast<char *>(how));
  pthread_join(thread, nullptr);
  Say("joined\n");
  Halt(6);
}

// The first entry of a thread with the smallest stack a thread may have, then a stack overflow
// there.
void *EnterSmallThread(void *) {
  kestrune::EnterThread();
  Say("entered\n");
  sink = Recurse(0);
  return nullptr;
}

int SmallThread(const char *) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 16 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, EnterSmallThread, nullptr) != 0) Halt(2);
  pthread_join(thread, nullptr);
  Halt(7);
}

// A handler of the program's on an alternate stack of its own, no larger than the kernel needs
// to deliver a signal plus 2 KiB, with an inaccessible page right below it: the thread's first
// entry happens inside it.
volatile sig_atomic_t entered_in_handler = 0;
void EnterInHandler(int) {
  kestrune::EnterThread();
  entered_in_handler = 1;
}

void *EnterOnSmallAlternateStack(void *) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = static_cast<size_t>(sysconf(_SC_MINSIGSTKSZ)) + 2048;
  const size_t mapped = page + (size + page - 1) / page * page;
  auto *memory = static_cast<char *>(
      mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (memory == MAP_FAILED || mprotect(memory, page, PROT_NONE) != 0) std::abort();
  stack_t alternate = {};
  alternate.ss_sp = memory + page; // the handler's frames grow down from the top towards it
  alternate.ss_size = size;
  if (sigaltstack(&alternate, nullptr) != 0) std::abort();
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = EnterInHandler;
  action.sa_flags = SA_ONSTACK;
  sigaction(SIGUSR1, &action, nullptr);
  pthread_kill(pthread_self(), SIGUSR1);
  Say("entered in the handler %d\n", static_cast<int>(entered_in_handler));
  // As the next arming or protected call would: the thread's own alternate stack now.
  kestrune::EnterThread();
  sink = Recurse(0);
  return nullptr;
}

int HandlerEntry(const char *) {
  pthread_t thread;
  pthread_create(&thread, nullptr, EnterOnSmallAlternateStack, nullptr);
  pthread_join(thread, nullptr);
  Halt(8);
}

// --- fork() from a threaded program -------------------------------------------------------

pthread_mutex_t hold = PTHREAD_MUTEX_INITIALIZER;

void *Wait(void *) {
  pthread_mutex_lock(&hold);
  pthread_mutex_unlock(&hold);
  return nullptr;
}

// The child: a trapped fault, then a stack overflow, which ends it with 202.
void InChild() {
  TrappedFaults("d");
  sink = Recurse(0);
  _exit(1);
}

void *ForkFromThread(void *) {
  kestrune::EnterThread();
  pid_t child = fork();
  if (child == 0) InChild();
  int status = 0;
  waitpid(child, &status, 0);
  Say("child %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  return nullptr;
}

// `from`: "main" forks from the main thread while another runs, "thread" from that other one.
int ForkThreaded(const char *from) {
  pthread_mutex_lock(&hold);
  pthread_t waiter;
  pthread_create(&waiter, nullptr, Wait, nullptr);
  if (std::strcmp(from, "thread") == 0) {
    pthread_t forker;
    pthread_create(&forker, nullptr, ForkFromThread, nullptr);
    pthread_join(forker, nullptr);
  } else {
    ForkFromThread(nullptr);
  }
  pthread_mutex_unlock(&hold);
  pthread_join(waiter, nullptr);
  TrappedFaults("n");
  Halt(9);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"signal-put-back", SignalPutBack},
    {"chaining-handler", ChainingHandler},
    {"blocked-around-stretch", BlockedAroundStretch},
    {"handler-mask-full", HandlerMaskFull},
    {"inside-exit", InsideExitProbe},
    {"exit-handler-faults", ExitHandlerFaults},
    {"exit-handler-faults-in-call", ExitHandlerFaultsInCall},
    {"fault-after-exit", FaultAfterExit},
    {"thread-overflow", ThreadOverflow},
    {"small-thread", SmallThread},
    {"handler-entry", HandlerEntry},
    {"fork-threaded", ForkThreaded},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios,
                                         "usage: hosting_scenarios SCENARIO [ARGUMENT]\n");
}
