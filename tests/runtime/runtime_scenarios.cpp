// SPDX-License-Identifier: MIT
// Scenarios for the host runtime's tests, one chosen by argv[1], with its argument in argv[2].
// The program is linked with the host runtime alone, so the end of each scenario shows the
// runtime's own termination: its exit chain, its flush and its own line.
//
// Lines that a test finds by the error address carry a "// at:NAME" marker at their end; the
// test looks the marker up in this file, so the line numbers are never written down.
#include "draining_pipe.h"
#include "kestrune_runtime.h"
#include "opaque_operands.h"
#include "process_status.h"
#include "scenarios.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fenv.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kestrune_test::Line;
using kestrune_test::Value;

// More operands the compiler cannot see through, for the overflows and floating-point faults
// (opaque_operands.h has the others).
volatile int32_t minus_one32 = -1;
volatile int32_t min32 = INT32_MIN;
volatile int16_t minus_one16 = -1;
volatile int16_t min16 = INT16_MIN;
volatile double huge_double = 1e300;
volatile double tiny_double = 1e-300;
volatile double zero_double = 0.0;
volatile double sink_double;

long Number(const char *text) {
  return std::strtol(text, nullptr, 10);
}

// A write to descriptor 1 that bypasses the runtime's buffer, to show where that buffer
// stands.
void Direct(const char *text) {
  size_t length = std::strlen(text);
  if (write(1, text, length) != static_cast<ssize_t>(length)) std::abort();
}

// An exit procedure that writes what the termination saw to the file named by
// RUNTIME_SCENARIO_REPORT, for scenarios whose standard output cannot carry it.
void ReportToFile() {
  kestrune_test::WriteEndingRecord("RUNTIME_SCENARIO_REPORT");
}

// --- Start-up ------------------------------------------------------------------------------

// A static initializer of the program runs after the runtime has started: its output goes
// through the runtime's text file, and a fault in it is a runtime error.
struct StartupProbe {
  StartupProbe() {
    const char *probe = std::getenv("RUNTIME_STARTUP_PROBE");
    if (probe == nullptr) return;
    if (std::strcmp(probe, "write") == 0) {
      Line("written by a static initializer");
    } else if (std::strcmp(probe, "divide") == 0) {
      Line("dividing in a static initializer");
      sink = Divide32(one32, zero32); // at:startup-divide
    }
  }
} startup_probe;

int Hello(const char *) {
  Line("main");
  Halt(0);
}

// --- The integer reader --------------------------------------------------------------------

// Reads an integer and writes "value IoResult", then clears IoResult so that the next read
// runs.
void ReadAndTell() {
  int32_t value = ReadInteger();
  int16_t result = IoResult;
  IoResult = 0;
  WriteInteger(value);
  WriteString(" ");
  WriteInteger(result);
  WriteLineEnd();
}

// Carries out `operations`: 'r' reads an integer and writes "value IoResult" (ReadAndTell);
// 'R' only reads; 's' skips a line.
int Read(const char *operations) {
  for (const char *op = operations; *op != '\0'; ++op) {
    if (*op == 's') {
      SkipLine();
      continue;
    }
    if (*op == 'R') {
      sink = ReadInteger();
      continue;
    }
    ReadAndTell();
    IoCheck();
  }
  Halt(0);
}

// Calls SkipLine argv[2] times (once without it), reads a number, and tells how much memory
// that took.
int SkipThenRead(const char *count) {
  for (long i = *count == '\0' ? 1 : std::strtol(count, nullptr, 10); i > 0; --i)
    SkipLine();
  IoCheck();
  int32_t value = ReadInteger();
  IoCheck();
  Value("read ", value);
  Value("peak KiB ", kestrune_test::StatusKiB("VmHWM:"));
  Halt(0);
}

// --- The termination -----------------------------------------------------------------------

FarProcedure predecessor;

void TellExitState(const char *who) {
  WriteString(who);
  WriteString(": IoResult ");
  WriteInteger(IoResult);
  WriteString(", ExitCode ");
  WriteInteger(ExitCode);
  WriteString(", TerminatedByExit ");
  WriteInteger(TerminatedByExit);
  WriteLineEnd();
  IoCheck();
}

