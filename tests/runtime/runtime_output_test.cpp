// SPDX-License-Identifier: MIT
// Text output through a terminal, a pipe and a file, and what becomes of it when standard
// output fails.
#include "case_names.h"
#include "runtime_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <tuple>

namespace {

using namespace kestrune_test;
using namespace runtime_test;
using testing::Contains;

const auto kAllOutputs = testing::Values(Output::Pipe, Output::File, Output::Terminal);

std::string OutputParamName(const testing::TestParamInfo<Output> &test) {
  return OutputName(test.param);
}

class TextOutput : public testing::TestWithParam<Output> {};

// Every kind of write statement, more than one buffer in all, arrives byte for byte.
TEST_P(TextOutput, ReachesEveryKindOfOutput) {
  std::string expected = "Kestrune text output\r\n0 " + std::to_string(INT_MIN) + " " +
                         std::to_string(INT_MAX) + "\r\n";
  for (int i = 1; i <= 40; ++i) {
    expected += std::to_string(i * -4321);
    expected += i % 10 == 0 ? "\r\n" : ",";
  }
  expected += "\r\nend\r\n";
  ChildOptions options;
  options.args = {"text"};
  options.output = GetParam();
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, expected) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

// On a terminal the prompt is out before the program waits: the script types the answer
// only once it has seen the prompt.
TEST(TerminalOutput, PromptIsVisibleBeforeInput) {
  const ChildResult result =
      RunChild(RUNTIME_SCENARIOS_PATH, OnTerminal({"prompt"}, {{"number? ", "5\r"}}));
  EXPECT_EQ(result.output, "number? 5\nread 5\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  EXPECT_FALSE(result.timed_out) << Describe(result);
}

// One write statement of `count` bytes, then a write(2) of "|" past the runtime's buffer.
// Through a pipe or a file the buffer goes out only when a further byte finds it full, so
// the direct write lands after the first `flushed` bytes; on a terminal it comes last.
struct BufferCase {
  int count;
  int flushed;
};

const BufferCase kBufferCases[] = {
    {1, 0}, {127, 0}, {128, 0}, {129, 128}, {256, 128}, {300, 256},
};

class OutputBuffer : public testing::TestWithParam<std::tuple<BufferCase, Output>> {};

void PrintTo(const BufferCase &c, std::ostream *os) {
  *os << c.count << " bytes";
}

TEST_P(OutputBuffer, HoldsTextUntilFullExceptOnATerminal) {
  const auto &[c, output] = GetParam();
  ChildOptions options;
  options.args = {"direct-after", std::to_string(c.count)};
  options.output = output;
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  const int direct_at = output == Output::Terminal ? c.count : c.flushed;
  const std::string expected = std::string(static_cast<size_t>(direct_at), 'a') + "|" +
                               std::string(static_cast<size_t>(c.count - direct_at), 'a');
  EXPECT_EQ(result.output, expected) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OutputBuffer,
                         testing::Combine(testing::ValuesIn(kBufferCases), kAllOutputs),
                         [](const testing::TestParamInfo<std::tuple<BufferCase, Output>> &test) {
                           return std::to_string(std::get<0>(test.param).count) + "Bytes" +
                                  OutputName(std::get<1>(test.param));
                         });

INSTANTIATE_TEST_SUITE_P(Outputs, TextOutput, kAllOutputs, OutputParamName);

// --- Failing standard output ---------------------------------------------------------------

enum class Failure { DevFull, Closed, ReaderGone };

struct FailureCase {
  const char *name;
  Failure failure;
  const char *scenario;
  const char *argument;
  int return_code;
  // What the exit procedure saw: ExitCode, and the marker the error address names (none when
  // the failure came only with the final flush, after the exit chain).
  int exit_code_seen;
  const char *marker;
};

const FailureCase kFailureCases[] = {
    // Less than a buffer: the failing write is the final flush, which turns a halt with 0
    // into the write error and leaves any other code alone.
    {"DevFullAtTheEnd", Failure::DevFull, "short-output", "0", 101, 0, nullptr},
    {"DevFullAtTheEndKeepsHaltCode", Failure::DevFull, "short-output", "3", 3, 3, nullptr},
    {"ClosedAtTheEnd", Failure::Closed, "short-output", "0", 105, 0, nullptr},
    {"ReaderGoneAtTheEnd", Failure::ReaderGone, "short-output", "0", 101, 0, nullptr},
    // More than a buffer: the statement that fills it fails, and its check raises the error.
    {"DevFullWhenTheBufferFills", Failure::DevFull, "fill-buffer", "", 101, 101,
     "fill-second-check"},
    {"ClosedWhenTheBufferFills", Failure::Closed, "fill-buffer", "", 105, 105, "fill-second-check"},
    {"ReaderGoneWhenTheBufferFills", Failure::ReaderGone, "fill-buffer", "", 101, 101,
     "fill-second-check"},
};

void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.name;
}

class FailingOutput : public testing::TestWithParam<FailureCase> {
protected:
  void TearDown() override { std::remove(report_.c_str()); }
  const std::string report_ = TemporaryPath("report");
};

TEST_P(FailingOutput, EndsWithTheWriteError) {
  const FailureCase &c = GetParam();
  ChildOptions options;
  options.args = {c.scenario, c.argument};
  options.stdout_dev_full = c.failure == Failure::DevFull;
  options.stdout_closed = c.failure == Failure::Closed;
  options.close_pipe_reader_early = c.failure == Failure::ReaderGone;
  options.env = {"RUNTIME_SCENARIO_REPORT=" + report_};
  // The harness closes the reader only once the program runs; the program waits for that.
  if (c.failure == Failure::ReaderGone) options.env.push_back("RUNTIME_SCENARIO_AWAIT_NO_READER=1");
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.signal, 0) << Describe(result); // no death by SIGPIPE
  EXPECT_EQ(result.exit_code, c.return_code) << Describe(result);
  EXPECT_EQ(result.output, "") << Describe(result);

