// SPDX-License-Identifier: MIT
// Scenarios for the tests of Kestrune in threaded programs, one chosen by argv[1], with its
// argument in argv[2].
//
// Every line a scenario writes goes to descriptor 1, which the report line also uses, in one
// write(2) of its own (Tell): a line is never split, so each line of the output is either a
// whole report line or a whole line of the program's. Worker threads never use the runtime's
// buffered text output, which belongs to the process.
//
// After a resume at a recovery point the program puts the handler back when the report took
// it out of the exit chain, as any program does.
//
// Lines that a test finds by an error address carry a "// at:NAME" marker at their end.
#include "kestrune.hpp"
#include "opaque_operands.h"
#include "scenarios.h"
#include "thread_checked.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An operand the compiler cannot see through, for the checked additions that overflow.
volatile int32_t big32 = INT32_MAX;

// Which thread this is, as the scenario numbers them (main is 0): a resume that came back on
// another thread's stack, or into another thread's frame, shows as a frame whose own number
// is not its thread's.
thread_local int thread_number = 0;

// One line in one write(2), from any thread. Text that does not fit, or a short write, ends
// the process with 99, as does any failure of the scenario's own machinery (Broken).
__attribute__((format(printf, 1, 2))) void Tell(const char *format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0 || length >= static_cast<int>(sizeof text)) _exit(99);
  if (write(1, text, static_cast<size_t>(length)) != length) _exit(99);
}

[[noreturn]] void Broken(const char *what) {
  Tell("scenario broken: %s\n", what);
  _exit(99);
}

pthread_t Start(void *(*body)(void *), void *argument = nullptr) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, argument) != 0) Broken("pthread_create");
  return thread;
}

void *Join(pthread_t thread) {
  void *result = nullptr;
  if (pthread_join(thread, &result) != 0) Broken("pthread_join");
  return result;
}

// The handler goes back into the exit chain after a report took it out.
void Reinstall() {
  if (ExitProcedure != TerminationHandler) InstallHandler();
}

// How a protected call ended, for the lines the scenarios write.
const char *Ending(const TrapResult &result) {
  switch (result.Ending) {
  case TrapReturned:
    return "returned";
  case TrapRunError:
    return result.Address != 0 ? "run error, address set" : "run error, address nil";
  case TrapHalted:
    return result.Address == 0 ? "halted, address nil" : "halted, address set";
  }
  return "unknown ending";
}

// --- The faults ------------------------------------------------------------------------------

struct FaultKind {
  const char *name;
  int16_t code; // the runtime error it is
  void (*fault)();
};

__attribute__((noinline)) void DivideByZero() {
  sink = Divide32(one32, zero32); // at:divide
}
__attribute__((noinline)) void WriteThroughNull() {
  *null_target = 1;
}
__attribute__((noinline)) void RaiseError() {
  if (opaque_true) RunError(204);
}
__attribute__((noinline)) void OverflowSum() {
  sink = kestrune_test::CheckedSum(big32, one32);
}

const FaultKind kKinds[] = {
    {"divide", 200, DivideByZero},
    {"null-write", 216, WriteThroughNull},
    {"run-error", 204, RaiseError},
    {"checked-overflow", 215, OverflowSum},
};

const FaultKind &KindNamed(const char *name) {
  for (const FaultKind &kind : kKinds)
    if (std::strcmp(kind.name, name) == 0) return kind;
  Broken("no such fault kind");
}

void FaultOf(void *kind) {
  static_cast<const FaultKind *>(kind)->fault();
}
void *Argument(const FaultKind &kind) {
  return const_cast<FaultKind *>(&kind);
}

bool Caught(const TrapResult &result, const FaultKind &kind) {
  return result.Ending == TrapRunError && result.Code == kind.code && result.Address != 0;
}

// --- Many threads faulting at once -------------------------------------------------------------

struct Tally {
  long resumed = 0; // faults that came back to this thread's own trap, with the right code
  long wrong = 0;   // anything else that came back
};

