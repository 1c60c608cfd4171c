// SPDX-License-Identifier: MIT
// Scenarios for the tests of the way a fault reaches the termination and the program comes
// back: floating-point state, signal masks, stacks, unwinding and nesting. One is chosen by
// argv[1], with its argument in argv[2]. They tell what they see with direct writes to
// descriptor 1, which the report line also uses, so the output is in program order.
//
// Lines that a test finds by an error address carry a "// at:NAME" marker at their end.
#include "draining_pipe.h"
#include "kestrune.h"
#include "opaque_operands.h"
#include "scenarios.h"
#include "stack_overflow.h"

#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

// Functions without a frame pointer, with unwind information as a compiler writes it:
// ScenarioFaultFirst divides by its argument at its first instruction; ScenarioFaultInBody
// moves its stack pointer first; ScenarioCallsFault calls the function in RSI with the
// argument in EDI from a frame of its own, without a frame pointer either.
extern "C" {
void ScenarioFaultFirst(int divisor);
void ScenarioFaultInBody(int divisor);
extern const char ScenarioFaultInBodyDivide[];
extern const char ScenarioCallsFaultReturn[];
void ScenarioCallsFault(int divisor, void (*function)(int));
}
// clang-format off
__asm__(".pushsection .text\n"
        ".p2align 4\n"
        ".globl ScenarioCallsFault\n"
        ".type ScenarioCallsFault, @function\n"
        "ScenarioCallsFault:\n\t"
        ".cfi_startproc\n\t"
        "subq $24, %rsp\n\t"
        ".cfi_adjust_cfa_offset 24\n\t"
        "call *%rsi\n"
        ".globl ScenarioCallsFaultReturn\n"
        "ScenarioCallsFaultReturn:\n\t"
        "addq $24, %rsp\n\t"
        ".cfi_adjust_cfa_offset -24\n\t"
        "ret\n\t"
        ".cfi_endproc\n"
        ".size ScenarioCallsFault, .-ScenarioCallsFault\n"
        ".p2align 4\n"
        ".globl ScenarioFaultFirst\n"
        ".type ScenarioFaultFirst, @function\n"
        "ScenarioFaultFirst:\n\t"
        ".cfi_startproc\n\t"
        "idivl %edi\n\t"
        "ret\n\t"
        ".cfi_endproc\n"
        ".size ScenarioFaultFirst, .-ScenarioFaultFirst\n"
        ".p2align 4\n"
        ".globl ScenarioFaultInBody, ScenarioFaultInBodyDivide\n"
        ".type ScenarioFaultInBody, @function\n"
        "ScenarioFaultInBody:\n\t"
        ".cfi_startproc\n\t"
        "subq $40, %rsp\n\t"
        ".cfi_adjust_cfa_offset 40\n"
        "ScenarioFaultInBodyDivide:\n\t"
        "idivl %edi\n\t"
        "addq $40, %rsp\n\t"
        ".cfi_adjust_cfa_offset -40\n\t"
        "ret\n\t"
        ".cfi_endproc\n"
        ".size ScenarioFaultInBody, .-ScenarioFaultInBody\n"
        ".popsection");
// clang-format on

