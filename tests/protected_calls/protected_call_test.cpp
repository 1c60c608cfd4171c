// SPDX-License-Identifier: MIT
// Protected calls seen from outside: each scenario runs as a child process and every byte it
// writes, and its return code, is checked. The report lines' addresses are masked.
#include "case_names.h"
#include "child_process.h"
#include "scenario_checks.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kestrune_test;

// Runs the scenario program as a child process and compares its output and return code with what
// is written here. The strings and Ended() below build the expected lines, kCases joins them into
// one transcript per scenario, and the parameterized test feeds each row to a child of its own.
// Two separate tests cover what the table can't express: that two printed addresses are equal, and
// a Ctrl-C typed at a terminal.
const std::string kDivision = "Turbo runtime error 200 (Division by zero) at SSSS:OOOO.\r\n";

// Builds the line that the scenarios' Tell() writes. Both flags are fixed at 1, so each use also
// demands that TrapAddress is what it was before the call and that ExitProcedure is the
// termination handler.
std::string Ended(const std::string &what, const std::string &how) {
  return what + ": " + how + "; trap kept 1, handler installed 1\n";
}
const std::string kFaulted = "run error, code 200, address set";
const std::string kReturned = "returned, code 0, address nil";

struct Case {
  const char *name;
  const char *scenario;
  const char *argument;
  const char *input;
  std::string output;
  int return_code;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.scenario << " " << c.argument;
}

const Case kCases[] = {
    {"Returns", "returns", "", "", "inside\n" + Ended("empty procedure", kReturned), 3},
    {"Fault", "ends", "fault", "",
     kDivision + Ended("first", kFaulted) + kDivision + Ended("second", kFaulted), 4},
    {"NullWrite", "ends", "null", "",
     "Turbo runtime error 216 (General Protection fault) at SSSS:OOOO.\r\n" +
         Ended("first", "run error, code 216, address set") +
         "Turbo runtime error 216 (General Protection fault) at SSSS:OOOO.\r\n" +
         Ended("second", "run error, code 216, address set"),
     4},
    {"RunError", "ends", "run-error", "",
     "Turbo runtime error 42 (Unknown) at SSSS:OOOO.\r\n" +
         Ended("first", "run error, code 42, address set") +
         "Turbo runtime error 42 (Unknown) at SSSS:OOOO.\r\n" +
         Ended("second", "run error, code 42, address set"),
     4},
    {"IoCheck", "ends", "io-check", "a\nb\n",
     "waiting\nTurbo runtime error 106 (Invalid numeric format) at SSSS:OOOO.\r\n" +
         Ended("first", "run error, code 106, address set") +
         "waiting\nTurbo runtime error 106 (Invalid numeric format) at SSSS:OOOO.\r\n" +
         Ended("second", "run error, code 106, address set"),
     4},
    {"Halt", "ends", "halt", "",
     Ended("first", "halted, code 7, address nil") + Ended("second", "halted, code 7, address nil"),
     4},
    // The innermost level faults and resumes its own call; the middle one returns; then the
    // outermost procedure faults and its call takes it.
    {"Nested", "nested", "", "",
     kDivision + Ended("innermost", kFaulted) + "middle goes on\n" + Ended("middle", kReturned) +
         kDivision + Ended("outermost", kFaulted),
     5},
    {"Recursion", "recursion", "", "",
     kDivision + Ended("bottom call", kFaulted) + Ended("top call", kReturned) +
         "levels returned normally: 98\n",
     6},
    // One template instantiation and one inline function, used from two translation units.
    {"Template", "template", "", "",
     kDivision + Ended("here", kFaulted) + kDivision + Ended("inline here", kFaulted) + kDivision +
         kDivision + Ended("elsewhere", kFaulted) + Ended("elsewhere, no fault", kReturned) +
         "quotient 100\n",
     7},
    {"SharedLibrary", "plugin", "", "",
     kDivision + Ended("in the shared library", kFaulted) +
         "in the shared library, no fault: returned, 20\n",
     8},
    {"Quiet", "quiet", "", "", Ended("quiet", kFaulted) + kDivision + Ended("loud", kFaulted), 9},
    {"ExceptionPassesThrough", "exception", "", "",
     "caught: thrown inside; trap kept 1\n" + kDivision + Ended("then", kFaulted) + kDivision, 200},
    {"TrapInside", "trap-inside", "", "",
     kDivision + "resumed at the procedure's own recovery point\n" + kDivision +
         Ended("call", kFaulted),
     11},
    {"TrapOutside", "trap-outside", "", "",
     kDivision + Ended("call", kFaulted) + kDivision + "resumed at the outer recovery point\n", 12},
    // A call abandoned on a stack of the program's own: the fault after it, on that stack memory
    // overwritten by another context, on the main stack, or in a stretch there without its trap,
    // does not follow the dead call.
    {"AbandonedStackReused", "abandoned-stack", "reused", "",
     "swapped back out of the protected call\nreusing the stack\n" + kDivision, 200},
    {"AbandonedStackThenMainStack", "abandoned-stack", "main", "",
     "swapped back out of the protected call\n" + kDivision, 200},
    {"AbandonedStackThenClearedStretch", "abandoned-stack", "stretch", "",
     "swapped back out of the protected call\n" + kDivision, 200},
};

