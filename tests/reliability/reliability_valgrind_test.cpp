// SPDX-License-Identifier: MIT
// Both demonstrations under Valgrind's memcheck: the same bytes and return code as without
// it, and no error, leak or invalid access (which would make the return code 99).
//
// One option is needed: by default Valgrind brings the instruction pointer up to date only at
// memory accesses, so a division fault would be reported at an earlier instruction of its
// block, and the report line would name another address. --vex-iropt-register-updates=
// allregs-at-each-insn keeps it exact. The signal handler's edit of the interrupted context
// needs nothing (the thread builds the error entry's call frame itself, with ordinary stack
// growth), and neither do the recovery records, which are never written.
//
// Valgrind 3.19 gives up on the DWARF 5 debugging information that Clang 14 writes, so it runs
// a copy of each program without its debugging sections (the symbol table stays, for the
// names in its messages).
#include "case_names.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrune_test;
using reliability::TemporaryPath;

struct Demo {
  const char *name;
  const char *path;
  const char *input;
  int return_code;
};

void PrintTo(const Demo &demo, std::ostream *os) {
  *os << demo.name;
}

class UnderValgrind : public testing::TestWithParam<Demo> {};

TEST_P(UnderValgrind, GivesTheNormalOutputAndReturnCode) {
  if (reliability::kSanitized) GTEST_SKIP() << "Valgrind cannot run a sanitized program";
  const Demo &demo = GetParam();
  ChildOptions options;
  options.input_data = demo.input;
  const ChildResult plain = RunChild(demo.path, options);
  ASSERT_EQ(plain.exit_code, demo.return_code) << Describe(plain);

  TemporaryPath copy(demo.name);
  ChildOptions strip;
  strip.args = {"--strip-debug", demo.path, copy.path()};
  strip.input = Input::DevNull;
  const ChildResult stripped = RunChild(OBJCOPY_PATH, strip);
  ASSERT_EQ(stripped.exit_code, 0) << Describe(stripped);

  options.args = {"--quiet",
                  "--error-exitcode=99",
                  "--leak-check=full",
                  "--errors-for-leak-kinds=definite,indirect,possible",
                  "--vex-iropt-register-updates=allregs-at-each-insn",
                  copy.path()};
  options.timeout_ms = 120000;
  const ChildResult checked = RunChild(VALGRIND_PATH, options);
  EXPECT_EQ(checked.signal, 0) << Describe(checked);
  EXPECT_EQ(checked.exit_code, demo.return_code) << Describe(checked);
  EXPECT_EQ(checked.output, plain.output);
}

INSTANTIATE_TEST_SUITE_P(Demos, UnderValgrind,
                         testing::Values(Demo{"trapdiv", TRAPDIV_PATH, "", 0},
                                         Demo{"trapproc", TRAPPROC_PATH, "5\n", 5}),
                         kestrune_test::NameOfCase());

} // namespace
