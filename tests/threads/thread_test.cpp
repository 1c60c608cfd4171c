// SPDX-License-Identifier: MIT
// Kestrune in threaded programs, seen from outside: each scenario runs as a child process and
// every byte it writes, and its return code, is checked. The report lines' addresses are
// masked where the output is compared whole.
#include "case_names.h"
#include "child_process.h"
#include "scenario_checks.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace kestrune_test;

const char kProgram[] = THREAD_SCENARIOS_PATH;
const std::string kScenarioSource = SourcePath("tests/threads/thread_scenarios.cpp");

// Generous: a loaded machine with two cores runs the storms slowly, and a hang (a deadlock in
// a serialised termination, a signal that never wakes the reader) is what the timeout is for.
constexpr int kTimeoutMs = 180000;

// The children's stack limit, which is also their threads' default stack size. ThreadSanitizer
// records each call of an instrumented function on a shadow stack of its own, which a recursion
// to the end of an 8 MiB stack outgrows: the child would die inside the sanitizer before its
// stack overflowed. Under it the stacks are smaller.
#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUNE_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifdef KESTRUNE_TEST_THREAD_SANITIZER
constexpr long kStackLimit = 1L << 20;
#else
constexpr long kStackLimit = 8L << 20;
#endif

// ThreadSanitizer waits a second at the end of a process whose other threads still run (for
// races with them), so the endings that are run many times run a twentieth as often under it.
#ifdef KESTRUNE_TEST_THREAD_SANITIZER
constexpr int kRunsDivisor = 20;
#else
constexpr int kRunsDivisor = 1;
#endif

const std::string kDivision = MaskedReport(200, "Division by zero");
const std::string kGeneralProtection = MaskedReport(216, "General Protection fault");
const std::string kInvalidPointer = MaskedReport(204, "Invalid pointer operation");

