// SPDX-License-Identifier: MIT
// kestrune.hpp's protected calls unwind the frames an error cuts: each scenario runs as a child
// process, and every byte it writes and its return code are checked. Where the frames can be
// unwound, every object is destroyed, nothing allocated is kept and the mutex is free after
// each of the rounds (a lock left held would hang the second); where they cannot, the call is
// resumed as the C form resumes, and what it cut is left as it was.
#include "child_process.h"
#include "scenario_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrune_test;

struct Case {
  const char *name;
  std::vector<std::string> args;
  std::string output;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

std::string Round(int round, const std::string &ending, const std::string &left) {
  return "round " + std::to_string(round) + ": " + ending + "; " + left + "\n";
}
const std::string kClean = "live 0, allocations kept 0, mutex free";

// Three rounds of the chain, each ending `ending` and leaving nothing behind.
std::string ThreeClean(const std::string &ending, const std::string &before_each = "") {
  std::string text;
  for (int round = 1; round <= 3; ++round)
    text += before_each + Round(round, ending, kClean);
  return text;
}

// A frame that faults itself. GCC built with -fnon-call-exceptions gives the faulting write a
// landing pad: everything is destroyed. Without it, its table has no entry for the write, and
// nothing is unwound: the call is resumed as the C form resumes. Clang gives such a write no
// landing pad either way, and its table an entry without one: the faulting frame is passed as
// longjmp passes it, with its object, and the frames above it are unwound.
#ifdef __clang__
std::string FaultingFrameRounds() {
  std::string text;
  for (int round = 1; round <= 3; ++round)
    text += Round(round, "run error, code 216",
                  "live " + std::to_string(round) + ", allocations kept 0, mutex free");
  return text;
}
const std::string kWithoutLandingPadLeft = "live 1, allocations kept 0, mutex free";
#else
std::string FaultingFrameRounds() {
  return ThreeClean("run error, code 216");
}
const std::string kWithoutLandingPadLeft = "live 4, allocations kept 2, mutex free";
#endif

// A noexcept function on the way. Where its caller's table has no entry for the call (GCC;
// Clang when optimising, which finds the function cannot throw), nothing is unwound. Clang
// without optimisation enters the function's own handler, which ends in std::terminate: the
// frames below it are unwound, and the call resumes from there.
#if defined(__clang__) && !defined(__OPTIMIZE__)
const std::string kNoexceptLeft = "live 2, allocations kept 1, mutex free";
#else
const std::string kNoexceptLeft = "live 3, allocations kept 2, mutex free";
#endif

const Case kCases[] = {
    {"Fault", {"chain", "divide"}, ThreeClean("run error, code 200")},
    {"NullWrite", {"chain", "null"}, ThreeClean("run error, code 216")},
    {"RunError", {"chain", "run-error"}, ThreeClean("run error, code 201")},
    {"Halt", {"chain", "halt"}, ThreeClean("halted, code 7")},
#ifndef KESTRUNE_TEST_NO_CHECKS
    {"FailedCheck", {"chain", "check"}, ThreeClean("run error, code 200")},
#endif
    {"FaultingFrameWithObjects", {"chain", "object-fault"}, FaultingFrameRounds()},
    {"FaultingFrameWithoutLandingPad",
     {"plain-object-fault"},
     Round(1, "run error, code 216", kWithoutLandingPadLeft)},
    // The report first, then the destructors, innermost first.
    {"ReportFirst",
     {"reported"},
     "Turbo runtime error 201 (Range check error) at SSSS:OOOO.\r\ninner destroyed\nmiddle "
     "destroyed\nouter destroyed\nreported: run error, code 201; " +
         kClean + "\n"},
    {"CatchAllRethrows",
     {"catch-rethrow"},
     ThreeClean("run error, code 200", "caught, rethrown\n")},
    // A handler that does not rethrow ends the unwinding: the middle and outer frames are cut.
    {"CatchAllSwallows",
     {"catch-swallow"},
     "caught, not rethrown\n" +
         Round(1, "run error, code 201", "live 2, allocations kept 1, mutex free")},
    // The inner call takes the error, unwinding the inner level only; the outer one returns.
    {"NestedCalls", {"nested"}, ThreeClean("returned, code 0", "nested call: code 200, live 2\n")},
    {"ThroughCFrame", {"through-c"}, ThreeClean("run error, code 200")},
    {"ThroughCFrameWithoutUnwindData",
     {"through-bare-c"},
     Round(1, "run error, code 200", "live 3, allocations kept 2, mutex free")},
    {"ThroughNoexceptFunction", {"noexcept"}, Round(1, "run error, code 201", kNoexceptLeft)},
    // A stack overflow cuts the frames; the next error unwinds again.
    {"StackOverflow",
     {"overflow"},
     Round(1, "run error, code 202", "live 3, allocations kept 2, mutex free") +
         Round(1, "run error, code 200", "live 3, allocations kept 0, mutex free")},
    {"ThreadsAtOnce", {"threads"}, "threads: trapped 800 of 800; allocations kept 0, mutex free\n"},
};

class Unwinding : public testing::TestWithParam<Case> {};

TEST_P(Unwinding, EndsAsExpected) {
  const Case &c = GetParam();
  const ChildResult result = RunProgram(UNWIND_SCENARIOS_PATH, c.args);
  ExpectMaskedEnding(result, c.output, 0);
}

INSTANTIATE_TEST_SUITE_P(Unwind, Unwinding, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &param) {
                           return std::string(param.param.name);
                         });

} // namespace
