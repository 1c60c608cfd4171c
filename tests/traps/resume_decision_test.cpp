// SPDX-License-Identifier: MIT
// Whether and where a trapped error resumes, seen from outside: each scenario runs as a child
// process, built with frame pointers and without, and every byte it writes and its return code
// are checked.
#include "child_process.h"
#include "scenario_checks.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using namespace kestrune_test;

const std::string kScenarioSource = SourcePath("tests/traps/resume_decision_scenarios.cpp");
const std::string kDivisionReport = MaskedReport(200, "Division by zero");

struct Build {
  const char *name;
  const char *path;
};

const Build kBuilds[] = {
    {"FramePointers", RESUME_DECISION_SCENARIOS_PATH},
    {"OmitFramePointer", RESUME_DECISION_SCENARIOS_NOFP_PATH},
};

void PrintTo(const Build &build, std::ostream *os) {
  *os << build.name;
}

// Whether the program has the block form of the pair, under which a passed recovery point
// disarms its trap, and a trap resumes only in the activation of the function that armed it.
bool HasBlockPairs(const Build &build) {
  const ChildResult result = RunProgram(build.path, {"arming-form"});
  return result.output.rfind("block pairs 1", 0) == 0;
}

// Whether leaving the pair's block by a return disarms its trap (not under Clang 14, whose
// asm goto cannot share a function with a cleanup; a documented limit).
bool LeavesAtScopeEnd(const Build &build) {
  const ChildResult result = RunProgram(build.path, {"arming-form"});
  return result.output == "block pairs 1, left at scope end 1\n";
}

// --- A trap whose function has returned -----------------------------------------------------

// How the arming function's stretch ends before it returns.
struct Leaving {
  const char *name;
  const char *how;
  bool seen_without_cleanup; // left where the pair's block has no cleanup (Clang before 19)
  const char *output;        // what Step writes
};

const Leaving kLeavings[] = {
    {"Return", "return", false, "armed\n"},
    {"Break", "break", false, "armed\n"},
    {"Goto", "goto", false, "armed\n"},
    {"Throw", "throw", false, "armed\n"},
    // The library's longjmp takes the stretch off the chain under every compiler.
    {"Longjmp", "longjmp", true, "armed\n"},
    {"Completed", "completed", true,
     "armed\nstretch completed\nafter the recovery point, pass 1\n"},
};

// Where the later error comes.
struct Later {
  const char *name;
  const char *where;
  const char *marker; // the line of the error the report must name
  // The arming function and the later error's share the call site and the depth: the returned
  // frame's stack pointer and return address are the later activation's too, so only a stretch
  // seen to be left tells the two apart.
  bool same_frame;
};

const Later kLaters[] = {
    // The later error comes from below the returned frame's stack pointer, 20 calls down,
    // where other calls have written over its return address.
    {"Deeper", "deeper", "descend-divide", false},
    // The same, but the returned frame's return address may be left in place by the frames
    // below (unoptimised Clang without frame pointers does).
    {"WrappedDeeper", "wrapped-deeper", "descend-divide", true},
    // From below a frame that covers the returned one where it was, leaving its activation
    // as it was but for the return address: under Clang before 19 only that address tells.
    {"CoveredDeeper", "covered-deeper", "descend-divide", false},
    // From above it, 64 frames of 1 KiB up, with the returned frame's memory untouched below.
    {"Above", "above", "caller-divide", false},
    // From the same function at the same call site: in its own body, and 20 calls further down.
    {"SameSite", "same-site", "step-divide", true},
    {"SameSiteDeeper", "same-site-deeper", "descend-divide", true},
};

void PrintTo(const Leaving &leaving, std::ostream *os) {
  *os << leaving.how;
}
void PrintTo(const Later &later, std::ostream *os) {
  *os << later.where;
}

class ReturnedFrame : public testing::TestWithParam<std::tuple<Leaving, Later, Build>> {};

// A function arms and leaves its stretch, then returns; a later error must not resume in it.
// The program ends with the error's report and code, and nothing after the report. Where the
// pair's block has no cleanup (Clang before 19) a stretch left by a return, a break, a goto or
// an exception stays on the chain, and a new activation of the same function at the same place
// is taken for it: the README says so, and those cases are not run there.
TEST_P(ReturnedFrame, LaterErrorDoesNotResume) {
  const auto &[leaving, later, build] = GetParam();
  if (later.same_frame && !HasBlockPairs(build))
    GTEST_SKIP() << "needs the block form of the trap pair";
  if (later.same_frame && !leaving.seen_without_cleanup && !LeavesAtScopeEnd(build))
    GTEST_SKIP() << "a stretch left early stays open under this compiler (Clang before 19)";
  const std::string argument = std::string(leaving.how) + "/" + later.where;
  const ChildResult result = RunProgram(build.path, {"returned-frame", argument});
  const MaskedOutput masked =
      ExpectMaskedEnding(result, std::string(leaving.output) + kDivisionReport, 200);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  ExpectFaultsAt(build.path, kScenarioSource, masked.addresses, {later.marker});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReturnedFrame,
                         testing::Combine(testing::ValuesIn(kLeavings), testing::ValuesIn(kLaters),
                                          testing::ValuesIn(kBuilds)),
                         [](const testing::TestParamInfo<std::tuple<Leaving, Later, Build>> &test) {
                           return std::string(std::get<0>(test.param).name) + "Then" +
                                  std::get<1>(test.param).name + "_" + std::get<2>(test.param).name;
                         });

// --- Two recovery points in reach of one arming ---------------------------------------------

struct ReachCase {
  const char *shape;
  std::string output;
  int code;
};

void PrintTo(const ReachCase &c, std::ostream *os) {
  *os << c.shape;
}

const ReachCase kReachCases[] = {
    // A goto out of the first stretch to the second arming: the fault in the first resumes at the
    // first recovery point, and the code between the two runs before the second stretch.
    {"goto",
     kDivisionReport + "after the first recovery point: stage 1\n" + kDivisionReport +
         "after the second recovery point: stage 30\n",
     4},
    // A break out of a stretch in a loop into the stretch around the loop: every round's fault
    // resumes in its round, and the loop runs to its end.
    {"break",
     kDivisionReport + "round 1 resumed: stage 10\n" + kDivisionReport +
         "round 2 resumed: stage 20\nafter the loop\n"
         "after the outer recovery point: TrapAddress nil 1\n",
     5},
};

class TwoRecoveryPoints : public testing::TestWithParam<std::tuple<ReachCase, Build>> {};

TEST_P(TwoRecoveryPoints, FaultResumesAtItsOwnRecoveryPoint) {
  const auto &[c, build] = GetParam();
  ExpectMaskedEnding(RunProgram(build.path, {"two-recovery-points", c.shape}), c.output, c.code);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TwoRecoveryPoints,
                         testing::Combine(testing::ValuesIn(kReachCases),
                                          testing::ValuesIn(kBuilds)),
                         [](const testing::TestParamInfo<std::tuple<ReachCase, Build>> &test) {
                           return std::string(std::get<0>(test.param).shape) + "_" +
                                  std::get<1>(test.param).name;
                         });

} // namespace
