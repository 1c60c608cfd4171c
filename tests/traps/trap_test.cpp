// SPDX-License-Identifier: MIT
// ArmTrap() and RecoveryPoint() seen from outside: each scenario runs as a child process and
// every byte it writes, and its return code, is checked. The scenarios narrate with direct
// writes, so their lines and the report lines come in program order.
#include "case_names.h"
#include "child_process.h"
#include "scenario_checks.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace kestrune_test;

const std::string kProgram = TRAP_SCENARIOS_PATH;
const std::string kScenarioSource = SourcePath("tests/traps/trap_scenarios.cpp");
const std::string kPlaceholder = kAddressPlaceholder;

const std::string kDivisionReport = MaskedReport(200, "Division by zero");

ChildResult RunScenario(const std::string &scenario, const std::string &argument = "",
                        long stack_limit_bytes = 8L << 20, int timeout_ms = 20000) {
  return RunProgram(kProgram, {scenario, argument}, {}, timeout_ms, stack_limit_bytes);
}

// --- Resuming after a fault ----------------------------------------------------------------

// A fault in a stretch armed in main: the report, then main goes on after the recovery
// point with the volatile locals as they were, and ends with its own halt code.
TEST(Resume, ArmedInMain) {
  const MaskedOutput masked = ExpectMaskedEnding(
      RunScenario("in-main"), kDivisionReport + "resumed in main: kept 41, changed 1\n", 4);
  ExpectFaultsAt(kProgram, kScenarioSource, masked.addresses, {"main-divide"});
}

// The fault happens 100 calls below the arming function: the resume drops those frames,
// the arming function returns normally, and its caller finds its own values intact.
TEST(Resume, FaultFarBelowTheArmingFunction) {
  const MaskedOutput masked = ExpectMaskedEnding(
      RunScenario("nested"),
      kDivisionReport + "resumed in the arming function: kept 17, changed 1, calls 100\n"
                        "back in the caller: 3001 5002 7003 11004 13005 17006\n",
      5);
  ExpectFaultsAt(kProgram, kScenarioSource, masked.addresses, {"descend-divide"});
}

// Each arming binds to its own recovery point, resets Fired and saves the arming function's
// stack and frame; each fault resumes after its own recovery point.
TEST(Resume, TwoPairsEachBindTheirOwnRecoveryPoint) {
  const std::string bound = " arming: context for it 1, signature 1, rsp 1, rbp 1\n";
  const MaskedOutput masked = ExpectMaskedEnding(
      RunScenario("two-pairs"),
      "first" + bound + kDivisionReport + "after the first recovery point\n" + "second" + bound +
          "second record another 1\n" + kDivisionReport + "after the second recovery point\n",
      6);
  ExpectFaultsAt(kProgram, kScenarioSource, masked.addresses,
                 {"first-pair-divide", "second-pair-divide"});
}

// --- Many faults ---------------------------------------------------------------------------

std::vector<long> Numbers(const std::string &output, const std::string &label) {
  std::vector<long> numbers;
  std::size_t at = output.find("\n" + label + " ");
  if (at == std::string::npos) return numbers;
  const std::size_t start = at + label.size() + 2;
  std::istringstream line(output.substr(start, output.find('\n', start) - start));
  for (std::string word; line >> word;)
    numbers.push_back(std::stol(word, nullptr, label == "stack pointer" ? 16 : 10));
  return numbers;
}