// The lines of an output, each with its line end; a last line without one is kept as it is.
std::vector<std::string> Lines(const std::string &output) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    end = end == std::string::npos ? output.size() : end + 1;
    lines.push_back(output.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

// --- Eight threads faulting at once --------------------------------------------------------

// A kind of fault the threads make, and the report line it gives.
struct StormKind {
  const char *name;
  const char *kind;
  int code;
  const char *text;
};

const StormKind kStormKinds[] = {
    {"Divide", "divide", 200, "Division by zero"},
    {"NullWrite", "null-write", 216, "General Protection fault"},
    {"RunError", "run-error", 204, "Invalid pointer operation"},
    {"CheckedOverflow", "checked-overflow", 215, "Arithmetic overflow error"},
};

// Where the threads make their faults: in a stretch, in a protected call (a quiet one writes
// no report), or in a quiet call around a reported one and a quiet one, all three faulting.
struct StormForm {
  const char *name;
  const char *form;
  int faults_per_round;  // faults a thread's round makes, each resumed
  int reports_per_round; // report lines a round writes
};

const StormForm kStormForms[] = {
    {"Stretch", "stretch", 1, 1},
    {"TrapCall", "trap-call", 1, 1},
    {"QuietTrapCall", "quiet-call", 1, 0},
    {"NestedCalls", "nested", 3, 1},
};

// Every kind of fault in every form: "DivideInStretch", and so on.
struct StormCase {
  std::string name;
  const char *kind;
  const char *form;
  int code;
  const char *text;
  int faults_per_round;
  int reports_per_round;
};

std::vector<StormCase> Storms() {
  std::vector<StormCase> storms;
  for (const StormKind &kind : kStormKinds)
    for (const StormForm &form : kStormForms)
      storms.push_back({std::string(kind.name) + "In" + form.name, kind.kind, form.form, kind.code,
                        kind.text, form.faults_per_round, form.reports_per_round});
  return storms;
}

void PrintTo(const StormCase &c, std::ostream *os) {
  *os << c.kind << ":" << c.form;
}

constexpr int kThreads = 8;
constexpr long kRounds = 10000;

class Storm : public testing::TestWithParam<StormCase> {};

// Every line is a whole report line of the kind's error or one of the program's own lines;
// every thread's faults all came back to that thread; the report count is the rounds'.
TEST_P(Storm, EveryFaultResumesOnItsOwnThread) {
  const StormCase &c = GetParam();
  const ChildResult result = RunProgram(
      kProgram, {"storm", std::string(c.kind) + ":" + c.form + ":" + std::to_string(kThreads)}, {},
      kTimeoutMs, kStackLimit);
  if (result.exit_code == 77 && result.output == "checks not built\n")
    GTEST_SKIP() << "this build has no Kestrune::checks";
  const std::string summary = Describe(result).substr(0, 2000);

  static const std::regex report("Turbo runtime error ([0-9]{3}) \\(([^()]*)\\) at "
                                 "[0-9A-F]{4}:[0-9A-F]{4}\\.\r\n");
  static const std::regex tally("thread ([0-9]+): ([0-9]+) resumed, ([0-9]+) wrong\n");
  static const std::regex totals("totals: ([0-9]+) threads, ([0-9]+) faults resumed, "
                                 "([0-9]+) wrong\n");
  const long per_thread = kRounds * c.faults_per_round;
  long reports = 0, foreign_lines = 0;
  std::map<int, long> resumed, wrong;
  std::vector<std::string> totals_lines;
  std::string first_foreign;
  for (const std::string &line : Lines(result.output)) {
    std::smatch match;
    if (std::regex_match(line, match, report) && std::stoi(match[1]) == c.code &&
        match[2] == c.text) {
      ++reports;
    } else if (std::regex_match(line, match, tally)) {
      resumed[std::stoi(match[1])] = std::stol(match[2]);
      wrong[std::stoi(match[1])] = std::stol(match[3]);
    } else if (std::regex_match(line, match, totals)) {
      totals_lines.push_back(line);
    } else {
      if (foreign_lines++ == 0) first_foreign = Printable(line);
    }
  }
  EXPECT_EQ(foreign_lines, 0) << "first: " << first_foreign << "\n" << summary;
  EXPECT_EQ(reports, kThreads * kRounds * c.reports_per_round) << summary;
  for (int thread = 1; thread <= kThreads; ++thread) {
    EXPECT_EQ(resumed[thread], per_thread) << "thread " << thread << "\n" << summary;
    EXPECT_EQ(wrong[thread], 0) << "thread " << thread << "\n" << summary;
  }
  EXPECT_EQ(totals_lines,
            std::vector<std::string>{"totals: " + std::to_string(kThreads) + " threads, " +
                                     std::to_string(kThreads * per_thread) +
                                     " faults resumed, 0 wrong\n"})
      << summary;
  EXPECT_EQ(result.exit_code, 0) << summary;
}

INSTANTIATE_TEST_SUITE_P(Cases, Storm, testing::ValuesIn(Storms()), NameOfCase());

// --- The other threaded scenarios ------------------------------------------------------------

struct Case {
  const char *name;
  const char *scenario;
  const char *argument;
  std::string output; // addresses masked
  int return_code;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.scenario << " " << c.argument;
}

const std::string kOverflowRound = MaskedReport(202, "Stack overflow error");

std::string OverflowRound(int round) {
  const std::string r = "round " + std::to_string(round);
  return kOverflowRound + r + ", TrapCall: run error, address set, code 202\n" + r +
         ", QuietTrapCall: run error, address set, code 202\n" + kOverflowRound + r +
         ", stretch: resumed\n";
}

// A's call divides by zero (200), b's raises 204: each call gets its own thread's error.
std::string TwoCalls(const std::string &enter, const std::string &fault) {
  std::string out;
  for (char party : enter)
    out += std::string(1, party) + " entered its call\n";
  for (char party : fault)
    out += party == 'a' ? kDivision + "a: run error, address set, code 200\n"
                        : kInvalidPointer + "b: run error, address set, code 204\n";
  return out + "both joined\n";
}

std::string ForkedChildren() {
  std::string out;
  for (int i = 0; i < 20; ++i)
    out += MaskedReport(202, "Stack overflow error") + kDivision +
           "child: stretch resumed, TrapCall run error, address set, code 200, "
           "QuietTrapCall run error, address set, code 216\n";
  return out + "children: 20 of 20 exited with 0\nchurners: 0 wrong\n";
}

std::string WithEverySignalBlocked() {
  return "worker starts with SIGINT blocked 1\n" + kDivision +
         "worker: TrapCall run error, address set, code 200; QuietTrapCall run error, address "
         "set, code 216\n";
}

const Case kCases[] = {
    // A worker with pthread_create's default stack runs out of it, and goes on; so does main.
    {"StackOverflowOnWorker", "stack-overflow", "",
     OverflowRound(1) + OverflowRound(2) + "worker goes on: returned, on its own thread 1\n" +
         kOverflowRound + "main thread: run error, address set, code 202\n",
     0},
    // A worker's error while main, resumed, has not yet put the handler back: it waits for
    // the handler, which reports it before the program's own exit procedure runs.
    {"ErrorWhileMainPutsHandlerBack", "late-reinstall", "",
     kDivision + "main: stretch resumed\n" + kInvalidPointer + "exit procedure: code 204\n", 204},
    {"CallsEnteredABFaultAB", "two-calls", "ab:ab", TwoCalls("ab", "ab"), 0},
    {"CallsEnteredABFaultBA", "two-calls", "ab:ba", TwoCalls("ab", "ba"), 0},
    {"CallsEnteredBAFaultAB", "two-calls", "ba:ab", TwoCalls("ba", "ab"), 0},
    {"CallsEnteredBAFaultBA", "two-calls", "ba:ba", TwoCalls("ba", "ba"), 0},
    // Twenty children forked while three threads fault and resume: each child arms, faults,
    // is resumed and halts with 0.
    {"ForkWhileThreadsFault", "fork", "", ForkedChildren(), 0},
    // A worker that starts with every signal blocked faults in protected calls: reported and
    // resumed, not killed by the signal. The mask set through pthread_sigmask never held the
    // fault signals; one set past it is undone by the worker's first protected call.
    {"WorkerWithEverySignalBlocked", "full-mask", "call", WithEverySignalBlocked(), 0},
    {"WorkerWithEverySignalBlockedPastTheRuntime", "full-mask", "system-call",
     WithEverySignalBlocked(), 0},
    // Threads end by pthread_exit and by cancellation inside a stretch and a protected call,
    // after a stretch and with a trap procedure set; none of that reaches another thread.
    {"ThreadEnds", "thread-ends", "",
     "pthread_exit in a stretch: joined\n"
     "pthread_exit in a protected call: joined\n"
     "cancelled in a stretch: canceled\n"
     "cancelled in a protected call: canceled\n"
     "ended after its stretch: joined\n"
     "ended with a trap procedure set: joined, trap here nil\n" +
         kDivision + "main call: run error, address set, code 200\n" + kDivision +
         kGeneralProtection +
         "new thread: 2 resumed, 0 wrong; stack overflow run error, address set, code 202\n" +
         kDivision,
     200},
};

class Threaded : public testing::TestWithParam<Case> {};

TEST_P(Threaded, EndsAsItShould) {
  const Case &c = GetParam();
  ExpectMaskedEnding(RunProgram(kProgram, {c.scenario, c.argument}, {}, kTimeoutMs, kStackLimit),
                     c.output, c.return_code);
}

INSTANTIATE_TEST_SUITE_P(Cases, Threaded, testing::ValuesIn(kCases), NameOfCase());

// --- Endings run many times ----------------------------------------------------------------

// An ending that depends on when other threads fault, run `runs` times: every run must end
// alike.
struct RepeatedCase {
  const char *name;
  const char *scenario;
  const char *argument;
  std::string output; // addresses masked
  int return_code;
  int runs;
};

void PrintTo(const RepeatedCase &c, std::ostream *os) {
  *os << c.scenario << " " << c.argument << ", " << c.runs << " runs";
}

// What the exit procedures of the exit-procedures scenario write at the end with `code`.
std::string ExitProcedureLines(int code) {
  const std::string ending = ", code " + std::to_string(code) + "\n";
  return "second exit procedure: call 1" + ending + "first exit procedure: call 1" + ending;
}

const RepeatedCase kRepeatedCases[] = {
    // The process ends while three threads fault in quiet protected calls: their faults wait
    // for the end, and the signals' dispositions stay the runtime's until the process is gone,
    // so no run ends by a signal.
    {"ReturnFromMainWhileThreadsFault", "end-while-faulting", "return", "main returns\n", 3, 100},
    {"ExitWhileThreadsFault", "end-while-faulting", "exit", "main calls exit\n", 4, 100},
    {"HaltWhileThreadsFault", "end-while-faulting", "halt", "main halts\n", 5, 300},
    // The program's own exit procedures, one added at start and one by a thread while others
    // fault in protected calls: each runs once, at the end, whatever the faults' exit chains.
    {"ExitProceduresAtAHalt", "exit-procedures", "halt", ExitProcedureLines(0), 0, 100},
    {"ExitProceduresAtExit", "exit-procedures", "exit", ExitProcedureLines(3), 3, 100},
    {"ExitProceduresAtAnError", "exit-procedures", "error",
     kInvalidPointer + ExitProcedureLines(204), 204, 100},
    // Two threads raise an error with no trap at once: one report, one ending.
    {"TwoErrorsWhileThreadsFault", "end-while-faulting", "errors", kInvalidPointer, 204, 300},
};

class Repeated : public testing::TestWithParam<RepeatedCase> {};

TEST_P(Repeated, EveryRunEndsAlike) {
  const RepeatedCase &c = GetParam();
  const int runs = (c.runs + kRunsDivisor - 1) / kRunsDivisor;
  int differing = 0;
  std::string first;
  for (int run = 1; run <= runs; ++run) {
    const ChildResult result =
        RunProgram(kProgram, {c.scenario, c.argument}, {}, kTimeoutMs, kStackLimit);
    if (MaskAddresses(result.output).text == c.output && result.exit_code == c.return_code)
      continue;
    if (differing++ == 0) first = "run " + std::to_string(run) + ": " + Describe(result);
  }
  EXPECT_EQ(differing, 0) << "of " << runs << " runs; the first: " << first;
}

INSTANTIATE_TEST_SUITE_P(Cases, Repeated, testing::ValuesIn(kRepeatedCases), NameOfCase());

// A worker's error with no trap while main faults in quiet calls and three more workers fault
// with no trap during the termination: one report, at the worker's RunError, the exit chain
// once, and the worker's code.
TEST(ThreadedTermination, WorkerErrorWithoutTrapEndsTheProgramOnce) {
  const MaskedOutput masked = ExpectMaskedEnding(
      RunProgram(kProgram, {"worker-error"}, {}, kTimeoutMs, kStackLimit),
      "main works\n" + kInvalidPointer + "exit procedure: call 1, code 204\n", 204);
  ASSERT_EQ(masked.addresses.size(), 1u);
  // A raised error's address is the return address of its call: the call is the byte before.
  ExpectFaultAt(kProgram, kScenarioSource, masked.addresses[0] - 1, "worker-error");
}

// Main's unchecked I/O failure outlives a worker's trapped errors, whose exit chains run on the
// worker with the worker's own IoResult; the worker starts with 0, as with errno.
TEST(ThreadedIoResult, EachThreadHasItsOwn) {
  ChildOptions options;
  options.args = {"io-result"};
  options.input_data = "abc\n";
  options.stack_limit_bytes = kStackLimit;
  options.timeout_ms = kTimeoutMs;
  ExpectMaskedEnding(RunChild(kProgram, options),
                     "main read 0, IoResult 106\nworker starts with IoResult 0\n" + kDivision +
                         kGeneralProtection +
                         "worker: call run error, address set, code 200; stretch resumed; "
                         "IoResult 0\nmain's IoResult 106\n" +
                         MaskedReport(106, "Invalid numeric format"),
                     106);
}

// Ctrl-C while main waits in ReadInteger and workers fault or sleep: the halt with 255 runs
// once, on main, whose trap procedure sees it.
TEST(ThreadedBreak, CtrlCHaltsTheProcessOnce) {
  ChildOptions options = OnTerminal({"break"}, {{"waiting\n", "\x03"}});
  options.timeout_ms = 60000;
  const ChildResult result = RunChild(kProgram, options);
  std::string output = result.output;
  // The echo of Ctrl-C races with the halt; it is the terminal's, not the program's.
  if (size_t echo = output.find("^C"); echo != std::string::npos) output.erase(echo, 2);
  EXPECT_EQ(output, "waiting\ntrap procedure: call 1, code 255, address nil\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 255) << Describe(result);
  EXPECT_FALSE(result.timed_out) << Describe(result);
}

} // namespace
