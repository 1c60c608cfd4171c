// SPDX-License-Identifier: MIT
// Scenarios for the reliability tests, one chosen by argv[1], with its argument in argv[2].
// The program is linked with the library like a user's program: every termination runs the
// library's handler first, then the runtime's own steps.
//
// Lines that a test finds by the error address carry a "// at:NAME" marker at their end; the
// test looks the marker up in this file, so the line numbers are never written down.
#include "kestrune.h"
#include "opaque_operands.h"
#include "process_status.h"
#include "scenarios.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define SCENARIOS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCENARIOS_ASAN 1
#endif
#endif
#ifdef SCENARIOS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using kestrune_test::Line;
using kestrune_test::Value;

volatile bool keep_going = true;

// A write to descriptor 1 that bypasses the runtime's buffer.
void Direct(const char *text) {
  size_t length = std::strlen(text);
  ssize_t ignored = write(1, text, length);
  (void)ignored;
}

// --- What a termination saw, for outputs that cannot carry it --------------------------------

// An exit procedure in front of the library's handler, so that it sees the error before the
// report clears it, and writes it to the file named by RELIABILITY_RECORD.
FarProcedure watched_successor = nullptr;
void RecordThenChain() {
  ExitProcedure = watched_successor;
  kestrune_test::WriteEndingRecord("RELIABILITY_RECORD");
}

void WatchTermination() {
  watched_successor = ExitProcedure;
  ExitProcedure = RecordThenChain;
}

// --- I/O faults ------------------------------------------------------------------------------

// Numbered lines, each checked, more than the output buffer holds in all.
int WriteLines(const char *) {
  WatchTermination();
  for (int i = 1; i <= 12; ++i) {
    WriteString("line ");
    IoCheck();
    WriteInteger(i);
    IoCheck();
    WriteLine(" of the output");
    IoCheck(); // at:write-lines-check
  }
  Halt(0);
}

// Less than a buffer, so the failure comes with the final flush.
int WriteShort(const char *) {
  WatchTermination();
  Line("a short line");
  Halt(0);
}

int ReadAfterOutput(const char *) {
  Line("before the read");
  int32_t value = ReadInteger();
  IoCheck(); // at:read-check
  WriteInteger(value);
  IoCheck();
  WriteLineEnd();
  IoCheck();
  Halt(0);
}

volatile int32_t trapped_value = -1;

int TrappedRead(const char *) {
  Line("before the read");
  ArmTrap();
  trapped_value = ReadInteger();
  IoCheck(); // at:trapped-read-check
  RecoveryPoint();
  InstallHandler();
  WriteString("after the trap, value ");
  IoCheck();
  WriteInteger(trapped_value);
  IoCheck();
  WriteLineEnd();
  IoCheck();
  Halt(0);
}

// --- Hostile input ---------------------------------------------------------------------------

// Reads argv[2] lines: from each one integer, then, but for the last, the rest of the line is
// skipped (so that input whose line never ends can stop after its read). Writes
// "value IoResult" for each (clearing a failure to go on), then the peak resident size.
int ReadLines(const char *count) {
  long lines = std::strtol(count, nullptr, 10);
  for (long i = 0; i < lines; ++i) {
    int32_t value = ReadInteger();
    int16_t result = IoResult;
    IoResult = 0;
    if (i + 1 < lines) SkipLine();
    int16_t skip_result = IoResult;
    IoResult = 0;
    WriteInteger(value);
    WriteString(" ");
    WriteInteger(result);
    if (skip_result != 0) {
      WriteString(" skip ");
      WriteInteger(skip_result);
    }
    WriteLineEnd();
    IoCheck();
  }
  WriteString("peak KiB ");
  WriteInteger(static_cast<int32_t>(kestrune_test::StatusKiB("VmHWM:")));
  WriteLineEnd();
  IoCheck();
  Halt(0);
}

// --- Faults in awkward places ----------------------------------------------------------------

void FaultingTrap() {
  Line("in the trap procedure");
  sink = Divide16(one16, zero16); // at:trap-procedure-fault
}

int FaultInTrapProcedure(const char *) {
  Line("before the fault");
  TrapAddress = FaultingTrap;
  sink = Divide16(one16, zero16); // at:first-fault
  Line("not resumed");
  Halt(0);
}

FarProcedure exit_successor = nullptr;
bool exit_chains_on = false;

void FaultingExit() {
  if (exit_chains_on) ExitProcedure = exit_successor; // the library's handler goes on
  Line("in the exit procedure");
  sink = Divide16(one16, zero16); // at:exit-procedure-fault
}

