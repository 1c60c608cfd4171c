// SPDX-License-Identifier: MIT
// Faults in awkward places: inside a trap procedure, inside an exit procedure, inside a trap
// whose handler is out of the exit chain, Ctrl-C while a trap procedure is busy, and
// procedures that put themselves back and fault again, one termination inside the other. Each
// ends in a defined way: a runtime error and its return code, or the default end of Ctrl-C.
#include "case_names.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace kestrune_test;
using reliability::AddressIsAtMarker;
using reliability::ExpectExitedWith;
using reliability::IsReport;
using reliability::IsRuntimeLine;
using reliability::Lines;

// An expected line: text as it is, or a report of `code` whose address is on the line with
// `marker` (nullptr: anywhere).
struct Expected {
  enum Kind { Text, Report, RuntimeLine } kind;
  std::string text;
  int code = 0;
  const char *marker = nullptr;
};

Expected Text(std::string text) {
  return {Expected::Text, std::move(text)};
}
Expected DivisionReport(const char *marker) {
  return {Expected::Report, "Division by zero", 200, marker};
}
Expected RuntimeLine(int code, const char *marker) {
  return {Expected::RuntimeLine, "", code, marker};
}

struct NestingCase {
  const char *name;
  const char *scenario;
  const char *argument;
  Output output;
  std::vector<Expected> lines;
  int return_code;
};

const NestingCase kNestingCases[] = {
    // The report takes the handler out of the exit chain before it dispatches, so a fault in
    // the trap procedure ends in the runtime's own line.
    {"FaultInTrapProcedure",
     "fault-in-trap-procedure",
     "",
     Output::Pipe,
     {DivisionReport("first-fault"), Text("before the fault"), Text("in the trap procedure"),
      RuntimeLine(200, "trap-procedure-fault")},
     200},
    {"FaultInTrapProcedureOnATerminal",
     "fault-in-trap-procedure",
     "",
     Output::Terminal,
     {Text("before the fault"), DivisionReport("first-fault"), Text("in the trap procedure"),
      RuntimeLine(200, "trap-procedure-fault")},
     200},
    // The termination takes an exit procedure out of the slot before it calls it: a fault in
    // it starts a termination that goes on with whatever the procedure left in the slot.
    {"FaultInExitProcedure",
     "fault-in-exit-procedure",
     "alone",
     Output::Pipe,
     {Text("before the halt"), Text("in the exit procedure"),
      RuntimeLine(200, "exit-procedure-fault")},
     200},
    {"FaultInExitProcedureThatChainsOn",
     "fault-in-exit-procedure",
     "chained",
     Output::Pipe,
     {DivisionReport("exit-procedure-fault"), Text("before the halt"),
      Text("in the exit procedure")},
     200},
    // Armed, but with the handler out of the exit chain nothing dispatches to the trap.
    {"FaultWithHandlerRemoved",
     "fault-with-handler-removed",
     "",
     Output::Pipe,
     {Text("handler removed"), RuntimeLine(200, "removed-handler-fault")},
     200},
};

void PrintTo(const NestingCase &c, std::ostream *os) {
  *os << c.name;
}

void ExpectLines(const std::string &program, const ChildResult &result,
                 const std::vector<Expected> &expected) {
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), expected.size()) << Describe(result);
  for (size_t i = 0; i < lines.size(); ++i) {
    const Expected &e = expected[i];
    uint32_t address = 0;
    switch (e.kind) {
    case Expected::Text:
      EXPECT_EQ(lines[i], e.text) << Describe(result);
      continue;
    case Expected::Report:
      ASSERT_TRUE(IsReport(lines[i], e.code, e.text, &address))
          << "line " << i << ": " << Describe(result);
      break;
    case Expected::RuntimeLine:
      ASSERT_TRUE(IsRuntimeLine(lines[i], e.code, &address))
          << "line " << i << ": " << Describe(result);
      break;
    }
    if (e.marker != nullptr) {
      EXPECT_TRUE(AddressIsAtMarker(program, address, e.marker))
          << "line " << i << " should name the line marked " << e.marker << ": "
          << Describe(result);
    }
  }
}