void FirstExitProcedure() {
  TellExitState("first");
  IoResult = 5; // the chain clears it again for the next procedure
  ExitProcedure = predecessor;
}

void SecondExitProcedure() {
  TellExitState("second");
}

// Two chained exit procedures; the program then ends the way `how` says ("halt:3",
// "error:7", "exit:4", "return:5"), with an unchecked I/O failure pending.
int Chain(const char *how) {
  ExitProcedure = SecondExitProcedure;
  predecessor = ExitProcedure;
  ExitProcedure = FirstExitProcedure;
  const char *colon = std::strchr(how, ':');
  int code = colon != nullptr ? static_cast<int>(Number(colon + 1)) : 0;
  IoResult = 106;
  if (std::strncmp(how, "halt:", 5) == 0) Halt(static_cast<int16_t>(code));
  if (std::strncmp(how, "error:", 6) == 0) RunError(static_cast<int16_t>(code));
  if (std::strncmp(how, "exit:", 5) == 0) std::exit(code);
  return code;
}

void AtExitHandler() {
  Line("atexit handler");
}

void TellingExitProcedure() {
  Line("exit procedure");
}

struct Tracer {
  ~Tracer() { Line("static destructor"); }
};

// exit() runs the C library's handlers and destructors before the runtime's termination.
int ExitHandlers(const char *how) {
  ExitProcedure = TellingExitProcedure;
  if (std::atexit(AtExitHandler) != 0) std::abort();
  static Tracer tracer; // registered after the atexit handler: destroyed before it runs
  (void)tracer;
  if (std::strcmp(how, "exit") == 0) std::exit(6);
  return 6;
}

// C stdio output is not lost when the program ends by exit() or a return from main.
int Stdio(const char *how) {
  std::printf("written with printf\n");
  std::fputs("and with fputs\n", stdout);
  if (std::strcmp(how, "exit") == 0) std::exit(0);
  return 0;
}

int Error(const char *code) {
  Line("before the error");
  RunError(static_cast<int16_t>(Number(code))); // at:run-error
}

int HaltWith(const char *code) {
  Line("before the halt");
  Halt(static_cast<int16_t>(Number(code)));
}

void DividingExitProcedure() {
  Line("exit procedure dividing");
  sink = Divide32(one32, zero32); // at:exit-procedure-divide
}

// A fault in an exit procedure starts the termination again, without that procedure.
int FaultInExitProcedure(const char *) {
  ExitProcedure = DividingExitProcedure;
  RunError(5);
}

// --- Faults --------------------------------------------------------------------------------

__attribute__((noinline)) int Recurse(int depth) { // at:recursion-begin
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  int below = keep_recursing ? Recurse(depth + 1) : 0;
  return below + frame[0];
} // at:recursion-end

// Each fault is preceded by buffered program text, which the termination writes before the
// runtime's line.
int Fault(const char *which) {
  Line(which);
  if (std::strcmp(which, "divide16-zero") == 0) {
    sink = Divide16(one16, zero16); // at:divide16-zero
  } else if (std::strcmp(which, "divide32-zero") == 0) {
    sink = Divide32(one32, zero32); // at:divide32-zero
  } else if (std::strcmp(which, "divide16-overflow") == 0) {
    sink = Divide16(min16, minus_one16); // at:divide16-overflow
  } else if (std::strcmp(which, "divide32-overflow") == 0) {
    sink = Divide32(min32, minus_one32); // at:divide32-overflow
  } else if (std::strcmp(which, "null-write") == 0) {
    *null_target = 1; // at:null-write
  } else if (std::strcmp(which, "bus-error") == 0) {
    // A shared mapping of a file that has been cut to nothing: the page has no backing.
    int fd = memfd_create("bus-error", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 4096) != 0) std::abort();
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED || ftruncate(fd, 0) != 0) std::abort();
    static_cast<volatile char *>(page)[0] = 1; // at:bus-error
  } else if (std::strcmp(which, "stack-overflow") == 0) {
    sink = Recurse(0);
  } else if (std::strcmp(which, "illegal") == 0) {
    if (one32 != 0) __builtin_trap(); // at:illegal
  } else if (std::strcmp(which, "float-overflow") == 0) {
    // SSE arithmetic with the exception unmasked: the instruction itself faults.
    feenableexcept(FE_OVERFLOW);
    sink_double = huge_double * huge_double; // at:float-overflow
  } else if (std::strcmp(which, "float-underflow") == 0) {
    feenableexcept(FE_UNDERFLOW);
    sink_double = tiny_double * tiny_double; // at:float-underflow
  } else if (std::strcmp(which, "float-invalid") == 0) {
    feenableexcept(FE_INVALID);
    sink_double = zero_double / zero_double; // at:float-invalid
  } else {
    Line("no such fault");
    Halt(2);
  }
  Line("no fault");
  Halt(0);
}

