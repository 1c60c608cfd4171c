// SPDX-License-Identifier: MIT
// Checked arithmetic seen from outside: every kind of check that Kestrune::checks turns into a
// runtime error fails in a child process, whose whole output, return code and error address
// are checked; the address must lead addr2line to the checked line. Each program is the same
// scenario source compiled into one form of the handlers.
#include "child_process.h"
#include "scenario_checks.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace kestrune_test;

const std::string kScenarioSource = SourcePath("tests/checks/check_scenarios.cpp");

struct Program {
  const char *name;
  const char *path;
  bool minimal;     // Clang's minimal-runtime forms, which carry no values
  bool recoverable; // the forms that the compiler expects to return
};

const Program kPrograms[] = {
    {"Aborting", CHECK_SCENARIOS_PATH, false, false},
    {"Recoverable", CHECK_SCENARIOS_RECOVER_PATH, false, true},
#ifdef CHECK_SCENARIOS_MINIMAL_PATH
    {"MinimalAborting", CHECK_SCENARIOS_MINIMAL_PATH, true, false},
    {"MinimalRecoverable", CHECK_SCENARIOS_MINIMAL_RECOVER_PATH, true, true},
#endif
};

std::string Report(int code) {
  const char *text = "";
  switch (code) {
  case 200:
    text = "Division by zero";
    break;
  case 201:
    text = "Range check error";
    break;
  case 204:
    text = "Invalid pointer operation";
    break;
  case 207:
    text = "Invalid floating point operation";
    break;
  case 211:
    text = "Call to abstract method";
    break;
  case 215:
    text = "Arithmetic overflow error";
    break;
  case 216:
    text = "General Protection fault";
    break;
  }
  return MaskedReport(code, text);
}

struct KindCase {
  const char *scenario; // also the marker of the checked line
  int code;
  int minimal_code; // under the minimal runtime, which cannot tell a null pointer
};

const KindCase kKinds[] = {
    {"divide-by-zero", 200, 200},    {"remainder-by-zero", 200, 200},
    {"divide-overflow", 200, 200},   {"add-overflow", 215, 215},
    {"subtract-overflow", 215, 215}, {"multiply-overflow", 215, 215},
    {"negate-overflow", 215, 215},   {"shift-too-far", 215, 215},
    {"shift-negative", 215, 215},    {"index-out-of-bounds", 201, 201},
    {"invalid-bool", 201, 201},      {"invalid-enum", 201, 201},
    {"vla-bound", 201, 201},         {"builtin-zero", 201, 201},
    {"null-pointer", 216, 204},      {"misaligned-pointer", 204, 204},
    {"pointer-overflow", 204, 204},  {"float-to-int", 207, 207},
    {"nonnull-argument", 216, 216},  {"nonnull-return", 216, 216},
    {"missing-return", 216, 216},    {"unreachable", 216, 216},
    {"pure-virtual", 211, 211},
};

ChildResult RunScenario(const Program &program, const std::vector<std::string> &args) {
  return RunProgram(program.path, args);
}

// The innermost line of the scenario source that addr2line names for an error address.
int CheckedLine(const Program &program, uint32_t address) {
  const std::vector<int> lines = LinesAt(program.path, address, "check_scenarios.cpp");
  return lines.empty() ? 0 : lines.front();
}

void PrintTo(const KindCase &c, std::ostream *os) {
  *os << c.scenario;
}
void PrintTo(const Program &program, std::ostream *os) {
  *os << program.name;
}

