// SPDX-License-Identifier: MIT
// The way a fault reaches the termination and the program comes back, seen from outside:
// debuggers and backtrace() walk through the fault, the floating-point control state and
// the signal mask of the fault site are the resumed program's, and faults nest and repeat.
#include "child_process.h"
#include "scenario_checks.h"
#include "source_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrune_test;
using testing::HasSubstr;

const std::string kProgram = FAULT_PATH_SCENARIOS_PATH;
const std::string kScenarioSource = SourcePath("tests/traps/fault_path_scenarios.cpp");

const std::string kDivisionReport = MaskedReport(200, "Division by zero");

ChildResult RunScenario(const std::string &scenario, const std::string &argument = "",
                        int timeout_ms = 20000) {
  return RunProgram(kProgram, {scenario, argument}, {}, timeout_ms);
}

// glibc's backtrace(), called from a trap procedure, finds the faulting instruction itself,
// then the caller's return address, and walks on beyond: for a fault at a function's first
// instruction and inside a function that moved its stack pointer, neither with a frame
// pointer.
TEST(Unwind, BacktraceWalksThroughTheFault) {
  for (const char *where : {"first", "body"}) {
    SCOPED_TRACE(where);
    ExpectMaskedEnding(RunScenario("unwind", where),
                       kDivisionReport + "fault frame found 1, caller follows 1, frames beyond the "
                                         "caller 1\n",
                       200);
  }
}

#ifdef GDB_PATH
// gdb, stopped in the termination handler, shows the faulting function, its callers and main
// (or, where main has left by a tail call, the C library's call of it).
TEST(Unwind, GdbBacktraceReachesMain) {
  for (const char *where : {"first", "body"}) {
    ChildOptions options;
    options.args = {"-batch", "-nx",
                    "-ex",    "set startup-with-shell off",
                    "-ex",    "handle SIGFPE nostop noprint pass",
                    "-ex",    "break KestruneTerminationHandler",
                    "-ex",    "run",
                    "-ex",    "bt",
                    "-ex",    "kill",
                    "--args", kProgram,
                    "unwind", where};
    options.input = Input::DevNull;
    options.timeout_ms = 60000;
    const ChildResult result = RunChild(GDB_PATH, options);
    const std::string &bt = result.output;
    const std::string faulting =
        std::string(where) == "first" ? "ScenarioFaultFirst" : "ScenarioFaultInBody";
    const size_t fault_at = bt.find(" " + faulting + " ");
    const size_t caller_at = bt.find("ScenarioCallsFault ");
    const size_t c_caller_at = bt.find("CallsTheFaultingFunction");
    size_t main_at = bt.find(" in main (");
    if (main_at == std::string::npos) main_at = bt.find("__libc_start_call_main");
    ASSERT_NE(fault_at, std::string::npos) << where << ": " << bt;
    EXPECT_LT(fault_at, caller_at) << where << ": " << bt;
    EXPECT_LT(caller_at, c_caller_at) << where << ": " << bt;
    EXPECT_NE(main_at, std::string::npos) << where << ": " << bt;
    EXPECT_LT(c_caller_at, main_at) << where << ": " << bt;
    EXPECT_THAT(bt, testing::Not(HasSubstr("frame_dummy"))) << where;
  }
}
#endif

// With the division-by-zero exception enabled, a trapped x87 or SSE division reports the
// dividing instruction itself, and the resumed program goes on with floating point of the
// same kind: no pending exception is raised again, the exception is still enabled.
TEST(FloatingPoint, TrappedDivisionResumesCleanly) {
  for (const char *kind : {"x87", "sse"}) {
    SCOPED_TRACE(kind);
    const MaskedOutput masked = ExpectMaskedEnding(
        RunScenario("floating-point", kind),
        kDivisionReport + "resumed, then 2, flags 0, division by zero still enabled 1\n", 0);
    ExpectFaultsAt(kProgram, kScenarioSource, masked.addresses, {std::string(kind) + "-divide"});
  }
}

// A million trapped faults, each resumed with the program's own MXCSR and x87 control word.
TEST(FloatingPoint, ControlStateIsKeptOverAMillionFaults) {
  const ChildResult result = RunScenario("control-state", "1000000", 240000);
  EXPECT_EQ(result.output, "faults 1000000, control state kept 1000000\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

// The signal mask after a resume is the one the program had at the fault.
TEST(SignalMask, IsTheProgramsAfterTheResume) {
  ExpectMaskedEnding(
      RunScenario("fault-while-blocked"),
      kDivisionReport + "round 1: SIGINT blocked 1, SIGFPE blocked 0, SIGSEGV blocked 0\n" +
          kDivisionReport + "round 2: SIGINT blocked 1, SIGFPE blocked 0, SIGSEGV blocked 0\n",
      0);
}

// A fault inside a trap procedure, itself run by the termination of a runtime error, is a
// fault like any other: its termination resumes the armed recovery point, and later faults
// are trapped as before.
TEST(Nesting, FaultInsideATrapProcedure) {
  const MaskedOutput masked = ExpectMaskedEnding(
      RunScenario("fault-in-trap-procedure"),
      MaskedReport(7, "Memory control blocks destroyed") + "trap procedure dividing\n" +
          kDivisionReport + "resumed after the fault in the trap procedure\n" + kDivisionReport +
          "resumed again\n",
      0);
  ASSERT_EQ(masked.addresses.size(), 3u);
  ExpectFaultAt(kProgram, kScenarioSource, masked.addresses[1], "trap-procedure-divide");
}

// Two stack overflows in a row, each trapped: the emergency stack is left after each.
TEST(Nesting, TwoStackOverflowsInARow) {
  const std::string overflow = MaskedReport(202, "Stack overflow error");
  ExpectMaskedEnding(RunScenario("two-stack-overflows"),
                     overflow + "resumed after overflow 1\n" + overflow +
                         "resumed after overflow 2\n" + kDivisionReport + "and after a division\n",
                     0);
}

// The report on a full non-blocking standard output waits for room and loses no character.
TEST(Report, WaitsForRoomOnANonBlockingPipe) {
  ExpectMaskedEnding(RunScenario("draining-pipe"),
                     MaskedReport(7, "Memory control blocks destroyed"), 7);
}

} // namespace
