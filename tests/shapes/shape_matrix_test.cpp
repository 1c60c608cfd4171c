// SPDX-License-Identifier: MIT
// The shape scenarios in every build mode of this build: each program runs as a child
// process, and every byte it writes and its return code are checked.
#include "case_names.h"
#include "shape_programs.h"
#include "shape_test_support.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kestrune_test;

const std::string kShapeSource = SourcePath("tests/shapes/shapes_main.cpp");

std::string Times(int n, const std::string &text) {
  std::string all;
  for (int i = 0; i < n; ++i)
    all += text;
  return all;
}

struct ShapeCase {
  const char *program; // "shapes", "shapes_comdat", "shapes_facts" or "shapes_checked"
  const char *scenario;
  std::string output; // with the report addresses masked
  int code;
};

const ShapeCase kShapeCases[] = {
    {"shapes", "straight", kDivisionReport + "kept 41\r\nchanged 1\r\n", 21},
    {"shapes", "two-pairs", Times(2, kDivisionReport) + "first 1\r\nsecond 1\r\ndividend 0\r\n",
     22},
    {"shapes", "loop", Times(3, kDivisionReport) + "sum 33\r\nrounds 10\r\nkept 41\r\n", 23},
    {"shapes", "rotated", Times(3, kDivisionReport) + "sum 9\r\ndone 6\r\nneighbour 20\r\n", 24},
    {"shapes", "unrolled", Times(6, kDivisionReport) + "sum 99\r\nrounds 16\r\nquotients 127\r\n",
     25},
    {"shapes", "stack-arguments",
     kDivisionReport + "first 78\r\nsecond 3456\r\nthird 3333\r\nlow 1111\r\nhigh 2222\r\n"
                       "marks 7900\r\n",
     26},
    {"shapes", "deep", kDivisionReport + "kept 17\r\nchanged 1\r\ncalls 50\r\n", 27},
    {"shapes", "lambda", kDivisionReport + "a 20\r\nb -1\r\nc 25\r\n", 28},
    {"shapes", "member", Times(2, kDivisionReport) + "a 30\r\nb -1\r\nc -2\r\nd 11\r\n", 29},
    {"shapes", "cold", kDivisionReport + kNumericReport + "stage 1\r\ninner 1\r\n", 30},
    {"shapes", "long", kDivisionReport + "kept 5\r\nchanged 1\r\n", 31},
    // Binds nothing: the error ends the program; the buffered text follows the report.
    {"shapes", "lone", kPointerReport + "armed\r\n", 204},
    // Every level arms; the fault at the bottom resumes there, in every mode.
    {"shapes", "recursion", kDivisionReport + "result 6\r\nreturns 6\r\nintact 6\r\n", 32},
    // The trap names a recovery point of a function that has returned: no resume into it.
    {"shapes", "dead-frame", kDivisionReport + "passes 1\r\n", 200},
    {"shapes", "dead-frame-halt", "passes 1\r\n", 5},
    // The error on another thread ends the process; it never resumes there.
    {"shapes", "thread", kPointerReport + "armed\r\n", 204},
    {"shapes", "divide-and-error", kDivisionReport + kNumericReport + "total 3\r\n", 35},
    {"shapes", "jump-out", kDivisionReport + "outer trap back 1\r\nstage 1\r\n", 37},
    {"shapes_comdat", "inline-sites",
     Times(5, kDivisionReport) + "a 5\r\nb -1\r\nloop 34\r\nrounds 6\r\nc 3\r\nd 8\r\n", 41},
    {"shapes_comdat", "two-units", Times(4, kDivisionReport) + "here -681\r\nthere -807\r\n", 42},
    // Nothing the compiler proves inside a stretch outlives a resume, and every arming reaches
    // its recovery point.
    {"shapes_facts", "condition", kRangeReport + "negative\r\nnot negative 5\r\n", 51},
    {"shapes_facts", "non-null", kMemoryReport + "null\r\nstored 6\r\n", 52},
    {"shapes_facts", "jump-table", kRangeReport + kDivisionReport + "sum 414\r\nerrors 2\r\n", 53},
    {"shapes_facts", "masked-table", kRangeReport + kDivisionReport + "sum 229\r\nerrors 2\r\n",
     54},
    {"shapes_facts", "unreachable-default",
     kRangeReport + kDivisionReport + "sum 229\r\nerrors 2\r\n", 55},
    {"shapes_facts", "switch-loop",
     Times(3, kRangeReport) + "worked 4\r\nskipped 3\r\npassed 7\r\n", 56},
    {"shapes_facts", "computed-goto",
     kDivisionReport + kRangeReport + "accumulator 8\r\npc 7\r\nrounds 3\r\n", 57},
    {"shapes_facts", "counted-loop", kRangeReport + "sum 9\r\nrounds 5\r\n", 58},
    {"shapes_facts", "always-raises", kRangeReport + "stage 1\r\n", 59},
    {"shapes_facts", "many-branches", kDivisionReport + "stage 2\r\n", 60},
    {"shapes_facts", "foreign-instructions",
     kDivisionReport + kRangeReport + "first 1\r\nsecond 1\r\n", 61},
    // The failed check's operands, and a store made before it, as they were.
    {"shapes_checked", "divisor", kDivisionReport + "divisor zero\r\nquotient 20\r\n", 71},
    {"shapes_checked", "index", kRangeReport + "index out of bounds\r\nelement 30\r\n", 72},
    {"shapes_checked", "store-before-check", kDivisionReport + "stage 1\r\nstage 2\r\n", 73},
};