// "chained": the exit procedure puts its successor, the library's handler, back first.
int FaultInExitProcedure(const char *how) {
  exit_chains_on = std::strcmp(how, "chained") == 0;
  exit_successor = ExitProcedure;
  ExitProcedure = FaultingExit;
  Line("before the halt");
  Halt(3);
}

int FaultWithHandlerRemoved(const char *) {
  RemoveHandler();
  Line("handler removed");
  ArmTrap();
  sink = Divide16(one16, zero16); // at:removed-handler-fault
  RecoveryPoint();
  Line("not resumed");
  Halt(0);
}

// A trap procedure that is busy for a while without text I/O. Ctrl-C is let in only while it
// sleeps, so each one cuts a sleep short, which the procedure shows outside the text file:
// the test then knows that the program has taken that Ctrl-C. With "once" it stops being busy
// after the first.
bool stay_busy = false;

void BusyTrap() {
  TrapAddress = nullptr;
  sigset_t only_break, outside_sleeps;
  sigemptyset(&only_break);
  sigaddset(&only_break, SIGINT);
  sigprocmask(SIG_BLOCK, &only_break, &outside_sleeps);
  Line("busy in the trap procedure");
  for (int i = 0; i < 2000; ++i) {
    timespec pause = {0, 10 * 1000 * 1000};
    if (pselect(0, nullptr, nullptr, nullptr, &pause, &outside_sleeps) < 0 && errno == EINTR) {
      Direct("[interrupted]");
      if (!stay_busy) break;
    }
  }
  sigprocmask(SIG_SETMASK, &outside_sleeps, nullptr);
  Line("after the sleep");
}

int BusyTrapProcedure(const char *how) {
  stay_busy = std::strcmp(how, "stay-busy") == 0;
  TrapAddress = BusyTrap;
  Line("halting");
  Halt(4);
}

// Recursion until the stack runs out.
__attribute__((noinline)) int Recurse(int depth) { // at:recurse-entry
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);                  // at:recurse-frame
  if (keep_going) sink = Recurse(depth + 1) + frame[0]; // at:recurse-call
  return frame[0];
}

// Puts the handler back into the exit chain and faults again, leaving TrapAddress as it is:
// every report dispatches to it anew, one termination inside the other.
void ReinstallingTrap() {
  InstallHandler();
  sink = Divide16(one16, zero16); // at:reinstalling-trap-fault
}

int ReinstallingTrapProcedure(const char *) {
  TrapAddress = ReinstallingTrap;
  sink = Divide16(one16, zero16); // at:reinstalling-first-fault
  Halt(0);
}

// The same from the termination of a stack overflow, which runs on the emergency stack: the
// nesting starts there.
int ReinstallingAfterOverflow(const char *) {
  TrapAddress = ReinstallingTrap;
  sink = Recurse(0);
  Halt(0);
}

// The same with a frame of 12 KiB, written from the top down so that running out of stack
// strikes the guard page below the stack: on the emergency stack that runs out before the
// nesting gets deep.
void ReinstallingBigFrame() {
  InstallHandler();
  char frame[12 * 1024];
  char *volatile written = frame; // so that the whole frame stays in the code
  for (size_t at = sizeof frame; at > 0; at -= 256)
    written[at - 1] = 1;
  sink = Divide16(one16, zero16) + written[0];
}

int BigFramesAfterOverflow(const char *) {
  TrapAddress = ReinstallingBigFrame;
  sink = Recurse(0);
  Halt(0);
}

// The same with an exit procedure that puts itself back into the slot.
void ReinstallingExit() {
  ExitProcedure = ReinstallingExit;
  sink = Divide16(one16, zero16); // at:reinstalling-exit-fault
}

int ReinstallingExitProcedure(const char *) {
  ExitProcedure = ReinstallingExit;
  sink = Divide16(one16, zero16);
  Halt(0);
}

// A stack overflow inside a trap, then work on the stack the overflow ran over.
// Under AddressSanitizer: the stack below this frame, where the frames that a resume left
// lay, must carry none of their poison, and the sanitizer must know which stack this is (else
// it warns here). Writes "stack clean" in every build.
__attribute__((noinline)) void CheckTheStack() {
#ifdef SCENARIOS_ASAN
  char here = 0;
  uintptr_t top = reinterpret_cast<uintptr_t>(&here) - 4096;
  void *poisoned = __asan_region_is_poisoned(reinterpret_cast<void *>(top - 65536), 65536);
  if (poisoned != nullptr) {
    char line[64];
    std::snprintf(line, sizeof line, "poisoned %ld bytes below",
                  static_cast<long>(reinterpret_cast<uintptr_t>(&here) -
                                    reinterpret_cast<uintptr_t>(poisoned)));
    Line(line);
    return;
  }
  __asan_handle_no_return();
#endif
  Line("stack clean");
}

