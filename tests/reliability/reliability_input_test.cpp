// Hostile input by size and by content: lines of hundreds of megabytes without a line end,
// lines of NUL bytes and of binary. The reader goes through them a buffer at a time, so the
// peak resident size stays where it is for a one-line input, and every line ends in a defined
// result: a number, or 106 for a token that is none. No statement takes more than 65,536
// characters, so a huge line takes many reads, each failing with 106, and many skips.
#include "case_names.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using namespace kestrune_test;

constexpr size_t kHuge = 200u << 20;
// What one statement takes at most; kHuge is a multiple of it.
constexpr size_t kStatementLimit = 65536;
// The number of ReadInteger-SkipLine pairs that take a huge line without a line end.
constexpr int kHugePairs = static_cast<int>(kHuge / (2 * kStatementLimit));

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
};

const HostileCase kHostileCases[] = {
    {"LongLineWithoutEnd", Input::Pipe, [] { return std::string(kHuge, 'x'); }, kHugePairs + 1,
     [] { return Results("0 106", kHugePairs) + Results("0 0", 1); }},
    {"LongDigitLineThenNumber", Input::File, [] { return std::string(kHuge, '7') + "\n42\n"; },
     kHugePairs + 1, [] { return Results("0 106", kHugePairs) + Results("42 0", 1); }},
    {"BlanksWithoutEnd", Input::Pipe, [] { return Repeated(" \t", kHuge); }, kHugePairs + 1,
     [] { return Results("0 106", kHugePairs) + Results("0 0", 1); }},
    // Each read takes 65,536 line-end characters and finds no token, each skip one CR LF: the
    // last 59,138 line ends and the number fit in one read.
    {"LineEndsOnly", Input::File, [] { return Repeated("\r\n", kHuge) + "-9"; }, 3200,
     [] { return Results("0 106", 3199) + Results("-9 0", 1); }},
    {"NulLinesThenNumber", Input::Pipe,
     [] { return Repeated(std::string(1000, '\0') + "\n", 1001 * 1000) + "7\n"; }, 1001,
     [] { return Results("0 106", 1000) + Results("7 0", 1); }},
    {"NulTokenBetweenNumbers", Input::Pipe, [] { return std::string("1\n\0\n2\n", 6); }, 3,
     [] { return std::string("1 0\r\n0 106\r\n2 0\r\n"); }},
    {"BinaryLinesThenNumber", Input::Pipe, [] { return BinaryLines(4000) + "12345\n"; }, 4001,
     [] { return Results("0 106", 4000) + Results("12345 0", 1); }},
    {"BinaryLinesFromAFile", Input::File, [] { return BinaryLines(4000) + "$7FFFFFFF"; }, 4001,
     [] { return Results("0 106", 4000) + Results("2147483647 0", 1); }},
};

void PrintTo(const HostileCase &c, std::ostream *os) {
  *os << c.name;
}

// Runs the line reader over `input` and returns the peak resident size in KiB it reports,
// after checking the rest of what it wrote.
long PeakAfterReading(Input medium, const std::string &input, int lines,
                      const std::string &expected) {
  ChildOptions options;
  options.args = {"read-lines", std::to_string(lines)};
  options.input = medium;
  options.input_data = input;
  options.timeout_ms = 240000;
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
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
  const long baseline = PeakAfterReading(c.input, "1\n", 1, "1 0\r\n");
  const long peak = PeakAfterReading(c.input, c.make(), c.lines, c.expect());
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
