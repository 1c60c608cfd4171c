// SPDX-License-Identifier: MIT
// The integer reader and the line skipper, as a program sees them through standard input.
//
// The "read" scenario carries out a string of operations: 'r' reads an integer and writes
// "value IoResult" CR LF (then clears IoResult), 'R' reads without writing or clearing
// anything, 's' skips a line.
#include "case_names.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kestrune_test;

struct Read {
  int32_t value;
  int io_result;
};

std::string Lines(const std::vector<Read> &reads) {
  std::string text;
  for (const Read &read : reads)
    text += std::to_string(read.value) + " " + std::to_string(read.io_result) + "\r\n";
  return text;
}

struct ReadCase {
  const char *name;
  std::string input;
  const char *operations;
  std::vector<Read> reads;
};

const std::string k31Zeros(31, '0');

const ReadCase kReadCases[] = {
    // Decimal and signs.
    {"Decimal", "42\n", "r", {{42, 0}}},
    {"Plus", "+42\n", "r", {{42, 0}}},
    {"Minus", "-42\n", "r", {{-42, 0}}},
    {"MinusZero", "-0\n", "r", {{0, 0}}},
    {"LeadingZeros", "007\n", "r", {{7, 0}}},
    // Hexadecimal.
    {"HexUpper", "$FF\n", "r", {{255, 0}}},
    {"HexLower", "$ff\n", "r", {{255, 0}}},
    {"HexMixed", "$aBcD\n", "r", {{0xABCD, 0}}},
    {"HexAllOnes", "$FFFFFFFF\n", "r", {{-1, 0}}},
    {"HexSignBit", "$80000000\n", "r", {{INT32_MIN, 0}}},
    {"HexLargestPositive", "$7FFFFFFF\n", "r", {{INT32_MAX, 0}}},
    {"HexMinusOne", "-$1\n", "r", {{-1, 0}}},
    {"HexPlus", "+$10\n", "r", {{16, 0}}},
    {"HexMinusSignBit", "-$80000000\n", "r", {{INT32_MIN, 0}}},
    {"HexMinusAllOnes", "-$FFFFFFFF\n", "r", {{1, 0}}},
    {"HexNineSignificantDigits", "$100000000\n", "r", {{0, 106}}},
    {"HexLeadingZerosNotSignificant", "$00000000FF\n", "r", {{255, 0}}},
    {"HexDollarAlone", "$\n", "r", {{0, 106}}},
    {"HexDollarThenBlank", "$ 5\n", "rr", {{0, 106}, {5, 0}}},
    {"HexSignAndDollarOnly", "-$\n", "r", {{0, 106}}},
    {"HexBadDigit", "$1G\n", "r", {{0, 106}}},
    {"HexSignAfterDollar", "$-1\n", "r", {{0, 106}}},
    {"CPrefixIsNotHex", "0x10\n", "r", {{0, 106}}},
    // What comes before the token.
    {"SpacesAndTabs", "   \t \t7\n", "r", {{7, 0}}},
    {"CrLfLines", "\r\n\r\n\r\n8\r\n", "r", {{8, 0}}},
    {"EmptyLines", "\n\n\n\n9", "r", {{9, 0}}},
    {"BlanksAndLineEndsMixed", "\t\r\n  \t\r\n10\r\n", "r", {{10, 0}}},
    {"BlanksLongerThanBuffer", std::string(300, ' ') + "11\n", "r", {{11, 0}}},
    {"LineEndsLongerThanBuffer",
     std::string(150, '\r') + std::string(150, '\n') + "12",
     "r",
     {{12, 0}}},
    {"TokenAcrossBufferEdge", std::string(120, ' ') + "-2147483648\n", "r", {{INT32_MIN, 0}}},
    // Malformed tokens.
    {"TrailingLetters", "12abc\n", "r", {{0, 106}}},
    {"MalformedTokenIsConsumedWhole", "12abc 7\n", "rr", {{0, 106}, {7, 0}}},
    {"PlusAlone", "+\n", "r", {{0, 106}}},
    {"MinusAlone", "-\n", "r", {{0, 106}}},
    {"TwoMinus", "--1\n", "r", {{0, 106}}},
    {"PlusMinus", "+-1\n", "r", {{0, 106}}},
    {"TrailingMinus", "1-\n", "r", {{0, 106}}},
    {"Fraction", "1.5\n", "r", {{0, 106}}},
    {"BlankEndsTheToken", "1 2\n", "r", {{1, 0}}},
    {"TwoNumbersOnALine", "1 2\n", "rr", {{1, 0}, {2, 0}}},
    {"NulInsideToken",
     std::string("1\0"
                 "2\n",
                 4),
     "r",
     {{0, 106}}},
    {"NulAlone", std::string("\0\n", 2), "r", {{0, 106}}},
    {"NulAfterDigits", std::string("5\0", 2), "r", {{0, 106}}},
    // The 32-bit signed range.
    {"Largest", "2147483647\n", "r", {{INT32_MAX, 0}}},
    {"LargestPlusOne", "2147483648\n", "r", {{0, 106}}},
    {"Smallest", "-2147483648\n", "r", {{INT32_MIN, 0}}},
    {"SmallestMinusOne", "-2147483649\n", "r", {{0, 106}}},
    {"FarOutOfRange", "99999999999999999999\n", "r", {{0, 106}}},
    // End of input.
    {"NoInput", "", "r", {{0, 0}}},
    {"OnlyBlanksAndLineEnds", "  \r\n\t\n ", "r", {{0, 0}}},
    {"EndRightAfterDigits", "42", "r", {{42, 0}}},
    {"ReadAgainAtEnd", "42", "rr", {{42, 0}, {0, 0}}},
    // The token length limit.
    {"ThirtyTwoZeros", std::string(32, '0'), "r", {{0, 0}}},
    {"ThirtyThreeZeros", std::string(33, '0'), "r", {{0, 106}}},
    {"ThirtyTwoCharactersSigned",
     "-" + std::string(21, '0') + "2147483648\n",
     "r",
     {{INT32_MIN, 0}}},
    {"ThirtyTwoCharactersHex", "$" + std::string(23, '0') + "FFFFFFFF\n", "r", {{-1, 0}}},
    {"ThirtyThreeCharactersHex", "$" + std::string(24, '0') + "FFFFFFFF\n", "r", {{0, 106}}},
    {"LongTokenIsConsumedWhole", std::string(40, '1') + " 7\n", "rr", {{0, 106}, {7, 0}}},
    {"TokenLongerThanBufferIsConsumedWhole",
     std::string(300, '9') + "\n8\n",
     "rr",
     {{0, 106}, {8, 0}}},
    // A read takes at most 65,536 characters of a token: the rest of a longer one is the next
    // read's. The blanks and line ends before a token are taken however many there are.
    {"TokenLongerThanARead", std::string(70000, '5') + " 7\n", "rrr", {{0, 106}, {0, 106}, {7, 0}}},
    {"TokenAsLongAsARead", std::string(65535, '0') + "1 7\n", "rr", {{0, 106}, {7, 0}}},
    {"ManyBlanksBeforeTheToken", std::string(70000, ' ') + "5\n", "r", {{5, 0}}},
    {"ManyLineEndsBeforeTheToken", std::string(140000, '\n') + "-5\n", "r", {{-5, 0}}},
    {"ManyBlanksBeforeATokenAsLongAsARead",
     std::string(70000, '\t') + std::string(65536, '1') + " 7\n",
     "rr",
     {{0, 106}, {7, 0}}},
    {"LongLineSkippedWhole", std::string(70000, 'x') + "\n9\n", "sr", {{9, 0}}},
    {"LongBlankLineSkippedWhole", std::string(70000, ' ') + "1\n9\n", "sr", {{9, 0}}},
    // While IoResult is not 0, a read does nothing: the "5" is still there afterwards.
    {"ReadDoesNothingAfterFailure", "abc 5\n", "Rrr", {{0, 106}, {5, 0}}},
    // SkipLine.
    {"SkipRestOfLine", "1 2 3\n4\n", "rsr", {{1, 0}, {4, 0}}},
    {"SkipTakesTheLineEndAfterANumber", "1\n2\n", "rsr", {{1, 0}, {2, 0}}},
    {"SkipTwoLines", "1 2\n3 4\n", "rsrr", {{1, 0}, {3, 0}, {4, 0}}},
    {"SkipCrLfLine", "junk\r\n7\r\n", "sr", {{7, 0}}},
    {"SkipEmptyLine", "\n5\n", "sr", {{5, 0}}},
    {"SkipSeveralLines", "a\nb\n9\n", "ssr", {{9, 0}}},
    {"SkipToEndOfInput", "only line", "sr", {{0, 0}}},
    {"CrAloneIsNoLineForSkip", "1\r2\n3\n", "rsr", {{1, 0}, {3, 0}}},
    {"SkipAfterMalformedToken", "abc def\n5\n", "rsr", {{0, 106}, {5, 0}}},
    {"SkipLineLongerThanBuffer", std::string(1000, 'x') + "\n13\n", "sr", {{13, 0}}},
};