struct ShapeRun {
  ShapeProgram program;
  const ShapeCase *shape;
};

void PrintTo(const ShapeRun &run, std::ostream *os) {
  *os << run.program.mode << " " << run.shape->scenario;
}

std::string TestName(const std::string &mode, const std::string &what) {
  std::string name = mode + "_" + what;
  for (char &c : name)
    if (c == '-') c = '_';
  return name;
}

std::vector<ShapeRun> AllRuns() {
  std::vector<ShapeRun> runs;
  for (const ShapeProgram &program : kShapePrograms)
    for (const ShapeCase &shape : kShapeCases)
      if (std::string(program.name) == shape.program) runs.push_back({program, &shape});
  return runs;
}

class Shape : public testing::TestWithParam<ShapeRun> {};

TEST_P(Shape, RunsAsWritten) {
  const ShapeRun &run = GetParam();
  const ChildResult result = RunProgram(run.program.path, {run.shape->scenario}, {}, 10000);
  EXPECT_EQ(MaskAddresses(result.output).text, run.shape->output) << Describe(result);
  EXPECT_EQ(result.exit_code, run.shape->code);
  EXPECT_FALSE(result.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Modes, Shape, testing::ValuesIn(AllRuns()), [](const auto &p) {
  return TestName(p.param.program.mode, p.param.shape->scenario);
});

// What each shape program's listing of unbound armings holds: the scenario run while it is
// listed, with its return code, and whether the lone arming of shapes_main.cpp is in it.
struct ListingCase {
  const char *program, *scenario;
  int code;
  bool lone;
};

const ListingCase kListingCases[] = {
    {"shapes", "straight", 21, true},
    {"shapes_comdat", "two-units", 42, false},
    {"shapes_facts", "condition", 51, false},
    {"shapes_checked", "divisor", 71, false},
};

class ShapeProgramTest : public testing::TestWithParam<ShapeProgram> {
protected:
  const ListingCase &Listing() const {
    for (const ListingCase &listing : kListingCases)
      if (std::string(GetParam().name) == listing.program) return listing;
    ADD_FAILURE() << "no listing case for " << GetParam().name;
    return kListingCases[0];
  }
};

// With KESTRUNE_LIST_UNBOUND=1 start-up lists the one arming that binds nothing, the lone
// one, at an address that addr2line places on its line; every other arming binds. Without
// the variable nothing is written to standard error.
TEST_P(ShapeProgramTest, ListsOnlyTheLoneArming) {
  const std::string path = GetParam().path;
  const ListingCase &listing = Listing();
  const ChildResult listed =
      RunForStandardError(path, {listing.scenario}, {"KESTRUNE_LIST_UNBOUND=1"});
  std::vector<std::string> others;
  const std::vector<UnboundArming> armings = ParseUnbound(listed.output, &others);
  EXPECT_TRUE(others.empty()) << Describe(listed);
  if (!listing.lone) {
    EXPECT_TRUE(armings.empty()) << Describe(listed);
  } else {
    ASSERT_EQ(armings.size(), 1u) << Describe(listed);
    EXPECT_EQ(RealPath(armings[0].path), RealPath(path));
    const std::vector<int> lines = LinesAt(path, armings[0].address, "shapes_main.cpp");
    ASSERT_FALSE(lines.empty()) << AddressText(armings[0].address);
    EXPECT_EQ(lines.front(), MarkerLine(kShapeSource, "lone-arming"));
  }
  EXPECT_EQ(listed.exit_code, listing.code);

  const ChildResult quiet =
      RunForStandardError(path, {listing.scenario}, {"KESTRUNE_LIST_UNBOUND"});
  EXPECT_EQ(quiet.output, "") << Describe(quiet);
  EXPECT_EQ(quiet.exit_code, listing.code);
}

INSTANTIATE_TEST_SUITE_P(Modes, ShapeProgramTest, testing::ValuesIn(kShapePrograms),
                         [](const auto &p) { return TestName(p.param.mode, p.param.name); });

#ifdef KESTRUNE_PROFILE_SCRIPT
// shapes_facts built with profile-guided optimisation after training runs of every scenario,
// each of whose traps fire: the resume is an edge the profile must agree with, and the
// recovery points, never reached in training but by a resume, are the code the profile calls
// cold (GCC splits it off into the function's cold part; Clang with -fsplit-machine-functions
// too). The build must succeed and every scenario run as written.
struct ProfileVariant {
  const char *name;
  const char *use_flags;
};

const ProfileVariant kProfileVariants[] = {
    {"Pgo", "-Wno-missing-profile"},
    {"PgoSplit", "-fsplit-machine-functions"},
};

void PrintTo(const ProfileVariant &variant, std::ostream *os) {
  *os << variant.name;
}

std::vector<ProfileVariant> ProfileVariants() {
  const std::string compiler = KESTRUNE_PROFILE_COMPILER;
  if (compiler == "Clang") return {{"Pgo", ""}, kProfileVariants[1]};
  return {kProfileVariants[0]}; // GCC splits cold code off by itself
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

class ProfileGuided : public testing::TestWithParam<ProfileVariant> {};

TEST_P(ProfileGuided, BuildsAndRunsAsWritten) {
  const std::string dir = std::string(KESTRUNE_PROFILE_DIR) + "/" + GetParam().name;
  std::vector<std::string> args = {KESTRUNE_PROFILE_SCRIPT,   dir,
                                   KESTRUNE_PROFILE_COMPILER, KESTRUNE_PROFILE_CXX,
                                   KESTRUNE_PROFILE_PROFDATA, KESTRUNE_PROFILE_FLAGS,
                                   GetParam().use_flags,      KESTRUNE_PROFILE_LIBRARIES};
  for (const std::string &source : Words(KESTRUNE_PROFILE_SOURCES))
    args.push_back(source);
  args.push_back("--");
  std::vector<const ShapeCase *> cases;
  for (const ShapeCase &shape : kShapeCases)
    if (std::string(shape.program) == "shapes_facts") cases.push_back(&shape);
  for (const ShapeCase *shape : cases)
    args.push_back(shape->scenario);
  const ChildResult built = RunProgram("/bin/sh", args, {}, 280000);
  ASSERT_EQ(built.exit_code, 0) << ReadFile(dir + "/build.log");
  for (const ShapeCase *shape : cases) {
    const ChildResult result = RunProgram(dir + "/program", {shape->scenario}, {}, 10000);
    EXPECT_EQ(MaskAddresses(result.output).text, shape->output) << shape->scenario << "\n"
                                                                << Describe(result);
    EXPECT_EQ(result.exit_code, shape->code) << shape->scenario;
  }
}

INSTANTIATE_TEST_SUITE_P(Profile, ProfileGuided, testing::ValuesIn(ProfileVariants()),
                         kestrune_test::NameOfCase());
#endif

std::vector<ShapeProgram> ShapesPrograms() {
  std::vector<ShapeProgram> programs;
  for (const ShapeProgram &program : kShapePrograms)
    if (std::string(program.name) == "shapes") programs.push_back(program);
  return programs;
}

class NoWritableCode : public testing::TestWithParam<ShapeProgram> {};

// A program whose trap has fired and resumed, waiting in a read: no mapping of the process is
// writable and executable.
TEST_P(NoWritableCode, AfterAResume) {
  std::vector<std::string> both;
  bool looked = false;
  ChildOptions options;
  options.args = {"resumed-read"};
  options.input = Input::Pipe;
  Step step;
  step.wait_for = "waiting\n";
  step.send = "5\n";
  step.on_reached = [&](int pid) {
    both = WritableExecutableMappings(pid);
    looked = true;
  };
  options.script = {step};
  const ChildResult result = RunChild(GetParam().path, options);
  EXPECT_EQ(MaskAddresses(result.output).text, kDivisionReport + "waiting\nread 5\r\n")
      << Describe(result);
  EXPECT_EQ(result.exit_code, 36);
  ASSERT_TRUE(looked) << Describe(result);
  std::string listing;
  for (const std::string &line : both)
    listing += line + "\n";
  EXPECT_TRUE(both.empty()) << listing;
}

INSTANTIATE_TEST_SUITE_P(Modes, NoWritableCode, testing::ValuesIn(ShapesPrograms()),
                         [](const auto &p) { return std::string(p.param.mode); });

} // namespace