// One fault in a stretch of this thread's own.
__attribute__((noinline)) void RoundInStretch(const FaultKind &kind, Tally &tally) {
  const int self = thread_number;
  volatile bool completed = false;
  ArmTrap();
  kind.fault();
  completed = true;
  RecoveryPoint();
  if (completed) {
    TrapAddress = nullptr;
    ++tally.wrong;
    return;
  }
  Reinstall();
  if (self == thread_number)
    ++tally.resumed;
  else
    ++tally.wrong;
}

template <TrapResult (*Call)(void (*)(void *), void *)>
void RoundInCall(const FaultKind &kind, Tally &tally) {
  const int self = thread_number;
  TrapResult result = Call(FaultOf, Argument(kind));
  if (Caught(result, kind) && self == thread_number && TrapAddress == nullptr)
    ++tally.resumed;
  else
    ++tally.wrong;
}

// Three levels: a quiet call around a reported one and a quiet one, each faulting, and then
// the outer procedure's own fault. One report line a round, from the middle call.
void RoundNested(const FaultKind &kind, Tally &tally) {
  const int self = thread_number;
  volatile int inner_right = 0;
  TrapResult outer = QuietTrapCall([&] {
    TrapResult reported = TrapCall([&] { kind.fault(); });
    if (Caught(reported, kind) && self == thread_number) inner_right = inner_right + 1;
    TrapResult quiet = QuietTrapCall([&] { kind.fault(); });
    if (Caught(quiet, kind) && self == thread_number) inner_right = inner_right + 1;
    kind.fault();
  });
  tally.resumed += inner_right;
  tally.wrong += 2 - inner_right;
  if (Caught(outer, kind) && self == thread_number && TrapAddress == nullptr)
    ++tally.resumed;
  else
    ++tally.wrong;
}

struct Form {
  const char *name;
  void (*round)(const FaultKind &, Tally &);
  int faults; // faults a round
};

const Form kForms[] = {
    {"stretch", RoundInStretch, 1},
    {"trap-call", RoundInCall<TrapCall>, 1},
    {"quiet-call", RoundInCall<QuietTrapCall>, 1},
    {"nested", RoundNested, 3},
};

constexpr int kRounds = 10000;
pthread_barrier_t start_line;

struct StormThread {
  int number;
  const FaultKind *kind;
  const Form *form;
  Tally tally;
};

void *RunStorm(void *argument) {
  auto *self = static_cast<StormThread *>(argument);
  thread_number = self->number;
  pthread_barrier_wait(&start_line);
  for (int round = 0; round < kRounds; ++round)
    self->form->round(*self->kind, self->tally);
  return nullptr;
}

// "KIND:FORM[:THREADS]": THREADS threads (8 unless given) start together and make kRounds
// rounds each of FORM, every round faulting as KIND says. Main writes each thread's tally
// and the totals once all are joined, and halts with 0.
int Storm(const char *argument) {
  char kind_name[32] = {}, form_name[32] = {};
  int threads = 8;
  if (std::sscanf(argument, "%31[^:]:%31[^:]:%d", kind_name, form_name, &threads) < 2 ||
      threads < 1 || threads > 64)
    Broken("storm argument");
  const FaultKind &kind = KindNamed(kind_name);
  if (kind.fault == OverflowSum && !kestrune_test::kChecksBuilt) {
    Tell("checks not built\n");
    Halt(77);
  }
  const Form *form = nullptr;
  for (const Form &candidate : kForms)
    if (std::strcmp(candidate.name, form_name) == 0) form = &candidate;
  if (form == nullptr) Broken("no such form");

  static StormThread workers[64];
  static pthread_t ids[64];
  pthread_barrier_init(&start_line, nullptr, static_cast<unsigned>(threads));
  for (int i = 0; i < threads; ++i) {
    workers[i] = {i + 1, &kind, form, {}};
    ids[i] = Start(RunStorm, &workers[i]);
  }
  long resumed = 0, wrong = 0;
  for (int i = 0; i < threads; ++i) {
    Join(ids[i]);
    Tell("thread %d: %ld resumed, %ld wrong\n", workers[i].number, workers[i].tally.resumed,
         workers[i].tally.wrong);
    resumed += workers[i].tally.resumed;
    wrong += workers[i].tally.wrong;
  }
  Tell("totals: %d threads, %ld faults resumed, %ld wrong\n", threads, resumed, wrong);
  Halt(0);
}

