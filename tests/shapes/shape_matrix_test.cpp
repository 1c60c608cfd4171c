// The shape scenarios in every build mode of this build: each program runs as a child
// process, and every byte it writes and its return code are checked.
#include "shape_programs.h"
#include "shape_test_support.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrune_test;

const std::string kShapeSource = std::string(KESTRUNE_SOURCE_DIR) + "/tests/shapes/shapes_main.cpp";

std::string Times(int n, const std::string &text) {
  std::string all;
  for (int i = 0; i < n; ++i)
    all += text;
  return all;
}

struct ShapeCase {
  const char *program; // "shapes" or "shapes_comdat"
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
    {"shapes_comdat", "inline-sites",
     Times(5, kDivisionReport) + "a 5\r\nb -1\r\nloop 34\r\nrounds 6\r\nc 3\r\nd 8\r\n", 41},
    {"shapes_comdat", "two-units", Times(4, kDivisionReport) + "here -681\r\nthere -807\r\n", 42},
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

class ShapeProgramTest : public testing::TestWithParam<ShapeProgram> {
protected:
  bool IsComdat() const { return std::string(GetParam().name) == "shapes_comdat"; }
  const char *Scenario() const { return IsComdat() ? "two-units" : "straight"; }
};

// With KESTRUNE_LIST_UNBOUND=1 start-up lists the one arming that binds nothing, the lone
// one, at an address that addr2line places on its line; without it, nothing is written to
// standard error.
TEST_P(ShapeProgramTest, ListsOnlyTheLoneArming) {
  const std::string path = GetParam().path;
  const ChildResult listed = RunForStandardError(path, {Scenario()}, {"KESTRUNE_LIST_UNBOUND=1"});
  std::vector<std::string> others;
  const std::vector<UnboundArming> armings = ParseUnbound(listed.output, &others);
  EXPECT_TRUE(others.empty()) << Describe(listed);
  if (IsComdat()) {
    EXPECT_TRUE(armings.empty()) << Describe(listed);
  } else {
    ASSERT_EQ(armings.size(), 1u) << Describe(listed);
    EXPECT_EQ(RealPath(armings[0].path), RealPath(path));
    const std::vector<int> lines = LinesAt(path, armings[0].address, "shapes_main.cpp");
    ASSERT_FALSE(lines.empty()) << AddressText(armings[0].address);
    EXPECT_EQ(lines.front(), MarkerLine(kShapeSource, "lone-arming"));
  }
  EXPECT_EQ(listed.exit_code, IsComdat() ? 42 : 21);

  const ChildResult quiet = RunForStandardError(path, {Scenario()}, {"KESTRUNE_LIST_UNBOUND"});
  EXPECT_EQ(quiet.output, "") << Describe(quiet);
  EXPECT_EQ(quiet.exit_code, IsComdat() ? 42 : 21);
}

INSTANTIATE_TEST_SUITE_P(Modes, ShapeProgramTest, testing::ValuesIn(kShapePrograms),
                         [](const auto &p) { return TestName(p.param.mode, p.param.name); });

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
