// SPDX-License-Identifier: MIT
// Kestrune in programs that do things of their own around it, seen from outside: each scenario
// runs as a child process, and every byte it writes and its return code are checked.
#include "case_names.h"
#include "child_process.h"
#include "scenario_checks.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrune_test;

const std::string kScenarios = HOSTING_SCENARIOS_PATH;
const std::string kDivision = MaskedReport(200, "Division by zero");
const std::string kProtection = MaskedReport(216, "General Protection fault");
const std::string kOverflow = MaskedReport(202, "Stack overflow error");

// The scenario's output with its addresses masked, and its return code.
struct Ending {
  std::string output;
  int exit_code;
};

void ExpectEnding(const ChildResult &result, const Ending &expected) {
  ExpectMaskedEnding(result, expected.output, expected.exit_code);
}

struct Case {
  const char *name;
  const char *scenario;
  const char *argument;
  Ending ending;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class Hosting : public testing::TestWithParam<Case> {};

TEST_P(Hosting, EndsAsExpected) {
  const Case &c = GetParam();
  ExpectEnding(RunProgram(kScenarios, {c.scenario, c.argument}), c.ending);
}

// Four trapped faults (division, null write, twice), each reported and resumed.
const std::string kFourFaults = kDivision + "d resumed\n" + kProtection + "n resumed\n" +
                                kDivision + "d resumed\n" + kProtection + "n resumed\n";

// The handler taken out with signal() and put back with signal(), which gives it back without
// its flags: the next fault is still a runtime error that a trap takes, and so is every one
// after it.
INSTANTIATE_TEST_SUITE_P(SignalPutBack, Hosting,
                         testing::Values(Case{"Fpe", "signal-put-back", "fpe", {kFourFaults, 3}},
                                         Case{"Segv", "signal-put-back", "segv", {kFourFaults, 3}},
                                         Case{"Both", "signal-put-back", "both", {kFourFaults, 3}}),
                         NameOfCase());

// A handler of the program's installed after Kestrune passes every fault on to it: five faults
// in a row, each resumed, with the signal mask of the program as it was, whatever the
// handler's flags (the signal blocked while it runs, other signals blocked, no siginfo).
const Ending kChained = {kDivision + "d resumed\n" + kDivision + "d resumed\n" + kDivision +
                             "d resumed\n" + kProtection + "n resumed\n" + kProtection +
                             "n resumed\nchained 5\nblocked 0 0\n",
                         4};
INSTANTIATE_TEST_SUITE_P(ChainingHandler, Hosting,
                         testing::Values(Case{"SigInfo", "chaining-handler", "siginfo", kChained},
                                         Case{"OnStack", "chaining-handler", "onstack", kChained},
                                         Case{"NoDefer", "chaining-handler", "nodefer", kChained},
                                         Case{"Masked", "chaining-handler", "masked", kChained},
                                         Case{"Plain", "chaining-handler", "plain", kChained}),
                         NameOfCase());

// The program's own masks keep the fault signals deliverable: blocked with sigprocmask around
// a stretch, both faults in it are reported and resumed; in a handler whose sa_mask holds every
// signal, a protected call's fault is reported and taken.
INSTANTIATE_TEST_SUITE_P(
    SignalMasks, Hosting,
    testing::Values(Case{"BlockedAroundAStretch",
                         "blocked-around-stretch",
                         "",
                         {kProtection + "n resumed\n" + kDivision + "d resumed\nblocked 0 0\n",
                          11}},
                    Case{"FaultInAHandlerThatBlocksEverySignal",
                         "handler-mask-full",
                         "",
                         {kDivision + "in the handler: code 200\nthe handler returned\n", 12}}),
    NameOfCase());

// Where a termination would find itself inside exit() (bounded by main's frame, and up to the
// top of the stack): in exit handlers and static destructors that exit() runs, and in the exit
// procedures of a return from main; not in main, on another thread, or in a halt's.
INSTANTIATE_TEST_SUITE_P(
    InsideExit, Hosting,
    testing::Values(
        Case{"ExitFromMain",
             "inside-exit",
             "exit",
             {"main: 0 0\nthread: 0 0\nexit handler: 1 1\nstatic destructor: 1 1\n"
              "exit procedure: 1 1\n",
              0}},
        Case{"Halt", "inside-exit", "halt", {"main: 0 0\nthread: 0 0\nexit procedure: 0 0\n", 0}},
        // exit() called inside a stretch armed in main; an exit handler faults: the
        // trap armed before exit() is not resumed, and exit() runs once.
        Case{"ExitHandlerFaultsInsideAStretch",
             "exit-handler-faults",
             "",
             {"exit handler 1\n" + kDivision, 200}},
        // The same inside a protected call, whose own trap the termination then passes by
        // (once: it does not go back to it without end), reported or quiet.
        Case{"ExitHandlerFaultsInsideATrapCall",
             "exit-handler-faults-in-call",
             "reported",
             {"exit handler 1\n" + kDivision, 200}},
        Case{"ExitHandlerFaultsInsideAQuietTrapCall",
             "exit-handler-faults-in-call",
             "quiet",
             {"exit handler 1\n" + kDivision, 200}},
        // A fault in a destructor that exit() runs after the termination: still a runtime
        // error, with the runtime's own line and its code, not the signal's default action.
        Case{"FaultInADestructorAfterTheEnd",
             "fault-after-exit",
             "",
             {"exiting\ndestructor after the end\nRuntime error 200 at SSSS:OOOO.\r\n", 200}}),
    NameOfCase());

// Each thread's own stacks: a stack overflow on a thread made by pthread_create is a runtime
// error reported on that thread's emergency stack, also on the smallest thread stack, and also
// when the thread was first entered inside a handler on a minimal alternate stack of the
// program's.
INSTANTIATE_TEST_SUITE_P(
    Threads, Hosting,
    testing::Values(
        Case{"OverflowOnADefaultThread", "thread-overflow", "entered", {kOverflow, 202}},
        Case{"OverflowOnA16KiBThread", "small-thread", "", {"entered\n" + kOverflow, 202}},
        Case{"FirstEntryOnAMinimalAlternateStack",
             "handler-entry",
             "",
             {"entered in the handler 1\n" + kOverflow, 202}}),
    NameOfCase());

// A trap armed on a thread with a default stack takes that thread's stack overflow and resumes
// it there: the arming's first pass on the thread gives it its own stacks.
TEST(ThreadTrap, StackOverflowOnADefaultThreadIsResumed) {
  ExpectEnding(RunProgram(kScenarios, {"thread-overflow", "armed"}),
               {kOverflow + "thread resumed\njoined\n", 6});
}

// A child forked from a threaded program (by the main thread, or by another one) has one
// thread, whose stacks and state are its own: a trapped fault, then a stack overflow that ends
// it with 202. The parent goes on as before.
const Ending kForked = {
    kDivision + "d resumed\n" + kOverflow + "child 202\n" + kProtection + "n resumed\n", 9};
INSTANTIATE_TEST_SUITE_P(Fork, Hosting,
                         testing::Values(Case{"FromMain", "fork-threaded", "main", kForked},
                                         Case{"FromAThread", "fork-threaded", "thread", kForked}),
                         NameOfCase());

// --- Shared objects that carry a copy -----------------------------------------------------

const std::string kLoader = HOSTING_LOADER_PATH;
const std::string kPluginA = HOSTING_PLUGIN_A_PATH;
const std::string kPluginB = HOSTING_PLUGIN_B_PATH;

// The object that carries the serving copy is closed with dlclose: it stays loaded, so the
// exit hook, the handlers and the signal stack it installed still work.
TEST(ServingCopyClosed, ReturnFromMainEndsCleanly) {
  ExpectEnding(RunProgram(kLoader, {"dlclose-return", kPluginA}),
               {kDivision + "quotient -1\nclosed\n", 0});
}

TEST(ServingCopyClosed, ALaterFaultIsARuntimeError) {
  ExpectEnding(RunProgram(kLoader, {"dlclose-fault", kPluginA}),
               {kDivision + "quotient -1\nclosed\n" + kDivision, 200});
}

// Two objects, each with a copy, loaded with RTLD_LOCAL: the first one's copy serves, and its
// traps work before and after the second is loaded; the second says on standard error that it
// cannot serve, and its code that needs no trap runs.
TEST(TwoLocalCopies, TheFirstServesAndTheSecondSaysSo) {
  ExpectEnding(RunProgram(kLoader, {"two-copies", kPluginA, kPluginB}),
               {kDivision + "first -1\nkestrune: the copy of Kestrune in " + kPluginB +
                    " cannot serve: the one in " + kPluginA +
                    " serves the process; the traps and protected calls of the code that uses "
                    "this copy are not taken (load the first with RTLD_GLOBAL)\n" +
                    kDivision + "first -1\nsecond 4\n" + kDivision + "first -1\n",
                0});
}

// A plugin armed a trap and returned, and was closed; another plugin was loaded in its place
// (the loader reuses the place, which the program reports). The halt that ends the program
// must not call the other plugin's code at the place of the old record: it ends with 0.
TEST(Unloading, ARecordOfAClosedPluginIsNeverCalled) {
  ExpectEnding(
      RunProgram(HOSTING_UNLOAD_PATH, {HOSTING_UNLOAD_ARMER_PATH, HOSTING_UNLOAD_OTHER_PATH}),
      {"armed in the plugin; trap set 0\nthe other plugin at the same place 1\n", 0});
}

// --- The program's own instrumentation around the ordinary build --------------------------

// Faults deep in frames with arrays, resumed; then a frame the instrumentation does not lay
// out, over the place of the abandoned ones, filled by a checked memset; then more faults,
// each reported with its own code.
const Ending kInstrumented = {
    kDivision + "d resumed\nfresh\n" + kProtection + "n resumed\n" + kDivision + "d resumed\n", 10};

#ifdef HAS_HOSTING_ASAN
class AddressSanitizerProgram : public testing::TestWithParam<const char *> {};

// AddressSanitizer: the abandoned frames' poison is cleared at the resume. With
// detect_stack_use_after_return=1 the stretch's activation lies in the sanitizer's fake stack,
// and the arming finds it through the thread's chain.
TEST_P(AddressSanitizerProgram, FaultsResume) {
  ExpectEnding(RunProgram(HOSTING_ASAN_PATH, {},
                          {std::string("ASAN_OPTIONS=handle_segv=0:handle_sigfpe=0:handle_sigbus=0:"
                                       "detect_stack_use_after_return=") +
                           GetParam() + ":detect_leaks=0"}),
               kInstrumented);
}

INSTANTIATE_TEST_SUITE_P(UseAfterReturn, AddressSanitizerProgram, testing::Values("0", "1"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(*p.param == '1' ? "Detected" : "NotDetected");
                         });
#endif

#ifdef HAS_HOSTING_SLH
// Speculative load hardening: its state after a resume is valid, so the next fault is not a
// stack overflow.
TEST(Instrumented, SpeculativeLoadHardeningProgram) {
  ExpectEnding(RunProgram(HOSTING_SLH_PATH, {}), kInstrumented);
}
#endif

} // namespace