// --- Stack overflow on a thread of pthread_create's making -------------------------------------

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  int below = keep_recursing ? Recurse(depth + 1) : 0;
  __asm__ __volatile__("" : "+r"(below));
  return below + frame[0];
}

void Overflow(void *) {
  sink = Recurse(0);
}

__attribute__((noinline)) bool OverflowInStretch() {
  volatile bool completed = false;
  ArmTrap();
  sink = Recurse(0);
  completed = true;
  RecoveryPoint();
  if (completed) {
    TrapAddress = nullptr;
    return false;
  }
  Reinstall();
  return true;
}

void *OverflowOnWorker(void *) {
  thread_number = 1;
  for (int round = 1; round <= 2; ++round) {
    TrapResult reported = TrapCall(Overflow, nullptr);
    Tell("round %d, TrapCall: %s, code %d\n", round, Ending(reported), reported.Code);
    TrapResult quiet = QuietTrapCall(Overflow, nullptr);
    Tell("round %d, QuietTrapCall: %s, code %d\n", round, Ending(quiet), quiet.Code);
    Tell("round %d, stretch: %s\n", round, OverflowInStretch() ? "resumed" : "completed");
  }
  // The thread's stack is whole again: a call goes as deep as before.
  keep_recursing = false;
  TrapResult shallow = TrapCall(Overflow, nullptr);
  keep_recursing = true;
  Tell("worker goes on: %s, on its own thread %d\n", Ending(shallow), thread_number == 1);
  return nullptr;
}

// A worker made with pthread_create's defaults (its stack RLIMIT_STACK's size, with a guard
// page) runs out of stack in a reported protected call, a quiet one and a stretch, twice.
int StackOverflow(const char *) {
  Join(Start(OverflowOnWorker));
  TrapResult main_call = TrapCall(Overflow, nullptr);
  Tell("main thread: %s, code %d\n", Ending(main_call), main_call.Code);
  Halt(0);
}

// --- An error with no trap on a worker, while the others work ----------------------------------

constexpr int kOthers = 3;
std::atomic<long> main_resumes{0};
std::atomic<int> exit_calls{0};
std::atomic<int> others_at_fault{0};
sem_t others_go;

// The program's own exit procedure, behind the handler in the chain: the handler passes the
// chain on after it has written the report of an error that no trap took.
void WatchExit() {
  int call = ++exit_calls;
  Tell("exit procedure: call %d, code %d\n", call, ExitCode);
  // The other workers fault now, with no trap, while this termination runs. Their faults must
  // not cut it short, nor write a report of their own. The pause only gives them time to
  // arrive; nothing is measured.
  for (int i = 0; i < kOthers; ++i)
    sem_post(&others_go);
  while (others_at_fault.load() < kOthers)
    sched_yield();
  usleep(200 * 1000);
}

void *FailWithoutTrap(void *) {
  while (main_resumes.load() < 1000)
    sched_yield();
  RunError(204); // at:worker-error
}

void *FaultMeanwhile(void *kind) {
  while (sem_wait(&others_go) != 0) {
  }
  ++others_at_fault;
  static_cast<const FaultKind *>(kind)->fault();
  Tell("a fault with no trap went on\n");
  return nullptr;
}

