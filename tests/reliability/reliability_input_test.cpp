// SPDX-License-Identifier: MIT
// Hostile input by size and by content: lines of hundreds of megabytes without a line end,
// hundreds of megabytes of blanks or line ends, lines of NUL bytes and of binary, and input
// without end. The reader goes through them a buffer at a time, so the peak resident size
// stays where it is for a one-line input, and every line ends in a defined result: a number,
// or 106 for a token that is none. Blanks and line ends before a token are passed over however
// many there are, and a SkipLine takes a line of any length, so a number after them is read;
// a read takes at most 65,536 characters of a token, so one without end fails with 106 at once.
#include "case_names.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using namespace kestrune_test;

constexpr size_t kHuge = 200u << 20;

std::string Repeated(const std::string &unit, size_t total) {
  std::string text;
  text.reserve(total);
  while (text.size() + unit.size() <= total)
    text += unit;
  return text;
}

// Lines of binary that are never a number: each starts with a byte that cannot begin one
// (NUL or one of 0x80-0xFF); the rest is any byte but a line feed.
std::string BinaryLines(int count) {
  std::mt19937 random(20240613);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += static_cast<char>(random() % 2 == 0 ? 0 : 0x80 + random() % 0x80);
    const size_t length = random() % 300;
    for (size_t j = 0; j < length; ++j) {
      char c = static_cast<char>(random() % 256);
      text += c == '\n' ? '\r' : c;
    }
    text += '\n';
  }
  return text;
}

// `count` lines of "value IoResult".
std::string Results(const std::string &line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += line + "\r\n";
  return text;
}

struct HostileCase {
  const char *name;
  Input input;
  std::string (*make)();
  int lines;               // read by the scenario: a number each, then the rest of the line
  std::string (*expect)(); // what it writes before the peak resident size
  // A shell command that writes input without end: the scenario's standard input then, in
  // place of `make`'s text.
  const char *endless;
};

const HostileCase kHostileCases[] = {
    // The read takes 65,536 characters of the token and fails; the skip takes the rest.
    {"LongLineWithoutEnd", Input::Pipe, [] { return std::string(kHuge, 'x'); }, 2,
     [] { return std::string("0 106\r\n0 0\r\n"); }, nullptr},
    {"LongDigitLineThenNumber", Input::File, [] { return std::string(kHuge, '7') + "\n42\n"; }, 2,
     [] { return std::string("0 106\r\n42 0\r\n"); }, nullptr},
    {"BlanksWithoutEnd", Input::Pipe, [] { return Repeated(" \t", kHuge); }, 1,
     [] { return std::string("0 0\r\n"); }, nullptr},
    {"SpacesThenNumber", Input::Pipe, [] { return std::string(kHuge, ' ') + "5"; }, 1,
     [] { return std::string("5 0\r\n"); }, nullptr},
    // Over 100 million empty lines.
    {"LineEndsThenNumber", Input::File, [] { return Repeated("\r\n", kHuge) + "-1"; }, 1,
     [] { return std::string("-1 0\r\n"); }, nullptr},
    {"BlankLineThenNumber", Input::Pipe, [] { return "1" + std::string(kHuge, ' ') + "\n2\n"; }, 2,
     [] { return std::string("1 0\r\n2 0\r\n"); }, nullptr},
    {"NulLinesThenNumber", Input::Pipe,
     [] { return Repeated(std::string(1000, '\0') + "\n", 1001 * 1000) + "7\n"; }, 1001,
     [] { return Results("0 106", 1000) + Results("7 0", 1); }, nullptr},
    {"NulTokenBetweenNumbers", Input::Pipe, [] { return std::string("1\n\0\n2\n", 6); }, 3,
     [] { return std::string("1 0\r\n0 106\r\n2 0\r\n"); }, nullptr},
    {"BinaryLinesThenNumber", Input::Pipe, [] { return BinaryLines(4000) + "12345\n"; }, 4001,
     [] { return Results("0 106", 4000) + Results("12345 0", 1); }, nullptr},
    {"BinaryLinesFromAFile", Input::File, [] { return BinaryLines(4000) + "$7FFFFFFF"; }, 4001,
     [] { return Results("0 106", 4000) + Results("2147483647 0", 1); }, nullptr},
    // A token without end: the read fails once it has taken 65,536 characters of it.
    {"DevZero", Input::Pipe, nullptr, 1, [] { return std::string("0 106\r\n"); }, "cat /dev/zero"},
    {"DigitsWithoutEnd", Input::Pipe, nullptr, 1, [] { return std::string("0 106\r\n"); },
     "yes 1234567890 | tr -d '\\n'"},
};

void PrintTo(const HostileCase &c, std::ostream *os) {
  *os << c.name;
}

// Runs the line reader over `input` (or the output of the shell command `endless`) and
// returns the peak resident size in KiB it reports, after checking the rest of what it wrote.
// The timeout only ends a hang.
long PeakAfterReading(Input medium, const std::string &input, const char *endless, int lines,
                      const std::string &expected) {
  ChildOptions options;
  std::string program = RELIABILITY_SCENARIOS_PATH;
  options.args = {"read-lines", std::to_string(lines)};
  if (endless != nullptr) {
    options.args = {"-c", std::string(endless) + " | \"$0\" \"$@\"", program, "read-lines",
                    std::to_string(lines)};
    program = "/bin/sh";
    medium = Input::DevNull;
  }
  options.input = medium;
  options.input_data = input;
  options.timeout_ms = 240000;
  const ChildResult result = RunChild(program, options);
  EXPECT_EQ(result.exit_code, 0) << Describe(result).substr(0, 2000);
  EXPECT_FALSE(result.timed_out);
  const std::string peak_line = "peak KiB ";
  const size_t at = result.output.rfind(peak_line);
  EXPECT_EQ(result.output.substr(0, at), expected)
      << Describe(result).substr(0, 2000) << "\nlast bytes: "
      << kestrune_test::Printable(
             result.output.substr(result.output.size() > 200 ? result.output.size() - 200 : 0));
  if (at == std::string::npos) return -1;
  return std::atol(result.output.c_str() + at + peak_line.size());
}

class HostileInput : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, IsReadInBoundedMemory) {
  const HostileCase &c = GetParam();
  const long baseline = PeakAfterReading(c.input, "1\n", nullptr, 1, "1 0\r\n");
  const long peak = PeakAfterReading(c.input, c.make != nullptr ? c.make() : std::string(),
                                     c.endless, c.lines, c.expect());
  ASSERT_GT(baseline, 0);
  ASSERT_GT(peak, 0);
  // The input buffer is 128 bytes: what the input costs is lost in the noise of a page or two.
  EXPECT_LT(peak, baseline + 1024) << "peak KiB for one short line: " << baseline;
  // The sanitizers' shadow memory and allocator dwarf the program itself.
  if (!reliability::kSanitized) {
    EXPECT_LT(peak, 8 * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInput, testing::ValuesIn(kHostileCases),
                         kestrune_test::NameOfCase());

} // namespace