// 100,000 rounds of arm, fault, report, resume, InstallHandler in one process: every fault
// survived and reported alike, and from round 1,000 on, at each of the samples up to the last
// round, the process has the same descriptors and stack pointer, and less than 64 KiB more
// anonymous memory than at round 1,000. The memory is counted from the page tables, exactly;
// 64 KiB over 99,000 rounds is less than a byte a round.
TEST(ManyFaults, EveryFaultSurvivedInBoundedResources) {
  const ChildResult result = RunScenario("many-faults", "100000", 8L << 20, 240000);
  ASSERT_EQ(result.exit_code, 0) << Describe(result);
  const std::string out = "\n" + result.output;
  EXPECT_NE(out.find("\nsurvived 100000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nreports 100000, differing 0\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\nfirst report Turbo runtime error 200 \\(Division by zero\\) at "
                      "[0-9A-F]{4}:[0-9A-F]{4}\\.\r\n")))
      << out;
  EXPECT_NE(out.find("\nafter rounds 1000 25000 50000 75000 100000:\n"), std::string::npos) << out;

  const std::vector<long> descriptors = Numbers(out, "descriptors");
  const std::vector<long> stack = Numbers(out, "stack pointer");
  const std::vector<long> anonymous = Numbers(out, "anonymous kB");
  ASSERT_EQ(descriptors.size(), 5u) << out;
  ASSERT_EQ(stack.size(), 5u) << out;
  ASSERT_EQ(anonymous.size(), 5u) << out;
  EXPECT_GT(descriptors[0], 0);
  EXPECT_GT(anonymous[0], 0);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(descriptors[i], descriptors[0]) << "sample " << i;
    EXPECT_EQ(stack[i], stack[0]) << "sample " << i;
    EXPECT_LT(anonymous[i] - anonymous[0], 64) << "sample " << i << "\n" << out;
  }
}

// --- Without the handler -------------------------------------------------------------------

class SecondFault : public testing::TestWithParam<std::tuple<const char *, const char *>> {};

// The resume leaves the handler out of the exit chain; without InstallHandler the next fault
// is the runtime's own error and ends the program, armed or not.
TEST_P(SecondFault, EndsWithTheRuntimesLine) {
  const auto &[argument, marker] = GetParam();
  const MaskedOutput masked =
      ExpectMaskedEnding(RunScenario("second-fault", argument),
                         kDivisionReport + "resumed, handler in the slot 0\n" +
                             "Runtime error 200 at " + kPlaceholder + ".\r\n",
                         200);
  ASSERT_EQ(masked.addresses.size(), 2u);
  ExpectFaultAt(kProgram, kScenarioSource, masked.addresses[1], marker);
}

INSTANTIATE_TEST_SUITE_P(Arming, SecondFault,
                         testing::Values(std::make_tuple("", "second-fault"),
                                         std::make_tuple("rearmed", "second-fault-armed")),
                         [](const auto &p) {
                           return std::string(std::get<0>(p.param)).empty() ? "NotRearmed"
                                                                            : "Rearmed";
                         });

// --- Halts ---------------------------------------------------------------------------------

// A halt in the stretch is caught without a report: the program resumes with ExitCode the
// halt's code, and the halt did not pass the exit chain on.
TEST(Halt, CaughtInTheStretch) {
  const ChildResult result = RunScenario("catch-halt");
  EXPECT_EQ(result.output, "resumed: changed 1, ExitCode 3, ErrorAddress 0, IoResult 0, "
                           "slot empty 1, TrapAddress nil 1\n")
      << Describe(result);
  EXPECT_EQ(result.exit_code, 7);
}