namespace {

using kestrune_test::Say;

volatile double zero_double = 0.0;
volatile double one_double = 1.0;
volatile double sink_double;

// --- Unwinding through the fault -----------------------------------------------------------

const void *fault_pc = nullptr;

// A trap procedure that walks the stack with glibc's backtrace() from inside the termination.
void TraceStack() {
  TrapAddress = nullptr;
  void *frames[128];
  int count = backtrace(frames, 128);
  int at = -1;
  for (int i = 0; i < count && at < 0; ++i)
    if (frames[i] == fault_pc) at = i;
  Say("fault frame found %d, caller follows %d, frames beyond the caller %d\n", at >= 0,
      at >= 0 && at + 1 < count && frames[at + 1] == ScenarioCallsFaultReturn,
      at >= 0 && count - at - 2 >= 2);
}

__attribute__((noinline)) void CallsTheFaultingFunction(void (*function)(int)) {
  ScenarioCallsFault(zero32, function);
  sink = 1; // not a tail call: this frame stays on the stack
}

// "first": the fault at the first instruction of a function; "body": inside one that has
// moved its stack pointer. Neither has a frame pointer.
int Unwind(const char *where) {
  bool first = std::strcmp(where, "first") == 0;
  fault_pc = first ? reinterpret_cast<const void *>(&ScenarioFaultFirst)
                   : static_cast<const void *>(ScenarioFaultInBodyDivide);
  TrapAddress = TraceStack;
  CallsTheFaultingFunction(first ? ScenarioFaultFirst : ScenarioFaultInBody);
  Say("not reached\n");
  Halt(0);
}

// --- Floating point ------------------------------------------------------------------------

// A division by zero with the exception enabled, "x87" or "sse", trapped; afterwards more
// floating-point work of the same kind runs, with the exception still enabled.
int FloatingPoint(const char *kind) {
  feenableexcept(FE_DIVBYZERO);
  bool x87 = std::strcmp(kind, "x87") == 0;
  ArmTrap();
  if (x87) {
    __asm__ __volatile__("fld1\n\tfldz\n\tfdivrp" ::: "memory");    // at:x87-divide
    __asm__ __volatile__("fstpl %0" : "=m"(sink_double)::"memory"); // raises the x87 error
  } else {
    sink_double = one_double / zero_double; // at:sse-divide
  }
  RecoveryPoint();
  InstallHandler();
  double value = 0;
  if (x87)
    __asm__ __volatile__("fld1\n\tfld1\n\tfaddp\n\tfstpl %0" : "=m"(value)::"memory");
  else
    value = one_double + one_double;
  Say("resumed, then %g, flags %d, division by zero still enabled %d\n", value,
      fetestexcept(FE_ALL_EXCEPT), fegetexcept() == FE_DIVBYZERO);
  Halt(0);
}

// An exit procedure ahead of the handler that takes the error, so that no report is written.
void DropReport() {
  ErrorAddress = 0;
  ExitProcedure = TerminationHandler;
}

constexpr uint32_t kMxcsrFlags = 0x3F;

uint32_t Mxcsr() {
  uint32_t value;
  __asm__ __volatile__("stmxcsr %0" : "=m"(value));
  return value;
}

uint16_t X87ControlWord() {
  uint16_t value;
  __asm__ __volatile__("fnstcw %0" : "=m"(value));
  return value;
}

// `argument` faults, each trapped, with a rounding mode of the program's own in MXCSR (toward
// zero, flush to zero) and in the x87 control word (downward, 53-bit precision), checked
// after each resume.
int ControlStateKept(const char *argument) {
  const long faults = std::strtol(argument, nullptr, 10);
  const uint32_t mxcsr = 0x1F80 | 0x6000 | 0x8000; // masked, toward zero, flush to zero
  const uint16_t program_control = 0x067F;         // masked, downward, 53-bit precision
  __asm__ __volatile__("ldmxcsr %0" ::"m"(mxcsr));
  __asm__ __volatile__("fldcw %0" ::"m"(program_control));
  volatile long kept = 0;
  for (long i = 0; i < faults; ++i) {
    ExitProcedure = DropReport;
    ArmTrap();
    sink = Divide32(one32, zero32);
    RecoveryPoint();
    if ((Mxcsr() & ~kMxcsrFlags) == mxcsr && X87ControlWord() == program_control) kept = kept + 1;
  }
  Say("faults %ld, control state kept %ld\n", faults, static_cast<long>(kept));
  Halt(0);
}

// --- Signal masks --------------------------------------------------------------------------

bool Blocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Faults while the program blocks SIGINT: after each resume the mask is the program's.
int FaultWhileBlocked(const char *) {
  sigset_t only_break;
  sigemptyset(&only_break);
  sigaddset(&only_break, SIGINT);
  pthread_sigmask(SIG_BLOCK, &only_break, nullptr);
  for (int round = 1; round <= 2; ++round) {
    ArmTrap();
    sink = Divide32(one32, zero32);
    RecoveryPoint();
    InstallHandler();
    Say("round %d: SIGINT blocked %d, SIGFPE blocked %d, SIGSEGV blocked %d\n", round,
        Blocked(SIGINT), Blocked(SIGFPE), Blocked(SIGSEGV));
  }
  Halt(0);
}

// --- Nesting and stacks --------------------------------------------------------------------

FarProcedure armed_record = nullptr;

// A trap procedure that faults: the fault's termination hands over to the armed record.
void FaultingTrapProcedure() {
  Say("trap procedure dividing\n");
  InstallHandler();
  TrapAddress = armed_record;
  sink = Divide32(one32, zero32); // at:trap-procedure-divide
}

int FaultInTrapProcedure(const char *) {
  ArmTrap();
  armed_record = TrapAddress;
  TrapAddress = FaultingTrapProcedure;
  if (opaque_true) RunError(7);
  RecoveryPoint();
  InstallHandler();
  Say("resumed after the fault in the trap procedure\n");
  ArmTrap();
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  InstallHandler();
  Say("resumed again\n");
  Halt(0);
}

int TwoStackOverflows(const char *) {
  int round; // ahead of both pairs, for Clang 14
  for (round = 1; round <= 2; ++round) {
    ArmTrap();
    sink = Recurse(0);
    RecoveryPoint();
    InstallHandler();
    Say("resumed after overflow %d\n", round);
  }
  ArmTrap();
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  Say("and after a division\n");
  Halt(0);
}

// --- The report on a full non-blocking pipe ------------------------------------------------

// As the runtime's scenario of the same name: the program's part, runtime error 7, runs with
// a full non-blocking pipe as its standard output.
int DrainingPipe(const char *) {
  kestrune_test::RunWithDrainingPipe([] { RunError(7); });
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"unwind", Unwind},
    {"floating-point", FloatingPoint},
    {"control-state", ControlStateKept},
    {"fault-while-blocked", FaultWhileBlocked},
    {"fault-in-trap-procedure", FaultInTrapProcedure},
    {"two-stack-overflows", TwoStackOverflows},
    {"draining-pipe", DrainingPipe},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios, "usage: SCENARIO [ARGUMENT]\n");
}