class Nesting : public testing::TestWithParam<NestingCase> {};

TEST_P(Nesting, EndsWithTheInnerFault) {
  const NestingCase &c = GetParam();
  ChildOptions options;
  options.args = {c.scenario, c.argument};
  options.output = c.output;
  options.input = Input::DevNull;
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  ExpectExitedWith(result, c.return_code);
  EXPECT_EQ(result.output.substr(result.output.size() < 2 ? 0 : result.output.size() - 2), "\r\n")
      << Describe(result);
  ExpectLines(RELIABILITY_SCENARIOS_PATH, result, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Places, Nesting, testing::ValuesIn(kNestingCases),
                         kestrune_test::NameOfCase());

// Ctrl-C while a trap procedure runs at the end of a halt: the first is taken and acted on by
// the next text I/O statement, a second before that ends the process as Ctrl-C does.
ChildOptions BusyOnATerminal(const char *argument) {
  return OnTerminal({"busy-trap-procedure", argument});
}

TEST(BreakInTrapProcedure, FirstHaltsWith255AtTheNextStatement) {
  ChildOptions options = BusyOnATerminal("once");
  options.script = {{"busy in the trap procedure\r\n", "\x03"}};
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_EQ(result.exit_code, 255) << Describe(result);
  EXPECT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.output, "halting\r\nbusy in the trap procedure\r\n^C[interrupted]")
      << Describe(result);
}

TEST(BreakInTrapProcedure, SecondEndsTheProcessByTheSignal) {
  ChildOptions options = BusyOnATerminal("stay-busy");
  options.script = {{"busy in the trap procedure\r\n", "\x03"}, {"[interrupted]", "\x03"}};
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  EXPECT_EQ(result.signal, SIGINT) << Describe(result);
  EXPECT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.output.find("after the sleep"), std::string::npos) << Describe(result);
  EXPECT_EQ(result.output.find("error"), std::string::npos) << Describe(result);
}

// A procedure that puts itself back into the chain and faults again nests one termination in
// the other. A termination that starts while 32 earlier ones are still running skips the exit
// chain and ends the program with the runtime's own line for its error. On the emergency
// stack, frames too large for that limit to come first use the stack up; that fault, too,
// ends the program without the exit chain, with the line for the stack overflow.
constexpr size_t kNestingLimit = 32;

struct EndlessCase {
  const char *name;
  const char *scenario;
  // The reports before the end: the first one's code, and how many (0: as many as the
  // emergency stack holds).
  int first_report;
  size_t reports;
  int final_code;
  const char *final_marker; // the line the runtime's own line names; nullptr: not checked
};

void PrintTo(const EndlessCase &c, std::ostream *os) {
  *os << c.name;
}

const EndlessCase kEndlessCases[] = {
    {"TrapProcedure", "reinstalling-trap-procedure", 200, kNestingLimit, 200,
     "reinstalling-trap-fault"},
    {"TrapProcedureOnTheEmergencyStack", "reinstalling-after-overflow", 202, kNestingLimit, 200,
     "reinstalling-trap-fault"},
    {"ExitProcedure", "reinstalling-exit-procedure", 0, 0, 200, "reinstalling-exit-fault"},
    {"BigFramesOnTheEmergencyStack", "big-frames-after-overflow", 202, 0, 202, nullptr},
};