// A counter that lives across the stretch counts every round whose halt was caught: a copy
// left in a register and stored only on the path that falls through would make each resume
// see a stale count (and the loop never end, or end early).
TEST(Halt, CaughtInEveryRoundOfACountedLoop) {
  const ChildResult result = RunScenario("caught-halts");
  EXPECT_EQ(result.output, "1000\r\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.timed_out);
}

struct EndCase {
  const char *name;
  const char *argument;
  std::string second_pass; // empty: the end does not resume
  int return_code;
};

void PrintTo(const EndCase &c, std::ostream *os) {
  *os << c.argument;
}

const std::string kFirstPass = "in the stretch\n"
                               "after the recovery point, pass 1: ExitCode 0, ErrorAddress 0, "
                               "TrapAddress names it 0, nil 1\n";

const EndCase kEndCases[] = {
    {"HaltZero", "halt:0", "", 0},
    {"HaltFive", "halt:5", "", 5},
    {"Exit", "exit:5", "", 5},
    {"ReturnFromMain", "return:6", "", 6},
};

class ProgramEnd : public testing::TestWithParam<EndCase> {};

// Passing a recovery point without a fault leaves its stretch and puts back the TrapAddress its
// arming found (nil): the end of the program, by a halt, exit() or a return from main, does
// not come back to it.
TEST_P(ProgramEnd, DoesNotComeBackToAPassedRecoveryPoint) {
  const EndCase &c = GetParam();
  const ChildResult result = RunScenario("catch-end", c.argument);
  EXPECT_EQ(result.output, kFirstPass + c.second_pass) << Describe(result);
  EXPECT_EQ(result.exit_code, c.return_code);
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramEnd, testing::ValuesIn(kEndCases), NameOfCase());

// --- A trap procedure in front of a recovery point -----------------------------------------

class WatcherInFront : public testing::TestWithParam<std::tuple<const char *, int>> {};

// The trap procedure sees the code, puts the saved record back, and the same dispatch then
// resumes the program after the recovery point.
TEST_P(WatcherInFront, HandsOverToTheSavedRecoveryPoint) {
  const auto &[how, code] = GetParam();
  const std::string watcher = "watcher: ExitCode " + std::to_string(code) +
                              ", ErrorAddress 0, dispatched to the watcher 1\n";
  const std::string resumed = "resumed: ExitCode " + std::to_string(code) + ", TrapAddress nil 1\n";
  ExpectMaskedEnding(RunScenario("watcher-restores", how),
                     (code == 200 ? kDivisionReport : std::string()) + watcher + resumed, 8);
}

INSTANTIATE_TEST_SUITE_P(Ends, WatcherInFront,
                         testing::Values(std::make_tuple("divide", 200),
                                         std::make_tuple("halt", 4)),
                         [](const auto &p) { return std::string(std::get<0>(p.param)); });

// --- Long stretches -----------------------------------------------------------------------

struct ReachCase {
  const char *name;
  const char *argument;
  std::string output;
  int return_code;
};

void PrintTo(const ReachCase &c, std::ostream *os) {
  *os << c.argument;
}

const std::string kIntact = "; rsp kept 1, rbp kept 1, kept 23, values 15\n";
const std::string kCallerIntact = "back in the caller: 3001 5002 7003 11004 13005\n";

const ReachCase kReachCases[] = {
    // Beyond the 16 KiB a code scan would cover, and far beyond: bound, and a fault resumes.
    {"LongPasses", "16394/pass",
     "length 16394: bound the recovery point" + kIntact +
         "after the recovery point: kept 23, TrapAddress the sentinel\n" + kCallerIntact,
     10},
    {"LongResumes", "16394/fault",
     "length 16394: bound the recovery point" + kIntact + kDivisionReport +
         "after the recovery point: kept 23, TrapAddress the sentinel\n" + kCallerIntact,
     10},
    {"VeryLongResumes", "200000/fault",
     "length 200000: bound the recovery point" + kIntact + kDivisionReport +
         "after the recovery point: kept 23, TrapAddress the sentinel\n" + kCallerIntact,
     10},
};

class Reach : public testing::TestWithParam<ReachCase> {};

TEST_P(Reach, AnArmingBindsHoweverLongItsStretch) {
  const ReachCase &c = GetParam();
  ExpectMaskedEnding(RunScenario("reach", c.argument), c.output, c.return_code);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Reach, testing::ValuesIn(kReachCases), NameOfCase());

// --- Nesting -------------------------------------------------------------------------------

// Whether leaving a pair's block by a return leaves its stretch: not under Clang before 19,
// where a stretch left early stays on the chain until an enclosing one is left.
#if defined(__clang__) && __clang_major__ < 19
constexpr bool kLeftAtScopeEnd = false;
#else
constexpr bool kLeftAtScopeEnd = true;
#endif

struct NestCase {
  const char *name;
  const char *argument;
  std::string inner; // what the inner pair writes
  std::string after; // the line after it
};

void PrintTo(const NestCase &c, std::ostream *os) {
  *os << c.argument;
}

const std::string kInnerArming = "after the inner arming: TrapAddress another record\n";
const std::string kHelperStretch = "in the helper's stretch\n";
const std::string kHelperAfter = "after the helper's recovery point\n";
const std::string kBackAfterFault =
    "after the inner pair: ExitCode 200, TrapAddress the outer record 1\n";
const std::string kBackAfterPass =
    "after the inner pair: ExitCode 0, TrapAddress the outer record 1\n";

const NestCase kNestCases[] = {
    {"InnerFires", "inner/fires", kInnerArming + kDivisionReport, kBackAfterFault},
    {"InnerPasses", "inner/passes", kInnerArming, kBackAfterPass},
    {"CalledPairFires", "call/fires", kHelperStretch + kDivisionReport + kHelperAfter,
     kBackAfterFault},
    {"CalledPairPasses", "call/passes", kHelperStretch + kHelperAfter, kBackAfterPass},
    // Left by a return: under Clang before 19 TrapAddress still names the helper's record,
    // and the outer fault finds its frame gone and goes to the outer stretch all the same.
    {"CalledPairLeftByReturn", "call/returns", kHelperStretch,
     std::string("after the inner pair: ExitCode 0, TrapAddress the outer record ") +
         (kLeftAtScopeEnd ? "1" : "0") + "\n"},
};

class Nesting : public testing::TestWithParam<NestCase> {};

// However the inner pair ends, the outer stretch's next fault resumes at the outer recovery
// point, never "its stretch was left"; leaving the outer stretch then puts back the sentinel its
// arming found.
TEST_P(Nesting, TheOuterFaultGoesToTheOuterPair) {
  const NestCase &c = GetParam();
  // Under Clang before 19 the helper's activation stays the head of the chain after its return,
  // and the calls since may have written over it: the chain is then given up from there, the
  // outer stretch with it, and the fault ends the program with its report (the caller limits).
  if (!kLeftAtScopeEnd && std::string(c.argument) == "call/returns")
    GTEST_SKIP() << "a stretch left by a return stays on the chain under this compiler";
  ExpectMaskedEnding(RunScenario("nest", c.argument),
                     "after the outer arming: TrapAddress a record\n" + c.inner + c.after +
                         kDivisionReport +
                         "resumed at the outer recovery point 1: TrapAddress the sentinel 1\n"
                         "sentinel called: ExitCode 11\n",
                     11);
}

INSTANTIATE_TEST_SUITE_P(Cases, Nesting, testing::ValuesIn(kNestCases), NameOfCase());

// --- Other faults and ends of a stretch ----------------------------------------------------

struct KindCase {
  const char *name;
  const char *kind;
  long stack_limit_bytes;
  int code;
  const char *text; // null: no report
};

void PrintTo(const KindCase &c, std::ostream *os) {
  *os << c.name;
}

const KindCase kKindCases[] = {
    {"Division", "divide", 8L << 20, 200, "Division by zero"},
    {"StackOverflow", "stack", 8L << 20, 202, "Stack overflow error"},
    {"StackOverflowSmallStack", "stack", 1L << 20, 202, "Stack overflow error"},
    {"MemoryFault", "memory", 8L << 20, 216, "General Protection fault"},
    {"RunError", "error", 8L << 20, 106, "Invalid numeric format"},
    {"Halt", "halt", 8L << 20, 3, nullptr},
};

class StretchEnd : public testing::TestWithParam<KindCase> {};

// Twice in a row each kind of end is trapped and resumed. After the resume the volatile
// local keeps what the stretch gave it, ExitCode holds the code, ErrorAddress is nil, and
// the I/O failure left pending in the stretch has been cleared.
TEST_P(StretchEnd, TrappedAndResumedTwice) {
  const KindCase &c = GetParam();
  const std::string report = c.text == nullptr ? "" : MaskedReport(c.code, c.text);
  std::string expected;
  for (int round = 1; round <= 2; ++round)
    expected += report + "round " + std::to_string(round) + ": changed " +
                std::to_string(round * 10) + ", ExitCode " + std::to_string(c.code) +
                ", ErrorAddress 0, IoResult 0\n";
  ExpectMaskedEnding(RunScenario("fault-kind", c.kind, c.stack_limit_bytes), expected, 11);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StretchEnd, testing::ValuesIn(kKindCases), NameOfCase());

// A pair that fired arms again: the second pass of the recovery point goes straight through.
// Either way the recovery point leaves the stretch, takes it off the chain and puts back the
// TrapAddress its arming found.
TEST(ArmingAgain, AFiredPairPassesTheSecondTime) {
  ExpectMaskedEnding(
      RunScenario("fired-reset"),
      "round 1 armed: open 1, same record 1\n" + kDivisionReport +
          "round 1 after the recovery point: open 0, TrapAddress names it 0, nil 1\n"
          "round 2 armed: open 1, same record 1\n"
          "round 2 after the recovery point: open 0, TrapAddress names it 0, nil 1\n",
      12);
}

// --- A pair inside a loop ------------------------------------------------------------------

struct LoopCase {
  const char *shape;
  std::string output;
};

void PrintTo(const LoopCase &c, std::ostream *os) {
  *os << c.shape;
}

const LoopCase kLoopCases[] = {
    {"branchy", kDivisionReport + "round 1: changed 10, open 0, TrapAddress names it 0, nil 1\n" +
                    kDivisionReport +
                    "round 2: changed 20, open 0, TrapAddress names it 0, nil 1\n"},
    {"fired", "round 1 armed: open 1\n" + kDivisionReport +
                  "round 1: changed 10, open 0, TrapAddress names it 0, nil 1\n"
                  "round 2 armed: open 1\n"
                  "round 2: changed -1, open 0, TrapAddress names it 0, nil 1\n"},
};

class PairInALoop : public testing::TestWithParam<LoopCase> {};

// The body of a loop is a cycle: the compiler may lay it out starting anywhere, and the
// recovery point must still be the one the arming binds to.
TEST_P(PairInALoop, EveryRoundResumesAtItsRecoveryPoint) {
  const LoopCase &c = GetParam();
  ExpectMaskedEnding(RunScenario("rearm-in-loop", c.shape), c.output, 13);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PairInALoop, testing::ValuesIn(kLoopCases),
                         [](const auto &p) { return std::string(p.param.shape); });

// --- Declarations in a stretch -------------------------------------------------------------

struct DeclarationCase {
  const char *name;
  const char *scenario;
  std::string output;
  int return_code;
};

void PrintTo(const DeclarationCase &c, std::ostream *os) {
  *os << c.scenario;
}

const DeclarationCase kDeclarationCases[] = {
    {"CxxKinds", "declarations",
     "in the stretch: total 13, text xxx\n" + kDivisionReport +
         "resumed: after the recovery point, stage 1\n",
     14},
#if !defined(__clang__) || __clang_major__ >= 19
    {"CxxBetweenTwoPairs", "declarations-between",
     kDivisionReport + kDivisionReport + "after both: between 22\n", 15},
#endif
    {"CKinds", "c-declarations",
     "in the stretch: sum 12, high 6, limit 4, visits 1\n" + kDivisionReport +
         "resumed: stage 1\n" + kDivisionReport + kDivisionReport +
         "after the pairs with declarations between: 21\n",
     18},
};

class Declarations : public testing::TestWithParam<DeclarationCase> {};

// The programs compile with these declarations in their stretches, and with the same names
// declared again after the recovery points; every fault resumes at its own recovery point.
TEST_P(Declarations, CompileAndTheStretchResumes) {
  const DeclarationCase &c = GetParam();
  ExpectMaskedEnding(RunScenario(c.scenario), c.output, c.return_code);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Declarations, testing::ValuesIn(kDeclarationCases), NameOfCase());

// --- Functions that call nothing of their own ----------------------------------------------

// A leaf's stretch and one before a tail call, built with -O2: each fault resumes in its own
// function, which returns the quotient it left (-1), and a pass gives the quotient.
TEST(Resume, InALeafAndBeforeATailCall) {
  ExpectMaskedEnding(RunScenario("leaf"),
                     kDivisionReport + "leaf: quotient -1\nleaf: quotient 25\n" + kDivisionReport +
                         "after the stretch before the tail call: quotient -1\n"
                         "after the stretch before the tail call: quotient 20\n",
                     17);
}

// --- A trap that names another stretch's record --------------------------------------------

// The program's standard error written into its standard output, in program order, with the
// environment entries `env`.
ChildResult RunWithStandardError(const std::vector<std::string> &args,
                                 const std::vector<std::string> &env) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", kProgram};
  shell.insert(shell.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", shell, env);
}

const std::string kFirstRecord = "first record at " + kPlaceholder + "\n";

// TrapAddress set back to the record of a stretch that was left, inside another stretch: the
// fault in a call below ends the program with the report, not at the first recovery point.
TEST(TrapGone, ARecordOfALeftStretchIsNotResumed) {
  const MaskedOutput masked =
      ExpectMaskedEnding(RunScenario("earlier-record"), kFirstRecord + kDivisionReport, 200);
  ASSERT_EQ(masked.addresses.size(), 2u);
  ExpectFaultAt(kProgram, kScenarioSource, masked.addresses[1], "earlier-record-divide");
}

struct ListingCase {
  const char *name;
  std::vector<std::string> args;
  std::string output; // standard output and standard error, masked
  int return_code;
};

void PrintTo(const ListingCase &c, std::ostream *os) {
  *os << c.name;
}

const ListingCase kListingCases[] = {
    // The listing names the record TrapAddress held, and why it was not resumed.
    {"StretchLeft",
     {"earlier-record"},
     kFirstRecord + kDivisionReport + "kestrune: trap at " + kPlaceholder +
         " not resumed: its stretch was left\n",
     200},
    // Passing the recovery point put back the nil the arming found: the halt finds no trap.
    {"PassedPairThenHalt", {"catch-end", "halt:0"}, kFirstPass, 0},
};

class ListTrapsGone : public testing::TestWithParam<ListingCase> {};

TEST_P(ListTrapsGone, TellsWhyATrapIsNotResumed) {
  const ListingCase &c = GetParam();
  const MaskedOutput masked = ExpectMaskedEnding(
      RunWithStandardError(c.args, {"KESTRUNE_LIST_UNBOUND=1"}), c.output, c.return_code);
  // The listed record is the one the program named.
  if (masked.addresses.size() == 3u) {
    EXPECT_EQ(masked.addresses[2], masked.addresses[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ListTrapsGone, testing::ValuesIn(kListingCases), NameOfCase());

// --- The code a trap procedure leaves -----------------------------------------------------

class TrapProcedureCode : public testing::TestWithParam<std::tuple<const char *, int>> {};

// The trap procedure sees the code of the end and sets ExitCode to 7; it clears TrapAddress,
// so the termination goes on to its end, with 7.
TEST_P(TrapProcedureCode, ItsExitCodeEndsTheProgram) {
  const auto &[how, code] = GetParam();
  ExpectMaskedEnding(RunScenario("trap-procedure-code", how),
                     (code == 200 ? kDivisionReport : std::string()) + "trap procedure: ExitCode " +
                         std::to_string(code) + "\n",
                     7);
}

INSTANTIATE_TEST_SUITE_P(Ends, TrapProcedureCode,
                         testing::Values(std::make_tuple("divide", 200),
                                         std::make_tuple("halt", 3)),
                         [](const auto &p) { return std::string(std::get<0>(p.param)); });

// --- Writable code -------------------------------------------------------------------------

struct Mapping {
  uint64_t low, high;
  std::string permissions;
};

// No mapping of the process is writable and executable, also after a trap has fired and
// resumed: nothing in the code is ever written.
TEST(WritableCode, NoMappingIsWritableAndExecutable) {
  const ChildResult result = RunScenario("mappings");
  ASSERT_EQ(result.exit_code, 0) << Describe(result);
  bool read_only_code = false;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string range, permissions;
    words >> range >> permissions;
    if (range.find('-') == std::string::npos || permissions.size() != 4) continue;
    if (permissions == "r-xp") read_only_code = true;
    EXPECT_FALSE(permissions[1] == 'w' && permissions[2] == 'x') << line;
  }
  EXPECT_TRUE(read_only_code) << result.output;
}

// The program image asks for no segment that is writable and executable.
TEST(WritableCode, NoLoadSegmentIsWritableAndExecutable) {
  std::ifstream file(kProgram, std::ios::binary);
  ASSERT_TRUE(file) << kProgram;
  Elf64_Ehdr header;
  ASSERT_TRUE(file.read(reinterpret_cast<char *>(&header), sizeof header));
  ASSERT_EQ(std::string(reinterpret_cast<const char *>(header.e_ident), 4), "\177ELF");
  ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
  bool executable = false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    file.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
    ASSERT_TRUE(file.read(reinterpret_cast<char *>(&segment), sizeof segment));
    if (segment.p_type != PT_LOAD) continue;
    EXPECT_FALSE((segment.p_flags & PF_W) && (segment.p_flags & PF_X)) << "segment " << i;
    executable = executable || (segment.p_flags & PF_X) != 0;
  }
  EXPECT_TRUE(executable);
}

} // namespace