  const std::string seen = ReadFile(report_);
  unsigned address = 0;
  int exit_code = -1;
  ASSERT_EQ(std::sscanf(seen.c_str(), "ExitCode=%d ErrorAddress=%X", &exit_code, &address), 2)
      << "exit procedure wrote: " << seen;
  EXPECT_EQ(exit_code, c.exit_code_seen) << seen;
  if (c.marker == nullptr) {
    EXPECT_EQ(address, 0u) << seen;
  } else {
    EXPECT_THAT(ScenarioLinesBeforeCallReturn(RUNTIME_SCENARIOS_PATH, address),
                Contains(MarkerLine(c.marker)))
        << seen;
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, FailingOutput, testing::ValuesIn(kFailureCases),
                         kestrune_test::NameOfCase());

// A non-blocking standard output that is full: the runtime's flush and its own line wait
// for room and then write every byte, in order, once the reader drains the pipe.
TEST(NonBlockingOutput, WaitsForRoomAndWritesEveryByte) {
  ChildOptions options;
  options.args = {"draining-pipe"};
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  const runtime_test::RuntimeLine line = runtime_test::SplitRuntimeLine(result.output);
  ASSERT_TRUE(line.found) << Describe(result);
  EXPECT_EQ(line.before, "buffered text ") << Describe(result);
  EXPECT_EQ(line.code, 7) << Describe(result);
  EXPECT_EQ(result.exit_code, 7) << Describe(result);
}

// What a failed write statement could not write is dropped, its line end too: after the
// program has cleared IoResult and put standard output back, the next line comes out alone.
TEST(FailingOutput, DropsTheRestOfTheFailedStatement) {
  ChildOptions options;
  options.args = {"fail-mid-line"};
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, "failure 101\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

// Flush writes the buffered text out, so that a write past the buffer comes after it.
TEST(Flush, PutsBufferedTextAheadOfADirectWrite) {
  for (Output output : {Output::Pipe, Output::File, Output::Terminal}) {
    for (const char *how : {"flush", "none"}) {
      ChildOptions options;
      options.args = {"flush-then-direct", how};
      options.output = output;
      const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
      const bool in_order = std::string(how) == "flush" || output == Output::Terminal;
      EXPECT_EQ(result.output, in_order ? "buffered|" : "|buffered")
          << how << " " << OutputName(output) << ": " << Describe(result);
      EXPECT_EQ(result.exit_code, 0) << Describe(result);
    }
  }
}

// Flush on a descriptor that fails is a failed write statement, which IoCheck raises.
TEST(Flush, FailureIsAWriteError) {
  ChildOptions options;
  options.args = {"flush-then-direct", "flush"};
  options.stdout_dev_full = true;
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.exit_code, 101) << Describe(result);
}

} // namespace