int WorkerError(const char *) {
  RemoveHandler();
  ExitProcedure = WatchExit;
  InstallHandler();
  sem_init(&others_go, 0, 0);
  const FaultKind *others[kOthers] = {&KindNamed("divide"), &KindNamed("null-write"),
                                      &KindNamed("run-error")};
  for (const FaultKind *kind : others)
    Start(FaultMeanwhile, Argument(*kind));
  Tell("main works\n");
  Start(FailWithoutTrap);
  // Main faults in quiet protected calls until the process ends.
  for (;;) {
    TrapResult result = QuietTrapCall(FaultOf, Argument(KindNamed("divide")));
    if (!Caught(result, KindNamed("divide"))) Broken("main's own fault");
    ++main_resumes;
  }
}

// --- An error on a worker while main, resumed, has not yet put the handler back ------------

std::atomic<bool> main_resumed{false};

void TellExit() {
  Tell("exit procedure: code %d\n", ExitCode);
}

void *FailOnceMainResumed(void *) {
  while (!main_resumed.load())
    sched_yield();
  RunError(204); // at:late-reinstall
}

// The program has an exit procedure of its own behind the handler, so after main's resume the
// slot holds that procedure, not nothing. The worker's error waits until main puts the handler
// back, and is reported before the program's exit procedure runs.
int LateReinstall(const char *) {
  RemoveHandler();
  ExitProcedure = TellExit;
  InstallHandler();
  Start(FailOnceMainResumed);
  volatile bool completed = false;
  ArmTrap();
  DivideByZero();
  completed = true;
  RecoveryPoint();
  Tell("main: stretch %s\n", completed ? "completed" : "resumed");
  main_resumed = true;
  usleep(300 * 1000); // time for the worker's error to arrive; nothing is measured
  Reinstall();
  for (;;)
    pause();
}

// --- Two threads' protected calls, entered and left in either order ---------------------------

std::atomic<int> step{0};

void AwaitStep(int wanted) {
  while (step.load() != wanted)
    sched_yield();
}

struct Party {
  const char *name;
  const FaultKind *kind;
  int enter_turn; // 0 or 1
  int fault_turn; // 2 or 3
};

void PartyProcedure(void *argument) {
  auto *party = static_cast<Party *>(argument);
  AwaitStep(party->enter_turn);
  Tell("%s entered its call\n", party->name);
  ++step;
  AwaitStep(party->fault_turn);
  party->kind->fault();
}

void *RunParty(void *argument) {
  auto *party = static_cast<Party *>(argument);
  TrapResult result = TrapCall(PartyProcedure, party);
  Tell("%s: %s, code %d\n", party->name, Ending(result), result.Code);
  ++step;
  return nullptr;
}

// "ENTER:FAULT", each "ab" or "ba": thread a's call (which divides by zero) and thread b's
// (which raises 204) are entered in the first order, and fault in the second, each while the
// other's call still runs.
int TwoCalls(const char *argument) {
  if (std::strlen(argument) != 5 || argument[2] != ':') Broken("two-calls argument");
  Party a = {"a", &KindNamed("divide"), argument[0] == 'a' ? 0 : 1, argument[3] == 'a' ? 2 : 3};
  Party b = {"b", &KindNamed("run-error"), 1 - a.enter_turn, 5 - a.fault_turn};
  pthread_t first = Start(RunParty, &a), second = Start(RunParty, &b);
  Join(first);
  Join(second);
  Tell("both joined\n");
  Halt(0);
}

// --- fork() from a threaded program ---------------------------------------------------------

std::atomic<bool> stop_churning{false};
std::atomic<long> churn_wrong{0};
std::atomic<long> churned{0}; // rounds made by all churners

// Faults in quiet protected calls, without pause, until told to stop.
void *Churn(void *number) {
  thread_number = static_cast<int>(reinterpret_cast<intptr_t>(number));
  Tally tally;
  while (!stop_churning.load()) {
    RoundInCall<QuietTrapCall>(KindNamed("divide"), tally);
    ++churned;
  }
  churn_wrong += tally.wrong;
  return nullptr;
}