// --- Ctrl-C --------------------------------------------------------------------------------

int Prompt(const char *prompt) {
  WriteString(*prompt != '\0' ? prompt : "number? ");
  IoCheck();
  int32_t value = ReadInteger();
  IoCheck();
  Value("read ", value);
  Halt(0);
}

// A Ctrl-C that arrives while the program does no text I/O is acted on by the next text
// I/O operation, whichever that is.
int PendingBreak(const char *operation) {
  sink = ReadInteger(); // the input buffer now holds the rest, so no read waits below
  Line("before");
  if (raise(SIGINT) != 0) std::abort();
  for (int32_t spin = 0; spin < 1000000; ++spin)
    sink = spin;
  if (std::strcmp(operation, "WriteString") == 0) WriteString("text");
  if (std::strcmp(operation, "WriteInteger") == 0) WriteInteger(1);
  if (std::strcmp(operation, "WriteLine") == 0) WriteLine("text");
  if (std::strcmp(operation, "WriteLineEnd") == 0) WriteLineEnd();
  if (std::strcmp(operation, "ReadInteger") == 0) sink = ReadInteger();
  if (std::strcmp(operation, "SkipLine") == 0) SkipLine();
  Direct("[not halted]"); // not text I/O, which would act on the Ctrl-C itself
  Halt(0);
}

int BreakTwice(const char *) {
  Line("before");
  raise(SIGINT);
  raise(SIGINT);
  Line("still running");
  Halt(0);
}

// Busy without text I/O for a while. A direct write tells the test that a Ctrl-C has been
// taken, so that it can type the next one. SIGINT is let in only while the program sleeps in
// ppoll, so a Ctrl-C that comes between two sleeps waits for the next one, which then
// reports it.
int Busy(const char *) {
  sigset_t only_break, sleep_mask;
  sigemptyset(&only_break);
  sigaddset(&only_break, SIGINT);
  pthread_sigmask(SIG_BLOCK, &only_break, &sleep_mask);
  Line("busy");
  for (int i = 0; i < 2000; ++i) {
    timespec pause = {0, 10 * 1000 * 1000};
    if (ppoll(nullptr, 0, &pause, &sleep_mask) < 0 && errno == EINTR) Direct("[interrupted]");
  }
  pthread_sigmask(SIG_SETMASK, &sleep_mask, nullptr);
  Line("not interrupted");
  Halt(0);
}

// --- Text output ---------------------------------------------------------------------------

// Every kind of write statement, more than a buffer's worth in all.
int Text(const char *) {
  WriteLine("Kestrune text output");
  WriteInteger(0);
  WriteString(" ");
  WriteInteger(INT32_MIN);
  WriteString(" ");
  WriteInteger(INT32_MAX);
  WriteLineEnd();
  for (int32_t i = 1; i <= 40; ++i) {
    WriteInteger(i * -4321);
    WriteString(i % 10 == 0 ? "" : ",");
    if (i % 10 == 0) WriteLineEnd();
  }
  WriteLine("");
  WriteLine("end");
  IoCheck();
  Halt(0);
}

// `count` bytes in one write statement, then a direct write: through a pipe or a file the
// direct write overtakes what is still buffered.
int DirectAfter(const char *count) {
  static char text[1024];
  long n = Number(count);
  if (n < 0 || n >= static_cast<long>(sizeof text)) std::abort();
  std::memset(text, 'a', static_cast<size_t>(n));
  text[n] = '\0';
  WriteString(text);
  IoCheck();
  Direct("|");
  Halt(0);
}

// --- I/O errors ----------------------------------------------------------------------------

