// SPDX-License-Identifier: MIT
// Programs with recovery points under restrictions against writable and executable memory,
// and the listing of unbound armings in the demonstrations.
#include "shape_programs.h"
#include "shape_test_support.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrune_test;

// The shape program of the build's own flags, or of -O2 in the matrix.
std::string ShapesProgram() {
  std::string found;
  for (const ShapeProgram &program : kShapePrograms)
    if (std::string(program.name) == "shapes" &&
        (found.empty() || std::string(program.mode) == "O2"))
      found = program.path;
  return found;
}

struct Restricted {
  const char *name;
  std::string program;
  std::vector<std::string> args;
};

void PrintTo(const Restricted &r, std::ostream *os) {
  *os << r.name;
}

class UnderRestriction : public testing::TestWithParam<std::tuple<const char *, Restricted>> {};

// The same bytes and the same return code as without the restriction.
TEST_P(UnderRestriction, RunsUnchanged) {
  const auto &[restriction, run] = GetParam();
  const ChildResult plain = RunProgram(run.program, run.args);
  ASSERT_FALSE(plain.timed_out) << Describe(plain);
  ASSERT_EQ(plain.signal, 0) << Describe(plain);
  std::vector<std::string> args = {restriction, run.program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  const ChildResult restricted = RunProgram(WX_LAUNCHER_PATH, args);
  if (restricted.exit_code == 77 && restricted.output.rfind("wx_launcher: ", 0) == 0)
    GTEST_SKIP() << restricted.output;
  EXPECT_EQ(restricted.output, plain.output) << Describe(restricted);
  EXPECT_EQ(restricted.exit_code, plain.exit_code);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, UnderRestriction,
    testing::Combine(testing::Values("mdwe", "seccomp"),
                     testing::Values(Restricted{"trapdiv", TRAPDIV_PATH, {}},
                                     Restricted{"shapes", ShapesProgram(), {"straight"}},
                                     Restricted{"shapes_loop", ShapesProgram(), {"loop"}})),
    [](const auto &p) {
      return std::string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
    });

// The direct run that the comparison above rests on.
TEST(UnderRestriction, TheUnrestrictedRunsAreTheExpectedOnes) {
  const ChildResult trapdiv = RunProgram(TRAPDIV_PATH, {});
  EXPECT_EQ(trapdiv.exit_code, 0) << Describe(trapdiv);
  EXPECT_EQ(MaskAddresses(trapdiv.output).addresses.size(), 2u) << Describe(trapdiv);
  const ChildResult shapes = RunProgram(ShapesProgram(), {"straight"});
  EXPECT_EQ(MaskAddresses(shapes.output).text, kDivisionReport + "kept 41\r\nchanged 1\r\n")
      << Describe(shapes);
  EXPECT_EQ(shapes.exit_code, 21);
}

// trapdiv binds every arming: nothing is listed, and nothing is written without the variable.
TEST(ListUnbound, TrapdivListsNothing) {
  for (const char *env : {"KESTRUNE_LIST_UNBOUND=1", "KESTRUNE_LIST_UNBOUND"}) {
    const ChildResult result = RunForStandardError(TRAPDIV_PATH, {}, {env});
    EXPECT_EQ(result.output, "") << env << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, 0) << env;
  }
}

int LineHolding(const std::string &source, const std::string &text) {
  std::ifstream file(source);
  int found = 0, count = 0;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number)
    if (line.find(text) != std::string::npos) {
      found = number;
      ++count;
    }
  return count == 1 ? found : -count;
}

// trapproc's deliberate arming without a recovery point is listed, exactly once, at an
// address addr2line places on the line of the ArmTrap().
TEST(ListUnbound, TrapprocListsItsArming) {
  const ChildResult listed = RunForStandardError(TRAPPROC_PATH, {}, {"KESTRUNE_LIST_UNBOUND=1"});
  std::vector<std::string> others;
  const std::vector<UnboundArming> armings = ParseUnbound(listed.output, &others);
  EXPECT_TRUE(others.empty()) << Describe(listed);
  ASSERT_EQ(armings.size(), 1u) << Describe(listed);
  EXPECT_EQ(RealPath(armings[0].path), RealPath(TRAPPROC_PATH));
  EXPECT_FALSE(armings[0].reason.empty());
  const std::vector<int> lines = LinesAt(TRAPPROC_PATH, armings[0].address, "trapproc.cpp");
  ASSERT_FALSE(lines.empty()) << AddressText(armings[0].address);
  EXPECT_EQ(lines.front(),
            LineHolding(SourcePath("demos/trapproc/trapproc.cpp"), "ArmTrapAlone();"));
  EXPECT_EQ(listed.exit_code, 0); // end of input: code 0 is raised

  const ChildResult quiet = RunForStandardError(TRAPPROC_PATH, {}, {"KESTRUNE_LIST_UNBOUND"});
  EXPECT_EQ(quiet.output, "") << Describe(quiet);
}

// A set-user-ID program takes no instructions from the environment of whoever starts it: a
// copy of trapproc owned by another user, with the set-user-ID bit, lists nothing with
// KESTRUNE_LIST_UNBOUND=1, where the plain copy lists its arming.
TEST(ListUnbound, SetUserIdProgramIgnoresTheVariable) {
  if (geteuid() != 0) GTEST_SKIP() << "making a set-user-ID program of another user needs root";
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/setuid.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
  struct statvfs mount;
  ASSERT_EQ(statvfs(dir.c_str(), &mount), 0);
  const std::string copy = dir + "/trapproc";
  {
    std::ifstream from(TRAPPROC_PATH, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
  }
  // The owner is the overflow user, whose id every Linux system keeps unused by people.
  const bool owned = chown(copy.c_str(), 65534, 65534) == 0;
  const bool marked = owned && chmod(copy.c_str(), 04755) == 0;
  const ChildResult plain = RunForStandardError(TRAPPROC_PATH, {}, {"KESTRUNE_LIST_UNBOUND=1"});
  const ChildResult set_id = RunForStandardError(copy, {}, {"KESTRUNE_LIST_UNBOUND=1"});
  unlink(copy.c_str());
  rmdir(dir.c_str());
  if ((mount.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << dir << " is mounted nosuid";
  if (!marked) GTEST_SKIP() << "cannot give a program to another user here (a user namespace?)";
  ASSERT_NE(plain.output, "") << "the plain run lists nothing to compare with";
  EXPECT_EQ(set_id.output, "") << Describe(set_id);
  EXPECT_EQ(set_id.exit_code, plain.exit_code);
}

} // namespace