constexpr int kChurners = 3;
pthread_t churners[kChurners];

void StartChurners() {
  for (int i = 0; i < kChurners; ++i)
    churners[i] = Start(Churn, reinterpret_cast<void *>(intptr_t{i + 1}));
}

// Until the churners have faulted a hundred times each, and go on.
void AwaitChurning() {
  while (churned.load() < 100 * kChurners)
    sched_yield();
}

void StopChurners() {
  stop_churning = true;
  for (pthread_t churner : churners)
    Join(churner);
  Tell("churners: %ld wrong\n", churn_wrong.load());
}

// The child has one thread, made from whichever moment of the others' faults fork() met.
[[noreturn]] void ForkedChild() {
  const bool resumed = OverflowInStretch(); // a stack overflow on the child's only stack
  TrapResult divided = TrapCall(FaultOf, Argument(KindNamed("divide")));
  TrapResult quiet = QuietTrapCall(FaultOf, Argument(KindNamed("null-write")));
  Tell("child: stretch %s, TrapCall %s, code %d, QuietTrapCall %s, code %d\n",
       resumed ? "resumed" : "completed", Ending(divided), divided.Code, Ending(quiet), quiet.Code);
  Halt(0);
}

constexpr int kForks = 20;

int Fork(const char *) {
  StartChurners();
  int exited_zero = 0;
  for (int i = 0; i < kForks; ++i) {
    pid_t child = fork();
    if (child < 0) Broken("fork");
    if (child == 0) ForkedChild();
    int status = 0;
    if (waitpid(child, &status, 0) != child) Broken("waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      ++exited_zero;
    else
      Tell("child %d: status %#x\n", i, status);
  }
  Tell("children: %d of %d exited with 0\n", exited_zero, kForks);
  StopChurners();
  Halt(0);
}

// --- Threads that end inside a stretch or a call, or with a trap set -------------------------

sem_t ready;

void *ExitInStretch(void *) {
  ArmTrap();
  if (opaque_true) pthread_exit(nullptr);
  sink = 1;
  RecoveryPoint();
  return nullptr;
}

void ExitProcedureCall(void *) {
  if (opaque_true) pthread_exit(nullptr);
}

void *ExitInCall(void *) {
  TrapCall(ExitProcedureCall, nullptr);
  Tell("pthread_exit came back from the call\n");
  return nullptr;
}

void *CancelInStretch(void *) {
  ArmTrap();
  sem_post(&ready);
  while (opaque_true)
    pause(); // a cancellation point
  RecoveryPoint();
  return nullptr;
}

void WaitForCancellation(void *) {
  sem_post(&ready);
  while (opaque_true)
    pause();
}

void *CancelInCall(void *) {
  QuietTrapCall(WaitForCancellation, nullptr);
  Tell("cancellation came back from the call\n");
  return nullptr;
}

__attribute__((noinline)) void *EndAfterStretch(void *) {
  ArmTrap();
  sink = 1;
  RecoveryPoint();
  return nullptr; // the stretch completed; nothing disarmed it by hand
}

void StrayTrapProcedure() {
  Tell("a trap procedure of an ended thread was called\n");
  TrapAddress = nullptr;
}

void *EndWithTrapProcedure(void *) {
  TrapAddress = StrayTrapProcedure;
  return nullptr;
}

void *FaultOnNewThread(void *) {
  thread_number = 7;
  Tally tally;
  RoundInStretch(KindNamed("divide"), tally);
  RoundInCall<TrapCall>(KindNamed("null-write"), tally);
  TrapResult overflow = QuietTrapCall(Overflow, nullptr);
  Tell("new thread: %ld resumed, %ld wrong; stack overflow %s, code %d\n", tally.resumed,
       tally.wrong, Ending(overflow), overflow.Code);
  return nullptr;
}

// Each kind of thread end, one thread after the other; then faults on the main thread and on
// a new thread are trapped as ever, and a last one with no trap ends the program with 200.
int ThreadEnds(const char *) {
  sem_init(&ready, 0, 0);
  Join(Start(ExitInStretch));
  Tell("pthread_exit in a stretch: joined\n");
  Join(Start(ExitInCall));
  Tell("pthread_exit in a protected call: joined\n");
  for (void *(*body)(void *) : {CancelInStretch, CancelInCall}) {
    pthread_t thread = Start(body);
    while (sem_wait(&ready) != 0) {
    }
    if (pthread_cancel(thread) != 0) Broken("pthread_cancel");
    Tell("cancelled in a %s: %s\n", body == CancelInStretch ? "stretch" : "protected call",
         Join(thread) == PTHREAD_CANCELED ? "canceled" : "not canceled");
  }
  Join(Start(EndAfterStretch));
  Tell("ended after its stretch: joined\n");
  Join(Start(EndWithTrapProcedure));
  Tell("ended with a trap procedure set: joined, trap here %s\n",
       TrapAddress == nullptr ? "nil" : "set");

  TrapResult main_call = TrapCall(FaultOf, Argument(KindNamed("divide")));
  Tell("main call: %s, code %d\n", Ending(main_call), main_call.Code);
  Join(Start(FaultOnNewThread));
  DivideByZero(); // no trap: the end, with 200
  Tell("the fault with no trap went on\n");
  Halt(1);
}

// --- Workers that start with every signal blocked ---------------------------------------------

void *FaultWithEverySignalBlocked(void *) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  Tell("worker starts with SIGINT blocked %d\n", sigismember(&mask, SIGINT));
  TrapResult reported = TrapCall(FaultOf, Argument(KindNamed("divide")));
  TrapResult quiet = QuietTrapCall(FaultOf, Argument(KindNamed("null-write")));
  Tell("worker: TrapCall %s, code %d; QuietTrapCall %s, code %d\n", Ending(reported), reported.Code,
       Ending(quiet), quiet.Code);
  return nullptr;
}

