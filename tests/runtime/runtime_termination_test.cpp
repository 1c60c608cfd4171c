// SPDX-License-Identifier: MIT
// The runtime's termination seen from outside: the exit chain, the flush of the program's
// text, the runtime's own line and the return code; and the start-up order a program's own
// initialisation sees.
#include "runtime_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace kestrune_test;
using namespace runtime_test;
using testing::Contains;

const auto kAllOutputs = testing::Values(Output::Pipe, Output::File, Output::Terminal);

ChildResult RunScenario(Output output, std::vector<std::string> args,
                        std::vector<std::string> env = {}) {
  ChildOptions options;
  options.args = std::move(args);
  options.output = output;
  options.env = std::move(env);
  return RunChild(RUNTIME_SCENARIOS_PATH, options);
}

// --- The exit chain ------------------------------------------------------------------------

struct ChainCase {
  const char *name;
  const char *how; // how the program ends, as the "chain" scenario takes it
  int exit_code_seen;
  int terminated_by_exit;
  int return_code;
  int runtime_line_code; // -1: no runtime line
};

const ChainCase kChainCases[] = {
    {"Halt", "halt:3", 3, 0, 3, -1},
    {"HaltMinusOne", "halt:-1", -1, 0, 255, -1},
    {"RunError", "error:7", 7, 0, 7, 7},
    {"RunErrorAboveByte", "error:300", 300, 0, 44, 44},
    {"Exit", "exit:4", 4, 1, 4, -1},
    {"ExitAboveByte", "exit:300", 300, 1, 44, -1},
    {"ReturnFromMain", "return:5", 5, 1, 5, -1},
    {"ReturnAboveByte", "return:300", 300, 1, 44, -1},
};

class ExitChain : public testing::TestWithParam<std::tuple<ChainCase, Output>> {};

void PrintTo(const ChainCase &c, std::ostream *os) {
  *os << c.how;
}

// The first procedure puts its predecessor back and leaves IoResult dirty: both run, in
// that order, each with IoResult 0 (the program ended with a failure unchecked), and then
// the runtime writes its line after all the program's text.
TEST_P(ExitChain, RunsEveryProcedureInOrderThenEnds) {
  const auto &[c, output] = GetParam();
  const ChildResult result = RunScenario(output, {"chain", c.how});
  std::string state = ": IoResult 0, ExitCode " + std::to_string(c.exit_code_seen) +
                      ", TerminatedByExit " + std::to_string(c.terminated_by_exit) + "\r\n";
  const std::string text = "first" + state + "second" + state;
  if (c.runtime_line_code < 0) {
    EXPECT_EQ(result.output, text) << Describe(result);
  } else {
    const RuntimeLine line = SplitRuntimeLine(result.output);
    ASSERT_TRUE(line.found) << Describe(result);
    EXPECT_EQ(line.before, text) << Describe(result);
    EXPECT_EQ(line.code, c.runtime_line_code) << Describe(result);
    EXPECT_NE(line.address, 0u);
  }
  EXPECT_EQ(result.exit_code, c.return_code) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Endings, ExitChain,
                         testing::Combine(testing::ValuesIn(kChainCases), kAllOutputs),
                         [](const testing::TestParamInfo<std::tuple<ChainCase, Output>> &test) {
                           return std::string(std::get<0>(test.param).name) +
                                  OutputName(std::get<1>(test.param));
                         });

// The handlers and destructors of the C library run first, the exit chain after them.
TEST(ExitHandlers, RunBeforeTheExitChain) {
  for (const char *how : {"exit", "return"}) {
    const ChildResult result = RunScenario(Output::Pipe, {"exit-handlers", how});
    EXPECT_EQ(result.output, "static destructor\r\natexit handler\r\nexit procedure\r\n")
        << how << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, 6) << how << ": " << Describe(result);
  }
}