__attribute__((noinline)) void UseTheStack() {
  char buffer[4096];
  std::memset(buffer, 'k', sizeof buffer);
  char copy[4096];
  std::memcpy(copy, buffer, sizeof copy);
  sink = copy[100] + copy[4000];
}

int OverflowTrapped(const char *) {
  dup2(1, 2); // what a sanitizer has to say shows in the output
  Line("recursing");
  ArmTrap();
  sink = Recurse(0);
  RecoveryPoint();
  InstallHandler();
  CheckTheStack();
  UseTheStack();
  Line("carried on");
  ArmTrap();
  sink = Recurse(0);
  RecoveryPoint();
  InstallHandler();
  CheckTheStack();
  ArmTrap();
  sink = Divide16(one16, zero16);
  RecoveryPoint();
  InstallHandler();
  CheckTheStack();
  UseTheStack();
  Line("carried on again");
  Halt(0);
}

// A stack of the program's own (a coroutine's, say) with a guard page below it, which the
// runtime does not know as a stack: running out of it is a fault at an address far from the
// stack's limit, and the fault's error entry has no room there either.
ucontext_t own_context, main_context;

void RecurseOnOwnStack() {
  sink = Recurse(0);
}

int OverflowOwnStack(const char *) {
  constexpr size_t kGuard = 4096, kSize = 64 * 1024;
  char *stack = static_cast<char *>(
      mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (stack == MAP_FAILED || mprotect(stack, kGuard, PROT_NONE) != 0) return 2;
  getcontext(&own_context);
  own_context.uc_stack.ss_sp = stack + kGuard;
  own_context.uc_stack.ss_size = kSize;
  own_context.uc_link = &main_context;
  makecontext(&own_context, RecurseOnOwnStack, 0);
  Line("recursing on a stack of its own");
  swapcontext(&main_context, &own_context);
  Line("not reached");
  Halt(0);
}

// --- The writable code -----------------------------------------------------------------------

// After a trap has fired and resumed, lists the mappings that are writable and executable at
// once, as "wx LOW HIGH" lines in hexadecimal, then "listed".
int Mappings(const char *) {
  ArmTrap();
  sink = Divide16(one16, zero16);
  RecoveryPoint();
  InstallHandler();
  static char maps[1 << 16];
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  size_t length = 0;
  ssize_t n;
  while (length < sizeof maps - 1 && (n = read(fd, maps + length, sizeof maps - 1 - length)) > 0)
    length += static_cast<size_t>(n);
  close(fd);
  maps[length] = '\0';
  char line[128];
  for (char *at = maps; *at != '\0';) {
    char *end = std::strchr(at, '\n');
    if (end == nullptr) end = at + std::strlen(at);
    unsigned long low = 0, high = 0;
    char permissions[5] = {};
    if (std::sscanf(at, "%lx-%lx %4s", &low, &high, permissions) == 3 && permissions[1] == 'w' &&
        permissions[2] == 'x') {
      std::snprintf(line, sizeof line, "wx %lx %lx", low, high);
      Line(line);
    }
    at = *end == '\0' ? end : end + 1;
  }
  Line("listed");
  Halt(0);
}

const kestrune_test::Scenario kScenarios[] = {
    {"write-lines", WriteLines},
    {"write-short", WriteShort},
    {"read-after-output", ReadAfterOutput},
    {"trapped-read", TrappedRead},
    {"read-lines", ReadLines},
    {"fault-in-trap-procedure", FaultInTrapProcedure},
    {"fault-in-exit-procedure", FaultInExitProcedure},
    {"fault-with-handler-removed", FaultWithHandlerRemoved},
    {"busy-trap-procedure", BusyTrapProcedure},
    {"reinstalling-trap-procedure", ReinstallingTrapProcedure},
    {"reinstalling-after-overflow", ReinstallingAfterOverflow},
    {"big-frames-after-overflow", BigFramesAfterOverflow},
    {"reinstalling-exit-procedure", ReinstallingExitProcedure},
    {"overflow-trapped", OverflowTrapped},
    {"overflow-own-stack", OverflowOwnStack},
    {"mappings", Mappings},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios, "usage: SCENARIO [ARGUMENT]\n");
}