// With RUNTIME_SCENARIO_AWAIT_NO_READER set, waits until standard output is a pipe that has
// lost its reader (the write end then polls as an error), so that the first write fails
// however fast the program is.
void AwaitNoReader() {
  if (std::getenv("RUNTIME_SCENARIO_AWAIT_NO_READER") == nullptr) return;
  pollfd out = {1, 0, 0};
  while (poll(&out, 1, -1) < 0 || (out.revents & POLLERR) == 0) {
  }
}

// Less than a buffer of text, so the only write happens at the termination.
int ShortOutput(const char *code) {
  AwaitNoReader();
  ExitProcedure = ReportToFile;
  Line("short text");
  Halt(static_cast<int16_t>(Number(code)));
}

// The second statement fills the buffer and so writes it; its check raises the failure.
int FillBuffer(const char *) {
  AwaitNoReader();
  ExitProcedure = ReportToFile;
  static char text[101];
  std::memset(text, 'a', 100);
  WriteString(text);
  IoCheck(); // at:fill-first-check
  WriteString(text);
  IoCheck(); // at:fill-second-check
  Halt(0);
}

// --- At the edges --------------------------------------------------------------------------

void TellExitCode() {
  WriteString("exit procedure sees ");
  WriteInteger(ExitCode);
  WriteLineEnd();
  IoCheck();
}

// A Ctrl-C while no text I/O runs, then the end: "halt" with Halt(0), "exit" with exit(0),
// "return" from main.
int BreakThenEnd(const char *how) {
  ExitProcedure = TellExitCode;
  if (raise(SIGINT) != 0) std::abort();
  for (int32_t spin = 0; spin < 1000000; ++spin)
    sink = spin;
  if (std::strcmp(how, "halt") == 0) Halt(0);
  if (std::strcmp(how, "exit") == 0) std::exit(0);
  return 0;
}

// An exit procedure that waits, without text I/O, until a signal has been handled. SIGINT
// is blocked until the wait begins, so one sent as soon as "[exit chain]" is out is not
// handled before it.
void WaitingExitProcedure() {
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &blocked, &waiting) != 0) std::abort();
  sigdelset(&waiting, SIGINT);
  Direct("[exit chain]\n");
  sigsuspend(&waiting);
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  Direct("[interrupted]\n");
}

// The end, "halt" by Halt(3) or "exit" by exit(3), runs an exit procedure that waits; the
// test sends it a Ctrl-C.
int BreakInExitChain(const char *how) {
  ExitProcedure = WaitingExitProcedure;
  if (std::strcmp(how, "halt") == 0) Halt(3);
  std::exit(3);
}

bool destructor_armed = false;

__attribute__((destructor)) void TellDestructor() {
  if (destructor_armed) Direct("destructor\n");
}

void SetExitCodeNine() {
  Line("exit procedure");
  ExitCode = 9;
}

// exit() or a return from main, then a destructor of the executable's own. With "code", the
// exit procedure changes the code the program ends with.
int DestructorAfterExit(const char *how) {
  destructor_armed = true;
  ExitProcedure = std::strstr(how, "code") != nullptr ? SetExitCodeNine : TellingExitProcedure;
  if (std::strncmp(how, "exit", 4) == 0) std::exit(4);
  return 4;
}

// C stdio at the end. printf's text waits in stdio's buffer; then `how`:
//   "halt"        Halt(3)
//   "error"       RunError(7)
//   "fault"       a division by zero in the program
//   "libc-fault"  a fault inside printf itself: stdio is left alone
//   "nested-exit" exit(0), whose exit procedure writes and calls exit(5)
//   "destructor"  exit(4), then a destructor that writes with WriteString
bool late_writer_armed = false;

__attribute__((destructor)) void LateWriter() {
  if (!late_writer_armed) return;
  WriteString("written by a destructor");
  WriteLineEnd();
  std::printf("printf in a destructor\n");
}

void ExitAgain() {
  WriteString("exit procedure");
  WriteLineEnd();
  std::printf("printf in the exit procedure\n");
  std::exit(5);
}