// exit() ends in the runtime's termination, which must still flush C stdio.
TEST(ExitHandlers, KeepCStdioOutput) {
  for (Output output : {Output::Pipe, Output::File, Output::Terminal}) {
    for (const char *how : {"exit", "return"}) {
      const ChildResult result = RunScenario(output, {"stdio", how});
      EXPECT_EQ(result.output, "written with printf\nand with fputs\n")
          << how << " " << OutputName(output) << ": " << Describe(result);
      EXPECT_EQ(result.exit_code, 0)
          << how << " " << OutputName(output) << ": " << Describe(result);
    }
  }
}

// exit() and a return from main let the C library finish its exit after the termination:
// the executable's destructors run, after the exit chain, and the process ends with the
// code the termination decided, also when an exit procedure changed it.
TEST(ExitHandlers, DestructorsRunAfterTheTermination) {
  struct Case {
    const char *how;
    const char *procedure_line;
    int code;
  };
  for (const Case &c :
       {Case{"exit", "exit procedure\r\n", 4}, Case{"return", "exit procedure\r\n", 4},
        Case{"exit-code", "exit procedure\r\n", 9}, Case{"return-code", "exit procedure\r\n", 9}}) {
    const ChildResult result = RunScenario(Output::Pipe, {"destructor-after-exit", c.how});
    EXPECT_EQ(result.output, std::string(c.procedure_line) + "destructor\n")
        << c.how << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, c.code) << c.how << ": " << Describe(result);
  }
}

