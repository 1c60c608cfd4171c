// SPDX-License-Identifier: MIT
// A pair in a coroutine's body does not compile: its activation would live in the coroutine's
// frame, which a resume cannot reach and a suspension leaves. The test compiles
// coroutine_pair.cpp with the build's compiler and flags, as a child process.
#include "case_names.h"
#include "child_process.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kestrune_test;

const std::string kSource = SourcePath("tests/traps/coroutine_pair.cpp");

// Whether the build's compiler is Clang before 19, which keeps the activation of a stretch
// without a suspension on the stack, as for any function, and so compiles that one.
#if defined(__clang__) && __clang_major__ < 19
constexpr bool kStretchWithoutSuspensionCompiles = true;
#else
constexpr bool kStretchWithoutSuspensionCompiles = false;
#endif

struct CompileCase {
  const char *name;
  const char *definition;
  const char *marker; // the pair's line, which the error names; null: the file compiles
};

void PrintTo(const CompileCase &c, std::ostream *os) {
  *os << c.name;
}

const CompileCase kCompileCases[] = {
    {"SuspensionInTheStretch", "-DKESTRUNE_TEST_SUSPENSION_IN_STRETCH", "pair-around-a-suspension"},
    {"StretchInTheBody", "", kStretchWithoutSuspensionCompiles ? nullptr : "pair-in-the-body"},
    {"StretchInACalledFunction", "-DKESTRUNE_TEST_STRETCH_IN_CALLEE", nullptr},
};

class CoroutineBody : public testing::TestWithParam<CompileCase> {};

// The compiler's messages and its exit status: an error on the line of the pair, or no message
// at all.
TEST_P(CoroutineBody, APairDoesNotCompile) {
  const CompileCase &c = GetParam();
  const std::string command = std::string("exec ") + KESTRUNE_TEST_CXX + " " +
                              KESTRUNE_TEST_CXX_FLAGS + " " + c.definition + " -c -o /dev/null " +
                              kSource + " 2>&1";
  const ChildResult result = RunProgram("/bin/sh", {"-c", command}, {}, 120000);
  if (c.marker == nullptr) {
    EXPECT_EQ(result.output, "") << command;
    EXPECT_EQ(result.exit_code, 0) << command;
    return;
  }
  EXPECT_NE(result.exit_code, 0) << command << "\n" << result.output;
  const std::string place =
      "coroutine_pair.cpp:" + std::to_string(MarkerLine(kSource, c.marker)) + ":";
  EXPECT_NE(result.output.find(place), std::string::npos) << command << "\n" << result.output;
  EXPECT_NE(result.output.find("error"), std::string::npos) << command << "\n" << result.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, CoroutineBody, testing::ValuesIn(kCompileCases), NameOfCase());

} // namespace