struct ReaderCase {
  const ReadCase *read;
  Input input;
};

class Reader : public testing::TestWithParam<ReaderCase> {};

void PrintTo(const ReaderCase &c, std::ostream *os) {
  *os << c.read->name;
}

TEST_P(Reader, ReadsTheInputAsTheTableSays) {
  const ReadCase &c = *GetParam().read;
  ChildOptions options;
  options.args = {"read", c.operations};
  options.input = GetParam().input;
  options.input_data = c.input;
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, Lines(c.reads)) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

std::vector<ReaderCase> Through(Input input) {
  std::vector<ReaderCase> cases;
  for (const ReadCase &c : kReadCases)
    cases.push_back({&c, input});
  return cases;
}

std::string CaseName(const testing::TestParamInfo<ReaderCase> &test) {
  return test.param.read->name;
}

INSTANTIATE_TEST_SUITE_P(Pipe, Reader, testing::ValuesIn(Through(Input::Pipe)), CaseName);
INSTANTIATE_TEST_SUITE_P(File, Reader, testing::ValuesIn(Through(Input::File)), CaseName);

// Standard input that is not there: /dev/null is at its end at once; a closed descriptor is
// a failure to read ("File not open for input"), after which reads do nothing.
TEST(ReaderWithoutInput, DevNullIsTheEndOfInput) {
  ChildOptions options;
  options.args = {"read", "r"};
  options.input = Input::DevNull;
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, "0 0\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

TEST(ReaderWithoutInput, ClosedDescriptorIsError104) {
  ChildOptions options;
  options.args = {"read", "rsr"};
  options.input = Input::Closed;
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.output, "0 104\r\n0 104\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

// Input that never ends: a read whose token has no end fails with 106 at once (it takes
// 65,536 characters of it), a statement after a failure does nothing, and statements on
// endless lines each stop at a line end. The statements take milliseconds; the timeout only
// ends a hang.
struct EndlessCase {
  const char *name;
  const char *source; // a shell command writing the input without end
  const char *statements;
  const char *output;
};

const EndlessCase kEndlessCases[] = {
    {"DevZeroRead", "cat /dev/zero", "r", "0 106\r\n"},
    {"DigitsRead", "yes 1234567890 | tr -d '\\n'", "r", "0 106\r\n"},
    {"DevZeroAfterANumber", "printf '5 '; cat /dev/zero", "rr", "5 0\r\n0 106\r\n"},
    {"DevZeroReadThenSkipLine", "cat /dev/zero", "rs", "0 106\r\nskipped\r\n"},
    {"DigitsReadThenEndOfInput", "yes 1234567890 | tr -d '\\n'", "re", "0 106\r\nend 1\r\n"},
    {"NumberLines", "yes 123", "esrr", "end 0\r\nskipped\r\n123 0\r\n123 0\r\n"},
};

class EndlessInput : public testing::TestWithParam<EndlessCase> {};

void PrintTo(const EndlessCase &c, std::ostream *os) {
  *os << c.name;
}

TEST_P(EndlessInput, EndsTheStatement) {
  const EndlessCase &c = GetParam();
  ChildOptions options;
  options.args = {"-c", "{ " + std::string(c.source) + "; } | \"$0\" endless \"$1\"",
                  RUNTIME_SCENARIOS_PATH, c.statements};
  options.input = Input::DevNull;
  options.timeout_ms = 60000;
  const ChildResult result = RunChild("/bin/sh", options);
  EXPECT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.output, c.output) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Sources, EndlessInput, testing::ValuesIn(kEndlessCases),
                         kestrune_test::NameOfCase());

// Blanks and line ends before a token are passed over however many there are, and so is a
// line by SkipLine: on input blank without end (or a line without end) the statement reads
// on, as any reader would, until a Ctrl-C ends the program with 255. Each refill of the
// buffer is a safe point, so the Ctrl-C is acted on although input keeps coming. The
// program is the shell's process (exec), the source a process substitution, so that only
// the program gets the SIGINT and the input goes on; it is sent once the number before the
// endless part has been read. The timeouts only end a hang.
struct ReadOnCase {
  const char *name;
  const char *source; // "7", then input without end, as a bash command
  const char *statements;
};

const ReadOnCase kReadOnCases[] = {
    {"BlanksRead", "printf '7 '; yes ' ' | tr -d '\\n'", "rr"},
    {"LineEndsRead", "printf '7\\n'; yes ''", "rr"},
    {"CrLfLinesRead", "printf '7\\r\\n'; yes $'\\r'", "rr"},
    {"BlanksEndOfInput", "printf '7 '; yes ' ' | tr -d '\\n'", "re"},
    {"LineEndsEndOfInput", "printf '7\\n'; yes ''", "re"},
    {"DigitsSkipLine", "printf '7 '; yes 1234567890 | tr -d '\\n'", "rs"},
    {"DevZeroSkipLine", "printf '7 '; cat /dev/zero", "rs"},
};

class InputWithoutEnd : public testing::TestWithParam<ReadOnCase> {};

void PrintTo(const ReadOnCase &c, std::ostream *os) {
  *os << c.name;
}

TEST_P(InputWithoutEnd, IsReadUntilACtrlC) {
  const ReadOnCase &c = GetParam();
  ChildOptions options;
  options.args = {"-c", std::string("exec \"$0\" endless \"$1\" < <(") + c.source + ")",
                  RUNTIME_SCENARIOS_PATH, c.statements};
  options.timeout_ms = 60000;
  Step interrupt;
  interrupt.wait_for = "7 0\r\n";
  interrupt.on_reached = [](int pid) { kill(pid, SIGINT); };
  options.script = {interrupt};
  const ChildResult result = RunChild("/bin/bash", options);
  EXPECT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.stalled_step, -1) << Describe(result);
  EXPECT_EQ(result.output, "7 0\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 255) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Sources, InputWithoutEnd, testing::ValuesIn(kReadOnCases),
                         kestrune_test::NameOfCase());

// On a terminal the input comes a line at a time, end of input is a Ctrl-D, and everything
// typed is echoed into the output (which is passed through unchanged).
struct TerminalCase {
  const char *name;
  const char *operations;
  std::vector<Step> script;
  std::string output;
};

const TerminalCase kTerminalCases[] = {
    {"NumberAndReturn", "r", {{"", "  -7\t\r"}}, "  -7\t\n-7 0\r\n"},
    // The first Ctrl-D hands over "12" without a line end, the second is the end of input.
    {"EndRightAfterDigits", "r", {{"", "12\x04"}, {"12", "\x04"}}, "1212 0\r\n"},
    {"EndAfterEmptyLine", "r", {{"", "\r\x04"}}, "\n0 0\r\n"},
    {"EndAtOnce", "rr", {{"", "\x04"}}, "0 0\r\n0 0\r\n"},
    {"SkipLineThenNextLine", "rsr", {{"", "1 2\r"}, {"1 0\r\n", "3\r"}}, "1 2\n1 0\r\n3\n3 0\r\n"},
    {"MalformedThenNumber",
     "rr",
     {{"", "abc\r"}, {"0 106\r\n", "4\r"}},
     "abc\n0 106\r\n4\n4 0\r\n"},
};

class TerminalReader : public testing::TestWithParam<TerminalCase> {};

void PrintTo(const TerminalCase &c, std::ostream *os) {
  *os << c.name;
}

TEST_P(TerminalReader, ReadsWhatIsTyped) {
  const TerminalCase &c = GetParam();
  const ChildResult result =
      RunChild(RUNTIME_SCENARIOS_PATH, OnTerminal({"read", c.operations}, c.script));
  EXPECT_EQ(result.output, c.output) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  EXPECT_FALSE(result.timed_out) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalReader, testing::ValuesIn(kTerminalCases),
                         kestrune_test::NameOfCase());

// SkipLine goes through its input a buffer at a time, so a line of any length costs no
// memory: the peak resident size with a 50 MB line stays where it is with a short one, and
// one SkipLine takes the whole line.
class LongLine : public testing::TestWithParam<Input> {
protected:
  // The peak resident size in KiB the scenario reports after `skips` SkipLine over `line`.
  long PeakAfterSkipping(const std::string &line, int skips) {
    ChildOptions options;
    options.args = {"skip-then-read", std::to_string(skips)};
    options.input = GetParam();
    options.input_data = line + "\n42\n";
    options.timeout_ms = 120000;
    const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
    EXPECT_EQ(result.exit_code, 0) << Describe(result);
    const std::string expected_start = "read 42\r\npeak KiB ";
    EXPECT_EQ(result.output.substr(0, expected_start.size()), expected_start) << Describe(result);
    if (result.output.size() < expected_start.size()) return -1;
    const long peak = std::atol(result.output.c_str() + expected_start.size());
    EXPECT_GT(peak, 0) << Describe(result);
    return peak;
  }
};

TEST_P(LongLine, IsSkippedInBoundedMemory) {
  const long short_line = PeakAfterSkipping("x", 1);
  const long long_line = PeakAfterSkipping(std::string(50u << 20, 'x'), 1);
  EXPECT_LT(long_line, short_line + 1024) << "peak KiB with a short line: " << short_line;
}

INSTANTIATE_TEST_SUITE_P(Input, LongLine, testing::Values(Input::Pipe, Input::File),
                         [](const testing::TestParamInfo<Input> &test) {
                           return std::string(test.param == Input::Pipe ? "Pipe" : "File");
                         });

// EndOfInput tells the end of input from a number 0; blanks and line ends before the end
// do not count as input.
TEST(EndOfInput, TellsTheEndFromAZero) {
  struct Case {
    std::string input, output;
  };
  for (const Case &c :
       {Case{"", "end\r\n"}, Case{" \t\r\n\n  ", "end\r\n"}, Case{"0", "0\r\nend\r\n"},
        Case{"1 0\n2\n\n", "1\r\n0\r\n2\r\nend\r\n"},
        Case{std::string(300, ' ') + "5 \n", "5\r\nend\r\n"},
        Case{std::string(70000, ' ') + "\r\n\n", "end\r\n"},
        Case{std::string(140000, '\n') + "5" + std::string(70000, '\t'), "5\r\nend\r\n"}}) {
    ChildOptions options;
    options.args = {"read-to-end"};
    options.input_data = c.input;
    const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
    EXPECT_EQ(result.output, c.output) << Printable(c.input) << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, 0) << Describe(result);
  }
}

// It waits for input as a read does: each answer comes once the next line is typed, and
// the end once end of file is typed (the terminal echoes what is typed).
TEST(EndOfInput, WaitsForInput) {
  const ChildResult result =
      RunChild(RUNTIME_SCENARIOS_PATH,
               OnTerminal({"read-to-end"}, {{"", "7\r"}, {"7\r\n", "8\r"}, {"8\r\n", "\x04"}}));
  EXPECT_EQ(result.output, "7\n7\r\n8\n8\r\nend\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

// A malformed token is the read's failure, not the end.
TEST(EndOfInput, MalformedTokenFails) {
  ChildOptions options;
  options.args = {"read-to-end"};
  options.input_data = "1 x\n";
  const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
  EXPECT_EQ(result.exit_code, 106) << Describe(result);
}

} // namespace