// A halt still ends the process itself: no destructor runs after it.
TEST(ExitHandlers, HaltSkipsTheDestructors) {
  const ChildResult result = RunScenario(Output::Pipe, {"halt", "3"});
  EXPECT_EQ(result.output, "before the halt\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 3) << Describe(result);
}

// The termination flushes C stdio after the runtime's own text (not after a fault inside the
// C library, which may have stopped stdio in the middle of its work); text that a destructor
// writes after the termination, and the text of an exit() called from an exit procedure,
// reach standard output.
TEST(CStdio, IsFlushedByTheTermination) {
  struct Case {
    const char *how;
    std::string before_line; // what comes before the runtime's line, or all of it
    int code;                // the runtime's line's code, or -1 for none
    int exit_code;
  };
  const std::string printed = "printf before the end\n";
  const Case cases[] = {
      {"halt", printed, -1, 3},
      {"error", printed, 7, 7},
      {"fault", printed, 200, 200},
      {"nested-exit", "exit procedure\r\n" + printed + "printf in the exit procedure\n", -1, 5},
      {"destructor", printed + "written by a destructor\r\nprintf in a destructor\n", -1, 4},
  };
  for (Output output : {Output::Pipe, Output::File}) {
    for (const Case &c : cases) {
      const ChildResult result = RunScenario(output, {"stdio-at-the-end", c.how});
      const std::string where = std::string(c.how) + " " + OutputName(output) + ": ";
      if (c.code < 0) {
        EXPECT_EQ(result.output, c.before_line) << where << Describe(result);
      } else {
        const RuntimeLine line = SplitRuntimeLine(result.output);
        EXPECT_TRUE(line.found) << where << Describe(result);
        EXPECT_EQ(line.before, c.before_line) << where << Describe(result);
        EXPECT_EQ(line.code, c.code) << where << Describe(result);
      }
      EXPECT_EQ(result.exit_code, c.exit_code) << where << Describe(result);
    }
  }
}

// AddressSanitizer's own printf stops at the bad pointer before the C library's does, so the
// fault is not in the C library there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_TEST_ASAN 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(KESTRUNE_TEST_ASAN)
TEST(CStdio, IsLeftAloneAfterAFaultInsideTheCLibrary) {
  for (Output output : {Output::Pipe, Output::File}) {
    const ChildResult result = RunScenario(output, {"stdio-at-the-end", "libc-fault"});
    const RuntimeLine line = SplitRuntimeLine(result.output);
    EXPECT_TRUE(line.found) << OutputName(output) << ": " << Describe(result);
    EXPECT_EQ(line.before, "") << OutputName(output) << ": " << Describe(result);
    EXPECT_EQ(line.code, 216) << Describe(result);
    EXPECT_EQ(result.exit_code, 216) << Describe(result);
  }
}
#endif

#ifdef COVERAGE_PROBE_PATH
// A program built with --coverage writes its counters when it returns from main.
TEST(ExitHandlers, CoverageDataIsWrittenAfterReturnFromMain) {
  const std::string prefix = runtime_test::TemporaryPath("coverage");
  ChildOptions options;
  options.env = {"GCOV_PREFIX=" + prefix};
  const ChildResult result = RunChild(COVERAGE_PROBE_PATH, options);
  EXPECT_EQ(result.output, "probe\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  ChildOptions find;
  find.args = {"-c", "find '" + prefix + "' -name '*.gcda' | wc -l"};
  const ChildResult found = RunChild("sh", find);
  EXPECT_NE(found.output, "0\n") << "no .gcda under " << prefix;
}
#endif

// A Ctrl-C that no text I/O operation acted on is not lost: the end turns into a halt with
// 255, which the exit procedure sees too.
TEST(Break, PendingAtTheEndHaltsWith255) {
  for (const char *how : {"halt", "exit", "return"}) {
    const ChildResult result = RunScenario(Output::Pipe, {"break-then-end", how});
    EXPECT_EQ(result.output, "exit procedure sees 255\r\n") << how << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, 255) << how << ": " << Describe(result);
  }
}

// A child process started by the program gets the default SIGPIPE action: the first
// command of a pipeline ends quietly when the second has gone.
TEST(ChildProcesses, PipelineEndsQuietly) {
  const std::string errors = runtime_test::TemporaryPath("pipeline-errors");
  const ChildResult result = RunScenario(Output::Pipe, {"pipeline", errors});
  EXPECT_EQ(result.output, "1\nstatus 0\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  EXPECT_EQ(runtime_test::ReadFile(errors), "");
}

// A fault inside an exit procedure starts the termination afresh; the faulting procedure
// was taken out of the slot, so the program ends with the fault's line.
TEST(ExitChainFault, EndsWithTheFaultInTheProcedure) {
  const ChildResult result = RunScenario(Output::Pipe, {"fault-in-exit-procedure"});
  const RuntimeLine line = SplitRuntimeLine(result.output);
  ASSERT_TRUE(line.found) << Describe(result);
  EXPECT_EQ(line.before, "exit procedure dividing\r\n") << Describe(result);
  EXPECT_EQ(line.code, 200) << Describe(result);
  EXPECT_THAT(ScenarioLinesAt(RUNTIME_SCENARIOS_PATH, line.address),
              Contains(MarkerLine("exit-procedure-divide")));
  EXPECT_EQ(result.exit_code, 200) << Describe(result);
}

// --- RunError and Halt ---------------------------------------------------------------------

struct EndCase {
  const char *code; // the argument of RunError or Halt
  const char *digits;
  int return_code;
};

const EndCase kErrorCases[] = {
    {"7", "007", 7},   {"0", "000", 0},    {"200", "200", 200}, {"255", "255", 255},
    {"256", "000", 0}, {"300", "044", 44}, {"-1", "255", 255},
};

class RunErrorLine : public testing::TestWithParam<std::tuple<EndCase, Output>> {};

void PrintTo(const EndCase &c, std::ostream *os) {
  *os << c.code;
}

// The program's buffered text comes first, then exactly one line of the runtime's own, with
// three digits, whose address names the line of the RunError call.
TEST_P(RunErrorLine, FollowsTheProgramText) {
  const auto &[c, output] = GetParam();
  const ChildResult result = RunScenario(output, {"error", c.code});
  const RuntimeLine line = SplitRuntimeLine(result.output);
  ASSERT_TRUE(line.found) << Describe(result);
  EXPECT_EQ(line.before, "before the error\r\n") << Describe(result);
  char segment_offset[16];
  std::snprintf(segment_offset, sizeof segment_offset, "%04X:%04X", line.address >> 16,
                line.address & 0xFFFF);
  EXPECT_EQ(result.output.substr(line.before.size()),
            std::string("Runtime error ") + c.digits + " at " + segment_offset + ".\r\n");
  EXPECT_THAT(ScenarioLinesBeforeCallReturn(RUNTIME_SCENARIOS_PATH, line.address),
              Contains(MarkerLine("run-error")));
  EXPECT_EQ(result.exit_code, c.return_code) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Codes, RunErrorLine,
                         testing::Combine(testing::ValuesIn(kErrorCases), kAllOutputs),
                         [](const testing::TestParamInfo<std::tuple<EndCase, Output>> &test) {
                           std::string code = std::get<0>(test.param).code;
                           if (code[0] == '-') code = "Minus" + code.substr(1);
                           return "Code" + code + OutputName(std::get<1>(test.param));
                         });

const EndCase kHaltCases[] = {
    {"0", "", 0}, {"3", "", 3}, {"255", "", 255}, {"300", "", 44}, {"-1", "", 255},
};

class HaltEnd : public testing::TestWithParam<std::tuple<EndCase, Output>> {};

TEST_P(HaltEnd, WritesNoLineOfItsOwn) {
  const auto &[c, output] = GetParam();
  const ChildResult result = RunScenario(output, {"halt", c.code});
  EXPECT_EQ(result.output, "before the halt\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, c.return_code) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Codes, HaltEnd,
                         testing::Combine(testing::ValuesIn(kHaltCases), kAllOutputs),
                         [](const testing::TestParamInfo<std::tuple<EndCase, Output>> &test) {
                           std::string code = std::get<0>(test.param).code;
                           if (code[0] == '-') code = "Minus" + code.substr(1);
                           return "Code" + code + OutputName(std::get<1>(test.param));
                         });

// --- Start-up ------------------------------------------------------------------------------

class StartUp : public testing::TestWithParam<Output> {};

// Had the runtime not started yet, a static initializer's text would be lost when the text
// files were opened (or left unflushed on a terminal).
TEST_P(StartUp, StaticInitializerWritesThroughTheRuntime) {
  const ChildResult result = RunScenario(GetParam(), {"hello"}, {"RUNTIME_STARTUP_PROBE=write"});
  EXPECT_EQ(result.output, "written by a static initializer\r\nmain\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

// The fault handlers are in place before the program's own initialisation runs.
TEST_P(StartUp, FaultInStaticInitializerIsARuntimeError) {
  const ChildResult result = RunScenario(GetParam(), {"hello"}, {"RUNTIME_STARTUP_PROBE=divide"});
  const RuntimeLine line = SplitRuntimeLine(result.output);
  ASSERT_TRUE(line.found) << Describe(result);
  EXPECT_EQ(line.before, "dividing in a static initializer\r\n") << Describe(result);
  EXPECT_EQ(line.code, 200) << Describe(result);
  EXPECT_THAT(ScenarioLinesAt(RUNTIME_SCENARIOS_PATH, line.address),
              Contains(MarkerLine("startup-divide")));
  EXPECT_EQ(result.exit_code, 200) << Describe(result);
}

TEST_P(StartUp, HaltZeroAtTheEndOfMain) {
  const ChildResult result = RunScenario(GetParam(), {"hello"});
  EXPECT_EQ(result.output, "main\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

// Linked with the library, a program's initializer finds the library's handler in the slot.
TEST_P(StartUp, LibraryHasInstalledItsHandler) {
  ChildOptions options;
  options.output = GetParam();
  const ChildResult result = RunChild(RUNTIME_STARTUP_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, "static initializer: ExitProcedure is TerminationHandler\r\nmain\r\n")
      << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Outputs, StartUp, kAllOutputs,
                         [](const testing::TestParamInfo<Output> &test) {
                           return OutputName(test.param);
                         });

} // namespace