int StdioAtTheEnd(const char *how) {
  std::printf("printf before the end\n");
  if (std::strcmp(how, "halt") == 0) Halt(3);
  if (std::strcmp(how, "error") == 0) RunError(7);
  if (std::strcmp(how, "fault") == 0) sink = Divide16(one16, zero16);
  if (std::strcmp(how, "libc-fault") == 0)
    std::printf("%s\n", reinterpret_cast<const char *>(null_target));
  if (std::strcmp(how, "nested-exit") == 0) {
    ExitProcedure = ExitAgain;
    std::exit(0);
  }
  late_writer_armed = true;
  std::exit(4);
}

// The main thread's state as /proc shows it: true while it waits in write(2) or poll(2).
bool MainThreadWaitsForOutput(pid_t main_thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(main_thread));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  long number = std::strtol(text, nullptr, 10);
  return number == 1 || number == 7 || number == 271; // write, poll, ppoll
}

pid_t main_thread_id;
int watcher_output = -1;

// Writes "[stuck]" to the original standard output each time the main thread has been
// waiting for room on its output for 100 ms; SIGINT goes to the main thread only.
void *WatchOutput(void *) {
  int waited = 0;
  for (;;) {
    timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    waited = MainThreadWaitsForOutput(main_thread_id) ? waited + 1 : 0;
    if (waited == 10) {
      if (write(watcher_output, "[stuck]", 7) != 7) std::abort();
      waited = -50; // half a second before the next report
    }
  }
  return nullptr;
}

// Fills a pipe that nobody reads, makes it standard output, then writes. `how`: "blocking"
// or "nonblocking" descriptor; "statement" (a write statement finds the buffer full and
// waits) or "halt" (the text stays buffered until Halt(0) flushes it). Started on a
// terminal, the scenario runs itself again with the pipe as standard output, so that the
// runtime buffers its output, and the terminal as descriptor 9, where it writes "[stuck]"
// each time it has been waiting for a while. The test types a Ctrl-C at each.
int StuckOutput(const char *how) {
  if (isatty(1)) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_NONBLOCK) != 0) std::abort();
    static char filler[4096];
    while (write(pipe_ends[1], filler, sizeof filler) > 0) {
    }
    while (write(pipe_ends[1], filler, 1) == 1) {
    }
    if (std::strstr(how, "nonblocking") == nullptr) fcntl(pipe_ends[1], F_SETFL, 0);
    if (dup2(1, 9) != 9 || dup2(pipe_ends[1], 1) != 1) std::abort();
    char self[] = "/proc/self/exe";
    char *args[] = {self, const_cast<char *>("stuck-output"), const_cast<char *>(how), nullptr};
    execv(self, args); // the pipe's read end stays open, unread
    std::abort();
  }
  watcher_output = 9;
  main_thread_id = gettid();
  sigset_t only_break, saved;
  sigemptyset(&only_break);
  sigaddset(&only_break, SIGINT);
  pthread_sigmask(SIG_BLOCK, &only_break, &saved);
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, WatchOutput, nullptr) != 0) std::abort();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  static char text[201];
  std::memset(text, 'x', std::strstr(how, "statement") != nullptr ? 200 : 100);
  WriteString(text);
  IoCheck();
  Halt(0);
}

// The program's part, with a full non-blocking pipe as its standard output: buffered text,
// then runtime error 7.
int DrainingPipe(const char *) {
  kestrune_test::RunWithDrainingPipe([] {
    WriteString("buffered text ");
    IoCheck();
    RunError(7);
  });
}

