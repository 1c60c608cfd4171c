// SPDX-License-Identifier: MIT
// Protected calls and stretches left by a longjmp out of them, seen from outside: every byte
// and the return code of each scenario.
#include "case_names.h"
#include "child_process.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using kestrune_test::Describe;
using kestrune_test::MaskAddresses;

const std::string kDivision = "Turbo runtime error 200 (Division by zero) at SSSS:OOOO.\r\n";

struct Case {
  const char *name;
  const char *scenario;
  std::string output;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.scenario;
}

const Case kCases[] = {
    {"RepeatedFromOnePlace", "repeated",
     "round 1: left by longjmp; trap nil 1\n"
     "round 2: left by longjmp; trap nil 1\n"
     "round 3: left by longjmp; trap nil 1\n"
     "then a fault: run error, code 200; trap nil 1\n"},
    {"InnerCallOfAnOuterOne", "outer-call",
     "outer procedure: inner call left; trap is the outer call's 1\n" + kDivision +
         "outer call: run error, code 200; trap nil 1\n"},
    {"TwoCallsInAStretch", "outer-stretch",
     "left both calls; trap is the stretch's 1\n" + kDivision +
         "resumed in the stretch 1\n"
         "a new call then: run error, code 200; trap nil 1\n"},
#ifdef KESTRUNE_TEST_LUA
    // 3,000 calls of a C function whose protected procedure divides: a thousand return, a
    // thousand fault (the call takes it), a thousand raise a Lua error (a longjmp out of it).
    {"LuaHost", "lua",
     "quotients 3000, faults 1000, bad arguments 1000; trap is the script's call 1\n"
     "script: returned, code 0; trap nil 1\n"
     "then a fault: run error, code 200; trap nil 1\n"},
#endif
};

class LeftByLongjmp : public testing::TestWithParam<Case> {};

// The call is simply gone: the chain goes on without it, TrapAddress is as the program left
// it, and the program ends as written, with 0.
TEST_P(LeftByLongjmp, TheCallIsGone) {
  const Case &c = GetParam();
  const kestrune_test::ChildResult result =
      kestrune_test::RunProgram(LONGJMP_SCENARIOS_PATH, {c.scenario});
  EXPECT_EQ(MaskAddresses(result.output).text, c.output) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftByLongjmp, testing::ValuesIn(kCases),
                         kestrune_test::NameOfCase());

// --- Stretches left by a jump ---------------------------------------------------------------

struct Build {
  const char *name;
  const char *path;
  bool fortified; // every jump is __longjmp_chk
};

const Build kBuilds[] = {
    {"Plain", LONGJMP_SCENARIOS_PATH, false},
    {"Fortified", LONGJMP_SCENARIOS_FORTIFIED_PATH, true},
};

void PrintTo(const Build &build, std::ostream *os) {
  *os << build.name;
}

// The fortified build's jumps are __longjmp_chk, the plain build's the functions themselves.
TEST(JumpOutOfAStretch, TheBuildsJumpAsTheySay) {
  for (const Build &build : kBuilds) {
    const kestrune_test::ChildResult result = kestrune_test::RunProgram(build.path, {"fortified"});
    EXPECT_EQ(result.output, std::string("fortified ") + (build.fortified ? "1" : "0") + "\n")
        << build.name << ": " << Describe(result);
  }
}

struct JumpCase {
  const char *name;
  const char *argument;
  std::string output;
  int return_code;
};

void PrintTo(const JumpCase &c, std::ostream *os) {
  *os << c.argument;
}

const std::string kOutside = "armed\njumped back: trap nil 1\n" + kDivision;
const std::string kEnclosed = "armed\njumped back: trap is the enclosing stretch's 1\n" +
                              kDivision + "resumed in the enclosing stretch 1\n";

const JumpCase kJumpCases[] = {
    {"LongjmpThenCaller", "longjmp/caller", kOutside, 200},
    {"UnderscoreLongjmpThenCaller", "_longjmp/caller", kOutside, 200},
    {"SiglongjmpThenCaller", "siglongjmp/caller", kOutside, 200},
    {"LongjmpInACallThenCaller", "call-longjmp/caller", kOutside, 200},
    {"LongjmpThenEnclosing", "longjmp/enclosing", kEnclosed, 0},
    {"UnderscoreLongjmpThenEnclosing", "_longjmp/enclosing", kEnclosed, 0},
    {"SiglongjmpThenEnclosing", "siglongjmp/enclosing", kEnclosed, 0},
    {"LongjmpInACallThenEnclosing", "call-longjmp/enclosing", kEnclosed, 0},
};

class JumpOutOfAStretch : public testing::TestWithParam<std::tuple<JumpCase, Build>> {};

// The jump leaves the stretch (and the protected call around it): TrapAddress is what the
// arming found, and a fault outside any stretch ends the program with its report, while one in
// a stretch open around the jump resumes there.
TEST_P(JumpOutOfAStretch, LeavesTheStretch) {
  const auto &[c, build] = GetParam();
  const kestrune_test::ChildResult result =
      kestrune_test::RunProgram(build.path, {"jump-out", c.argument});
  EXPECT_EQ(MaskAddresses(result.output).text, c.output) << Describe(result);
  EXPECT_EQ(result.exit_code, c.return_code) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Cases, JumpOutOfAStretch,
                         testing::Combine(testing::ValuesIn(kJumpCases),
                                          testing::ValuesIn(kBuilds)),
                         [](const testing::TestParamInfo<std::tuple<JumpCase, Build>> &test) {
                           return std::string(std::get<0>(test.param).name) + "_" +
                                  std::get<1>(test.param).name;
                         });

} // namespace