// Main blocks every signal, as a program does whose one thread takes the asynchronous ones,
// then starts a worker, which inherits the mask and faults in protected calls. "call": with
// pthread_sigmask, which keeps the fault signals out of the mask; "system-call": with the
// system call itself, past it, so the worker starts with them blocked, until its first
// protected call enters it.
int FullMask(const char *how) {
  sigset_t every, old;
  sigfillset(&every);
  if (std::strcmp(how, "call") == 0)
    pthread_sigmask(SIG_BLOCK, &every, &old);
  else if (std::strcmp(how, "system-call") == 0)
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &every, &old, sizeof(uint64_t));
  else
    Broken("full-mask argument");
  pthread_t worker = Start(FaultWithEverySignalBlocked);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  Join(worker);
  Halt(0);
}

// --- The program's own exit procedures -------------------------------------------------------

std::atomic<int> first_calls{0}, second_calls{0};

void FirstExitProcedure() {
  Tell("first exit procedure: call %d, code %d\n", ++first_calls, ExitCode);
}

void SecondExitProcedure() {
  Tell("second exit procedure: call %d, code %d\n", ++second_calls, ExitCode);
}

void *AddSecondExitProcedure(void *) {
  if (AddExitProcedure(SecondExitProcedure) != 1) Broken("AddExitProcedure");
  return nullptr;
}

// Main adds an exit procedure at start, a second thread another while three threads fault in
// quiet protected calls, each fault running the exit chain; then the process ends while they
// go on: "halt" halts with 0, "exit" calls exit(3), "error" raises 204 with no trap. Each
// procedure runs once, at the end, the last added first.
int ExitProcedures(const char *ending) {
  if (AddExitProcedure(FirstExitProcedure) != 1) Broken("AddExitProcedure");
  StartChurners();
  Join(Start(AddSecondExitProcedure));
  AwaitChurning();
  if (std::strcmp(ending, "halt") == 0) Halt(0);
  if (std::strcmp(ending, "exit") == 0) std::exit(3);
  if (std::strcmp(ending, "error") == 0) RunError(204);
  Broken("exit-procedures argument");
}