class EndlessNesting : public testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessNesting, EndsWithTheRuntimesOwnLine) {
  const EndlessCase &c = GetParam();
  ChildOptions options;
  options.args = {c.scenario};
  options.input = Input::DevNull;
  options.stack_limit_bytes = 1L << 20;
  options.timeout_ms = 60000;
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  ASSERT_FALSE(result.timed_out) << Describe(result).substr(0, 2000);
  EXPECT_EQ(result.signal, 0) << Describe(result).substr(0, 2000);
  EXPECT_EQ(result.exit_code, c.final_code) << Describe(result).substr(0, 2000);

  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_FALSE(lines.empty()) << Describe(result);
  uint32_t address = 0;
  ASSERT_TRUE(IsRuntimeLine(lines.back(), c.final_code, &address)) << lines.back();
  if (c.final_marker != nullptr) {
    EXPECT_TRUE(AddressIsAtMarker(RELIABILITY_SCENARIOS_PATH, address, c.final_marker))
        << lines.back();
  }
  if (c.first_report == 0) {
    EXPECT_EQ(lines.size(), 1u) << Describe(result).substr(0, 2000);
    return;
  }
  const std::vector<std::string> reports(lines.begin(), lines.end() - 1);
  if (c.reports != 0) {
    EXPECT_EQ(reports.size(), c.reports) << Describe(result).substr(0, 2000);
  } else {
    EXPECT_GT(reports.size(), 2u) << Describe(result).substr(0, 2000);
    EXPECT_LT(reports.size(), kNestingLimit) << Describe(result).substr(0, 2000);
  }
  ASSERT_FALSE(reports.empty());
  const char *first_text = c.first_report == 200 ? "Division by zero" : "Stack overflow error";
  EXPECT_TRUE(IsReport(reports[0], c.first_report, first_text, &address)) << reports[0];
  for (size_t i = 1; i < reports.size(); ++i) {
    ASSERT_TRUE(IsReport(reports[i], 200, "Division by zero", &address))
        << "line " << i << ": " << kestrune_test::Printable(reports[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Procedures, EndlessNesting, testing::ValuesIn(kEndlessCases),
                         kestrune_test::NameOfCase());

// A stack of the program's own, which the runtime does not know as one, runs out: the fault's
// error entry finds no room on it either, which makes the fault a stack overflow whose
// termination runs on the emergency stack, instead of a fault that repeats without end.
TEST(OverflowOfAStackOfItsOwn, IsAStackOverflow) {
  ChildOptions options;
  options.args = {"overflow-own-stack"};
  options.input = Input::DevNull;
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  ASSERT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_EQ(result.exit_code, 202) << Describe(result);
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 2u) << Describe(result);
  uint32_t address = 0;
  ASSERT_TRUE(IsReport(lines[0], 202, "Stack overflow error", &address)) << Describe(result);
  bool in_the_recursion = false; // the prologue, the frame or the call, as compiled
  for (const char *marker : {"recurse-entry", "recurse-frame", "recurse-call"})
    in_the_recursion =
        in_the_recursion || AddressIsAtMarker(RELIABILITY_SCENARIOS_PATH, address, marker);
  EXPECT_TRUE(in_the_recursion) << Describe(result);
  EXPECT_EQ(lines[1], "recursing on a stack of its own");
}

// A stack overflow inside a trap is resumed from the emergency stack, twice, and the stack it
// ran over serves the program again, for a division trap too. Under AddressSanitizer the
// scenario also finds no poison left by the frames the resumes left, and no warning from the
// sanitizer (its messages go to the output).
TEST(OverflowInATrap, ResumesAndTheStackServesAgain) {
  ChildOptions options;
  options.args = {"overflow-trapped"};
  options.input = Input::DevNull;
  options.stack_limit_bytes = 1L << 20;
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 9u) << Describe(result);
  uint32_t address = 0;
  EXPECT_TRUE(IsReport(lines[0], 202, "Stack overflow error", &address)) << Describe(result);
  EXPECT_TRUE(IsReport(lines[1], 202, "Stack overflow error", &address)) << Describe(result);
  EXPECT_TRUE(IsReport(lines[2], 200, "Division by zero", &address)) << Describe(result);
  const std::vector<std::string> text(lines.begin() + 3, lines.end());
  EXPECT_EQ(text, (std::vector<std::string>{"recursing", "stack clean", "carried on", "stack clean",
                                            "stack clean", "carried on again"}))
      << Describe(result);
}

} // namespace