std::string TestName(const std::string &scenario, const Program &program) {
  std::string name;
  bool upper = true;
  for (char c : scenario) {
    if (c == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name + program.name;
}

// A failed check outside any trap: the report line is all the program writes, the return code
// is the error's, and the error address is on the checked line.
class CheckKind : public testing::TestWithParam<std::tuple<KindCase, Program>> {};

TEST_P(CheckKind, ReportsItsCodeAtTheCheckedLine) {
  const auto &[c, program] = GetParam();
  const int code = program.minimal ? c.minimal_code : c.code;
  const ChildResult result = RunScenario(program, {"kind", c.scenario});
  const MaskedOutput masked = ExpectMaskedEnding(result, Report(code), code);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  ExpectFaultsAt(program.path, kScenarioSource, masked.addresses, {c.scenario});
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckKind,
                         testing::Combine(testing::ValuesIn(kKinds), testing::ValuesIn(kPrograms)),
                         [](const testing::TestParamInfo<std::tuple<KindCase, Program>> &test) {
                           return TestName(std::get<0>(test.param).scenario,
                                           std::get<1>(test.param));
                         });

struct TrapCase {
  const char *shape;
  int code;
  const char *marker;
  // A handler that the compiler expects to return may be entered by a tail call, from a
  // function whose result is undefined anyway; its return address is then the caller's, on
  // this line. The aborting forms are never tail calls.
  const char *tail_call_marker;
};

// Failed checks inside a trap stretch: the report, then the program goes on after the recovery
// point. The first two are the divisions that give no fault without the checks.
const TrapCase kTrapCases[] = {
    {"one-over", 200, "one-over", nullptr},
    {"visibly-zero", 200, "visibly-zero", "visibly-zero-call"},
    {"add-overflow", 215, "trapped-add", nullptr},
};

class TrappedCheck : public testing::TestWithParam<std::tuple<TrapCase, Program>> {};

void PrintTo(const TrapCase &c, std::ostream *os) {
  *os << c.shape;
}

TEST_P(TrappedCheck, ReportsAndResumesAfterTheRecoveryPoint) {
  const auto &[c, program] = GetParam();
  const ChildResult result = RunScenario(program, {"trapped", c.shape});
  const MaskedOutput masked = MaskAddresses(result.output);
  EXPECT_EQ(masked.text, Report(c.code) + "resumed at stage 1\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 4) << Describe(result);
  ASSERT_EQ(masked.addresses.size(), 1u) << Describe(result);
  const int line = CheckedLine(program, masked.addresses[0]);
  if (program.recoverable && c.tail_call_marker != nullptr &&
      line == MarkerLine(kScenarioSource, c.tail_call_marker))
    return;
  EXPECT_EQ(line, MarkerLine(kScenarioSource, c.marker))
      << "address " << AddressText(masked.addresses[0]);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TrappedCheck,
                         testing::Combine(testing::ValuesIn(kTrapCases),
                                          testing::ValuesIn(kPrograms)),
                         [](const testing::TestParamInfo<std::tuple<TrapCase, Program>> &test) {
                           return TestName(std::get<0>(test.param).shape, std::get<1>(test.param));
                         });

// The same check trapped twice over in one function: two reports at one address, two resumes,
// and the program ends normally.
TEST(TrappedCheckTwice, EachRoundIsReportedAndResumed) {
  for (const Program &program : kPrograms) {
    const ChildResult result = RunScenario(program, {"trapped-twice"});
    const MaskedOutput masked = MaskAddresses(result.output);
    EXPECT_EQ(masked.text, Report(200) + Report(200) + "resumed twice\n")
        << program.name << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, 0) << program.name << ": " << Describe(result);
    ASSERT_EQ(masked.addresses.size(), 2u) << program.name;
    EXPECT_EQ(masked.addresses[0], masked.addresses[1]) << program.name;
    SCOPED_TRACE(program.name);
    ExpectFaultAt(program.path, kScenarioSource, masked.addresses[0], "one-over");
  }
}

// A failed check in a protected call: the result's address is the one the report names.
TEST(ProtectedCheck, ResultHoldsTheReportedAddress) {
  for (const Program &program : kPrograms) {
    const ChildResult result = RunScenario(program, {"protected", "add-overflow"});
    const MaskedOutput masked = MaskAddresses(result.output);
    EXPECT_EQ(masked.text, Report(215) + "result: code 215, address SSSS:OOOO\n")
        << program.name << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, 5) << program.name << ": " << Describe(result);
    ASSERT_EQ(masked.addresses.size(), 2u) << program.name;
    EXPECT_NE(masked.addresses[0], 0u) << program.name;
    EXPECT_EQ(masked.addresses[1], masked.addresses[0]) << program.name << ": " << Describe(result);
  }
}

} // namespace