class ProtectedCall : public testing::TestWithParam<Case> {};

TEST_P(ProtectedCall, EndsAsItShould) {
  const Case &c = GetParam();
  ChildOptions options;
  // The argument is passed even when it is empty, so a scenario that ignores it gets an empty
  // string.
  options.args = {c.scenario, c.argument};
  options.input_data = c.input;
  ExpectMaskedEnding(RunChild(PROTECTED_CALL_SCENARIOS_PATH, options), c.output, c.return_code);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtectedCall, testing::ValuesIn(kCases), NameOfCase());

// The result's address is the one the report names: a fault's, a RunError's, and a fault's past
// 64 KiB of code, whose segment is not 0.
TEST(ProtectedCallAddress, IsTheReportedAddress) {
  struct AddressCase {
    const char *how;
    std::string report;
    int code;
  };
  for (const AddressCase &c : {AddressCase{"fault", kDivision, 200},
                               AddressCase{"run-error", MaskedReport(42, "Unknown"), 42},
                               AddressCase{"far", kDivision, 200}}) {
    const ChildResult result = RunProgram(PROTECTED_CALL_SCENARIOS_PATH, {"address", c.how});
    const MaskedOutput masked = MaskAddresses(result.output);
    EXPECT_EQ(masked.text,
              c.report + "result: code " + std::to_string(c.code) + ", address SSSS:OOOO\n")
        << c.how << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, 13) << c.how << ": " << Describe(result);
    ASSERT_EQ(masked.addresses.size(), 2u) << c.how << ": " << Describe(result);
    EXPECT_NE(masked.addresses[0], 0u) << c.how;
    EXPECT_EQ(masked.addresses[1], masked.addresses[0]) << c.how << ": " << Describe(result);
    if (std::string(c.how) == "far") {
      EXPECT_NE(masked.addresses[0] >> 16, 0u) << AddressText(masked.addresses[0]);
    }
  }
}

// Ctrl-C while the procedure waits for input: a halt with 255 that the call takes, twice.
TEST(ProtectedCallBreak, CtrlCWhileWaitingEndsTheCallWithAHalt) {
  // The scenario writes "waiting" before each of its two reads, and each is paired here with the
  // byte a terminal sends for Ctrl-C, so the key comes once the procedure has started.
  const ChildResult result =
      RunChild(PROTECTED_CALL_SCENARIOS_PATH,
               OnTerminal({"ends", "break"}, {{"waiting\n", "\x03"}, {"waiting\n", "\x03"}}));
  EXPECT_NE(result.output.find(Ended("first", "halted, code 255, address nil")), std::string::npos)
      << Describe(result);
  EXPECT_NE(result.output.find(Ended("second", "halted, code 255, address nil")), std::string::npos)
      << Describe(result);
  // The scenario halts with 4 only after its second round, so this shows that neither Ctrl-C ended
  // the program itself.
  EXPECT_EQ(result.exit_code, 4) << Describe(result);
}

} // namespace