// --- Each thread's IoResult -------------------------------------------------------------------

void *FaultWhileMainHoldsAnIoError(void *) {
  Tell("worker starts with IoResult %d\n", IoResult);
  TrapResult call = TrapCall(FaultOf, Argument(KindNamed("divide")));
  Tally tally;
  RoundInStretch(KindNamed("null-write"), tally);
  Tell("worker: call %s, code %d; stretch %s; IoResult %d\n", Ending(call), call.Code,
       tally.resumed == 1 ? "resumed" : "not resumed", IoResult);
  return nullptr;
}

// Main's ReadInteger fails (the input is not a number) and main leaves it unchecked while a
// worker's errors are trapped, each running the exit chain on the worker: main's IoResult is
// its own, so its IoCheck still finds the failure.
int IoResultPerThread(const char *) {
  const int32_t value = ReadInteger();
  Tell("main read %d, IoResult %d\n", value, IoResult);
  Join(Start(FaultWhileMainHoldsAnIoError));
  Tell("main's IoResult %d\n", IoResult);
  IoCheck();
  Halt(0);
}

// --- The end of the process while other threads fault -----------------------------------------

pthread_barrier_t both_fail;

void *FailWithTheOther(void *) {
  pthread_barrier_wait(&both_fail);
  RunError(204);
}

// The process ends while three threads fault in quiet protected calls: "return" returns 3 from
// main, "exit" calls exit(4), "halt" halts with 5, and "errors" has two threads raise 204 at
// once with no trap. Their faults after the end has begun wait for it.
int EndWhileFaulting(const char *how) {
  StartChurners();
  AwaitChurning();
  if (std::strcmp(how, "return") == 0) {
    Tell("main returns\n");
    return 3;
  }
  if (std::strcmp(how, "exit") == 0) {
    Tell("main calls exit\n");
    std::exit(4);
  }
  if (std::strcmp(how, "halt") == 0) {
    Tell("main halts\n");
    Halt(5);
  }
  if (std::strcmp(how, "errors") != 0) Broken("end-while-faulting argument");
  pthread_barrier_init(&both_fail, nullptr, 2);
  Start(FailWithTheOther);
  Start(FailWithTheOther);
  for (;;)
    pause();
}

// --- Ctrl-C ------------------------------------------------------------------------------------

std::atomic<int> halt_calls{0};

void WatchHalt() {
  int call = ++halt_calls;
  Tell("trap procedure: call %d, code %d, address %s\n", call, ExitCode,
       ErrorAddress == 0 ? "nil" : "set");
  TrapAddress = nullptr;
}

void *Sleep(void *) {
  while (opaque_true)
    pause();
  return nullptr;
}

// Main waits in ReadInteger while workers fault in quiet protected calls and others sleep;
// Ctrl-C halts the program with 255, and main's trap procedure sees that halt once.
int Break(const char *) {
  StartChurners();
  Start(Sleep);
  Start(Sleep);
  TrapAddress = WatchHalt;
  Tell("waiting\n");
  int32_t value = ReadInteger();
  IoCheck();
  Tell("read %d\n", value);
  Halt(0);
}

const kestrune_test::Scenario kScenarios[] = {
    {"storm", Storm},
    {"stack-overflow", StackOverflow},
    {"worker-error", WorkerError},
    {"late-reinstall", LateReinstall},
    {"two-calls", TwoCalls},
    {"fork", Fork},
    {"thread-ends", ThreadEnds},
    {"break", Break},
    {"end-while-faulting", EndWhileFaulting},
    {"io-result", IoResultPerThread},
    {"exit-procedures", ExitProcedures},
    {"full-mask", FullMask},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios,
                                         "usage: thread_scenarios SCENARIO [ARGUMENT]\n");
}
