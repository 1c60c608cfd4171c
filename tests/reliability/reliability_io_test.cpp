// SPDX-License-Identifier: MIT
// I/O faults: standard output that refuses every byte (/dev/full, closed, a pipe whose reader
// has gone) and standard input that is closed. Each ends in a defined runtime error with that
// code as the return code, never by a signal or a hang, and every byte that reached an output
// before the fault is still there.
#include "case_names.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace kestrune_test;
using reliability::AddressIsAtMarker;
using reliability::ExpectExitedWith;
using reliability::IsReport;
using reliability::Lines;
using reliability::TemporaryPath;

enum class Refusal { DevFull, Closed, ReaderGone };

struct RefusedOutputCase {
  const char *name;
  Refusal refusal;
  const char *scenario;
  int return_code;
  // What an exit procedure in front of the library's handler saw: the error, and the line
  // its address names (none: the failure came only with the final flush).
  int exit_code_seen;
  const char *marker;
};

const RefusedOutputCase kRefusedOutputCases[] = {
    // More than a buffer: the check after the statement that fills it raises the error.
    {"DevFull", Refusal::DevFull, "write-lines", 101, 101, "write-lines-check"},
    {"Closed", Refusal::Closed, "write-lines", 105, 105, "write-lines-check"},
    {"ReaderGone", Refusal::ReaderGone, "write-lines", 101, 101, "write-lines-check"},
    // Less than a buffer: the final flush fails, and the halt with 0 becomes the write error.
    {"DevFullAtTheEnd", Refusal::DevFull, "write-short", 101, 0, nullptr},
    {"ClosedAtTheEnd", Refusal::Closed, "write-short", 105, 0, nullptr},
    {"ReaderGoneAtTheEnd", Refusal::ReaderGone, "write-short", 101, 0, nullptr},
};

void PrintTo(const RefusedOutputCase &c, std::ostream *os) {
  *os << c.name;
}

class RefusedOutput : public testing::TestWithParam<RefusedOutputCase> {};

TEST_P(RefusedOutput, EndsWithTheWriteErrorAsReturnCode) {
  const RefusedOutputCase &c = GetParam();
  TemporaryPath record("record");
  ChildOptions options;
  options.args = {c.scenario};
  options.input = Input::DevNull;
  options.stdout_dev_full = c.refusal == Refusal::DevFull;
  options.stdout_closed = c.refusal == Refusal::Closed;
  options.close_pipe_reader_early = c.refusal == Refusal::ReaderGone;
  options.env = {"RELIABILITY_RECORD=" + record.path()};
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  ExpectExitedWith(result, c.return_code); // no death by SIGPIPE
  EXPECT_EQ(result.output, "") << Describe(result);

  const std::string seen = record.Read();
  int exit_code = -1;
  unsigned address = 1;
  ASSERT_EQ(std::sscanf(seen.c_str(), "ExitCode=%d ErrorAddress=%X", &exit_code, &address), 2)
      << "the exit procedure wrote \"" << seen << "\"";
  EXPECT_EQ(exit_code, c.exit_code_seen) << seen;
  if (c.marker == nullptr) {
    EXPECT_EQ(address, 0u) << seen;
  } else {
    EXPECT_TRUE(AddressIsAtMarker(RELIABILITY_SCENARIOS_PATH, address, c.marker, true)) << seen;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, RefusedOutput, testing::ValuesIn(kRefusedOutputCases),
                         kestrune_test::NameOfCase());

// Standard input closed: the read fails with 104 "File not open for input". The text written
// before it comes out whole: on a terminal at once, through a pipe or a file with the final
// flush, after the report that the handler writes straight to the descriptor.
struct ClosedInputCase {
  const char *name;
  const char *scenario;
  Output output;
  // The output, with REPORT standing for the report line.
  std::vector<std::string> lines;
  int return_code;
  const char *marker; // the IoCheck the report names
};

const ClosedInputCase kClosedInputCases[] = {
    {"PipeUnchecked",
     "read-after-output",
     Output::Pipe,
     {"REPORT", "before the read"},
     104,
     "read-check"},
    {"FileUnchecked",
     "read-after-output",
     Output::File,
     {"REPORT", "before the read"},
     104,
     "read-check"},
    {"TerminalUnchecked",
     "read-after-output",
     Output::Terminal,
     {"before the read", "REPORT"},
     104,
     "read-check"},
    // Inside a trap the program carries on after the report, with the value the read gave.
    {"PipeTrapped",
     "trapped-read",
     Output::Pipe,
     {"REPORT", "before the read", "after the trap, value 0"},
     0,
     "trapped-read-check"},
    {"TerminalTrapped",
     "trapped-read",
     Output::Terminal,
     {"before the read", "REPORT", "after the trap, value 0"},
     0,
     "trapped-read-check"},
};

void PrintTo(const ClosedInputCase &c, std::ostream *os) {
  *os << c.name;
}

class ClosedInput : public testing::TestWithParam<ClosedInputCase> {};

TEST_P(ClosedInput, IsRuntimeError104AndKeepsTheEarlierText) {
  const ClosedInputCase &c = GetParam();
  ChildOptions options;
  options.args = {c.scenario};
  options.output = c.output;
  options.input = Input::Closed;
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  ExpectExitedWith(result, c.return_code);
  ASSERT_EQ(result.output.substr(result.output.size() < 2 ? 0 : result.output.size() - 2), "\r\n")
      << Describe(result);
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), c.lines.size()) << Describe(result);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (c.lines[i] != "REPORT") {
      EXPECT_EQ(lines[i], c.lines[i]) << Describe(result);
      continue;
    }
    uint32_t address = 0;
    ASSERT_TRUE(IsReport(lines[i], 104, "File not open for input", &address)) << Describe(result);
    EXPECT_TRUE(AddressIsAtMarker(RELIABILITY_SCENARIOS_PATH, address, c.marker, true))
        << Describe(result);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, ClosedInput, testing::ValuesIn(kClosedInputCases),
                         kestrune_test::NameOfCase());

} // namespace
