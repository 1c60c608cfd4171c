// SPDX-License-Identifier: MIT
// Ctrl-C: a halt with 255 at the next text I/O operation, or at once when the program is
// waiting for input; a second one while the first is still pending ends the process the
// default way.
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using namespace kestrune_test;

// A Ctrl-C typed while the program waits for a number ends the wait and the program.
TEST(Break, DuringABlockingReadHaltsWith255) {
  ChildOptions options = OnTerminal({"prompt"});
  options.script = {{"number? ", "\x03"}};
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, "number? ^C") << Describe(result); // "^C" is the terminal's echo
  EXPECT_EQ(result.exit_code, 255) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_FALSE(result.timed_out) << Describe(result);
}

class PendingBreak : public testing::TestWithParam<const char *> {};

// The Ctrl-C comes while the program does no I/O; the next text I/O operation, of whatever
// kind, halts: buffered text is flushed, and there is no line of the runtime's own.
TEST_P(PendingBreak, IsActedOnByTheNextTextOperation) {
  ChildOptions options;
  options.args = {"pending-break", GetParam()};
  options.input_data = "4 5\n6\n";
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, "before\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 255) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Operations, PendingBreak,
                         testing::Values("WriteString", "WriteInteger", "WriteLine", "WriteLineEnd",
                                         "ReadInteger", "SkipLine"));

TEST(Break, SecondWhileFirstIsPendingKillsTheProgram) {
  ChildOptions options;
  options.args = {"break-twice"};
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.signal, SIGINT) << Describe(result);
  EXPECT_EQ(result.output.find("still running"), std::string::npos) << Describe(result);
}

// The same from the keyboard, while the program is busy without I/O. The scenario reports
// (outside its text file) that it has taken the first Ctrl-C before the second is typed.
TEST(Break, SecondCtrlCTypedWhileBusyKillsTheProgram) {
  ChildOptions options = OnTerminal({"busy"});
  options.script = {{"busy\r\n", "\x03"}, {"[interrupted]", "\x03"}};
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.signal, SIGINT) << Describe(result);
  EXPECT_EQ(result.output.find("Runtime error"), std::string::npos) << Describe(result);
  EXPECT_EQ(result.output.find("not interrupted"), std::string::npos) << Describe(result);
  EXPECT_FALSE(result.timed_out) << Describe(result);
}

// A Ctrl-C while an exit procedure waits, without text I/O, sets the return code to 255,
// after a halt and after exit() alike; the procedure itself runs on to its end.
class BreakInExitChain : public testing::TestWithParam<const char *> {};

TEST_P(BreakInExitChain, EndsWith255) {
  ChildOptions options;
  options.args = {"break-in-exit-chain", GetParam()};
  Step interrupt;
  interrupt.wait_for = "[exit chain]\n";
  interrupt.on_reached = [](int pid) { kill(pid, SIGINT); };
  options.script = {interrupt};
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, "[exit chain]\n[interrupted]\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 255) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_EQ(result.stalled_step, -1) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Ends, BreakInExitChain, testing::Values("halt", "exit"),
                         [](const auto &p) { return std::string(p.param); });

// Standard output is a full pipe that nobody reads. A Ctrl-C while the termination's flush
// waits ends the process with 255; one while a write statement waits halts with 255, and
// the second, while that halt's flush waits, ends it. The scenario tells ("[stuck]") each
// time it has been waiting for a while.
struct StuckCase {
  const char *how;
  int breaks;
};

class StuckOutput : public testing::TestWithParam<StuckCase> {};

TEST_P(StuckOutput, CtrlCEndsTheProgram) {
  ChildOptions options = OnTerminal({"stuck-output", GetParam().how});
  for (int i = 0; i < GetParam().breaks; ++i)
    options.script.push_back({"[stuck]", "\x03"});
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.exit_code, 255) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.stalled_step, -1) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Outputs, StuckOutput,
                         testing::Values(StuckCase{"blocking-halt", 1},
                                         StuckCase{"blocking-statement", 2},
                                         StuckCase{"nonblocking-halt", 1},
                                         StuckCase{"nonblocking-statement", 2}),
                         [](const testing::TestParamInfo<StuckCase> &test) {
                           std::string name;
                           for (const char *c = test.param.how; *c != '\0'; ++c)
                             if (*c != '-') name += *c;
                           return name;
                         });

} // namespace