// A shell pipeline whose first command writes on after the second has gone: it must end
// quietly by SIGPIPE. Its standard error goes to the file named by the argument.
int Pipeline(const char *error_file) {
  char command[512];
  std::snprintf(command, sizeof command, "seq 1 1000000 2>'%s' | head -n 1", error_file);
  int status = std::system(command);
  Value("status ", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  Halt(0);
}

// A write statement fails in the middle of a line on /dev/full; after the program has
// cleared IoResult and put standard output back, none of the failed line comes out.
int FailMidLine(const char *) {
  int kept = dup(1);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (kept < 0 || full < 0 || dup2(full, 1) != 1) std::abort();
  static char text[201];
  std::memset(text, 'x', 200);
  WriteLine(text);
  int16_t failure = IoResult;
  IoResult = 0;
  if (dup2(kept, 1) != 1) std::abort();
  Value("failure ", failure);
  Halt(0);
}

// Runs again under RLIMIT_STACK unlimited, which also changes how the kernel lays out the
// address space. "recursion": a mapping 64 MiB below the stack stops its growth, then
// unbounded recursion. "wild": a write into an inaccessible page 4 MiB below the stack.
int UnlimitedStack(const char *what) {
  rlimit limit{};
  getrlimit(RLIMIT_STACK, &limit);
  if (limit.rlim_cur != RLIM_INFINITY) {
    limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_STACK, &limit) != 0) {
      Line("cannot lift the stack limit");
      Halt(3);
    }
    char self[] = "/proc/self/exe";
    char *args[] = {self, const_cast<char *>("unlimited-stack"), const_cast<char *>(what), nullptr};
    execv(self, args);
    std::abort();
  }
  volatile char here = 0;
  uintptr_t stack = reinterpret_cast<uintptr_t>(&here) & ~uintptr_t{4095};
  uintptr_t below = stack - (std::strcmp(what, "wild") == 0 ? (4u << 20) : (64u << 20));
  void *block = mmap(reinterpret_cast<void *>(below), 4096, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (block == MAP_FAILED) std::abort();
  Line(what);
  if (std::strcmp(what, "wild") == 0) {
    *static_cast<volatile char *>(block) = 1; // at:unlimited-wild
  } else {
    sink = Recurse(0);
  }
  Halt(0);
}

// Flush: with "flush" the buffered text is written before the direct write.
int FlushThenDirect(const char *how) {
  WriteString("buffered");
  IoCheck();
  if (std::strcmp(how, "flush") == 0) {
    Flush();
    IoCheck();
  }
  Direct("|");
  Halt(0);
}

// Reads numbers until EndOfInput, each on a line of its own, then "end".
int ReadToEnd(const char *) {
  while (!EndOfInput()) {
    int32_t value = ReadInteger();
    IoCheck();
    Value("", value);
  }
  IoCheck();
  Line("end");
  Halt(0);
}

// Statements on input that may never end (its token, its blanks or its line), one letter
// each: 'r' reads and writes "value IoResult", 'e' writes "end" and what EndOfInput gives,
// 's' skips a line and writes "skipped". Each line is flushed as it is written, so that what
// has returned shows while the next statement still reads. A failure stays in IoResult for
// the statements after it (the scenario's own writes set it aside).
int Endless(const char *statements) {
  for (const char *op = statements; *op != '\0'; ++op) {
    int32_t value = 0;
    if (*op == 'r') {
      value = ReadInteger();
    } else if (*op == 'e') {
      value = EndOfInput();
    } else {
      SkipLine();
    }
    const int16_t result = IoResult;
    IoResult = 0;
    if (*op == 'r') {
      WriteInteger(value);
      WriteString(" ");
      WriteInteger(result);
      WriteLineEnd();
      IoCheck();
    } else if (*op == 'e') {
      Value("end ", value);
    } else {
      Line("skipped");
    }
    Flush();
    IoCheck();
    IoResult = result;
  }
  IoResult = 0;
  Halt(0);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"hello", Hello},
    {"read", Read},
    {"endless", Endless},
    {"skip-then-read", SkipThenRead},
    {"chain", Chain},
    {"exit-handlers", ExitHandlers},
    {"stdio", Stdio},
    {"error", Error},
    {"halt", HaltWith},
    {"fault-in-exit-procedure", FaultInExitProcedure},
    {"fault", Fault},
    {"prompt", Prompt},
    {"pending-break", PendingBreak},
    {"break-twice", BreakTwice},
    {"busy", Busy},
    {"text", Text},
    {"direct-after", DirectAfter},
    {"short-output", ShortOutput},
    {"fill-buffer", FillBuffer},
    {"break-then-end", BreakThenEnd},
    {"break-in-exit-chain", BreakInExitChain},
    {"destructor-after-exit", DestructorAfterExit},
    {"stdio-at-the-end", StdioAtTheEnd},
    {"stuck-output", StuckOutput},
    {"draining-pipe", DrainingPipe},
    {"pipeline", Pipeline},
    {"fail-mid-line", FailMidLine},
    {"unlimited-stack", UnlimitedStack},
    {"flush-then-direct", FlushThenDirect},
    {"read-to-end", ReadToEnd},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios, "usage: SCENARIO [ARGUMENT]\n");
}
