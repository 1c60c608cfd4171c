// SPDX-License-Identifier: MIT
// The report line, the termination handler and trap procedures, seen from outside: every
// byte the scenario program writes through a pipe, a file and a terminal, and its return
// code.
#include "child_process.h"
#include "scenario_checks.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace kestrune_test;

const std::string kProgram = REPORT_SCENARIOS_PATH;
const std::string kScenarioSource = SourcePath("tests/report/report_scenarios.cpp");
const std::string kPlaceholder = kestrune_test::kAddressPlaceholder;
const std::string kProgramText = "program text\r\n";

const auto kAllOutputs = testing::Values(Output::Pipe, Output::File, Output::Terminal);

ChildResult RunScenario(const std::string &scenario, const std::string &argument,
                        Output output = Output::Pipe) {
  ChildOptions options;
  options.args = {scenario, argument};
  options.output = output;
  options.input = kestrune_test::Input::DevNull;
  return RunChild(kProgram, options);
}

// Code -> text, from the golden copy kept apart from the library's table.
std::map<int, std::string> GoldenTexts() {
  std::ifstream file(SourcePath("tests/golden/error_messages.txt"), std::ios::binary);
  std::map<int, std::string> texts;
  for (std::string line; std::getline(file, line);) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    texts[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
  }
  return texts;
}

std::string Report(int code, const std::string &text, const std::string &address) {
  return "Turbo runtime error " + std::to_string(code) + " (" + text + ") at " + address + ".\r\n";
}

// --- Every code's text ---------------------------------------------------------------------

TEST(ReportText, GoldenCopyHoldsEveryCode) {
  const auto texts = GoldenTexts();
  ASSERT_EQ(texts.size(), 256u);
  EXPECT_EQ(texts.begin()->first, 0);
  EXPECT_EQ(texts.rbegin()->first, 255);
}

// Each code end to end: RunError(code) gives the golden text, one address for all (the
// same call site), the buffered text after the report, and the code as the return code.
TEST(ReportText, EveryCodeReportsItsGoldenText) {
  const auto texts = GoldenTexts();
  ASSERT_EQ(texts.size(), 256u);
  std::string address;
  for (const auto &[code, text] : texts) {
    SCOPED_TRACE("code " + std::to_string(code));
    const ChildResult result = RunScenario("error", std::to_string(code));
    const MaskedOutput masked = MaskAddresses(result.output);
    ASSERT_EQ(masked.addresses.size(), 1u) << Describe(result);
    if (address.empty()) address = kestrune_test::AddressText(masked.addresses[0]);
    EXPECT_EQ(result.output, Report(code, text, address) + kProgramText) << Describe(result);
    EXPECT_EQ(result.exit_code, code);
  }
}

// --- The exact bytes of the report ---------------------------------------------------------

struct CodeCase {
  const char *name;
  int raised; // the code given to RunError
  int shown;  // the low byte, as the report and the return code show it
  const char *text;
};

void PrintTo(const CodeCase &c, std::ostream *os) {
  *os << c.name;
}

const CodeCase kCodeCases[] = {
    {"Zero", 0, 0, "Unknown"},
    {"Seven", 7, 7, "Memory control blocks destroyed"},
    {"FileNotOpenForOutput", 105, 105, "File not open for output"},
    {"DivisionByZero", 200, 200, "Division by zero"},
    {"HighestCode", 255, 255, "Unknown"},
    {"AboveAByte", 300, 44, "Unknown"},
    {"MinusOne", -1, 255, "Unknown"},
};

class ReportBytes : public testing::TestWithParam<std::tuple<CodeCase, Output>> {};

// Through a pipe or a file the program's text is still in the runtime's buffer when the
// report is written, so it follows the report; on a terminal it went out at once. Nothing
// follows: the handler has dealt with the error, so the runtime writes no line of its own.
TEST_P(ReportBytes, OneLineWithTheLowByteOfTheCode) {
  const auto &[c, output] = GetParam();
  const ChildResult result = RunScenario("error", std::to_string(c.raised), output);
  const MaskedOutput masked = MaskAddresses(result.output);
  const std::string report = Report(c.shown, c.text, kPlaceholder);
  EXPECT_EQ(masked.text, output == Output::Terminal ? kProgramText + report : report + kProgramText)
      << Describe(result);
  EXPECT_EQ(result.exit_code, c.shown);
}

INSTANTIATE_TEST_SUITE_P(Codes, ReportBytes,
                         testing::Combine(testing::ValuesIn(kCodeCases), kAllOutputs),
                         [](const auto &p) {
                           return std::string(std::get<0>(p.param).name) +
                                  OutputName(std::get<1>(p.param));
                         });

// The report's address is the one the runtime itself would show for the same error, and
// names the line of the RunError call (the address is the one just after the call).
TEST(ReportAddress, IsTheRuntimesAddressOfTheError) {
  const ChildResult reported = RunScenario("error", "200");
  const ChildResult bare = RunScenario("bare-error", "200");
  const MaskedOutput report = MaskAddresses(reported.output);
  const MaskedOutput runtime = MaskAddresses(bare.output);
  ASSERT_EQ(report.addresses.size(), 1u) << Describe(reported);
  ASSERT_EQ(runtime.addresses.size(), 1u) << Describe(bare);
  EXPECT_EQ(report.addresses[0], runtime.addresses[0]);
  const uint32_t address = report.addresses[0];
  ASSERT_NE(address, 0u);
  ExpectFaultAt(kProgram, kScenarioSource, address - 1, "run-error");
}

struct AddressCase {
  const char *argument; // ErrorAddress in hexadecimal / ExitCode
  std::string report;
  int return_code;
};

void PrintTo(const AddressCase &c, std::ostream *os) {
  *os << c.argument;
}

const AddressCase kAddressCases[] = {
    {"0000001D/200", "Turbo runtime error 200 (Division by zero) at 0000:001D.\r\n", 200},
    {"00000001/2", "Turbo runtime error 2 (File not found) at 0000:0001.\r\n", 2},
    {"00010000/3", "Turbo runtime error 3 (Path not found) at 0001:0000.\r\n", 3},
    {"12345678/106", "Turbo runtime error 106 (Invalid numeric format) at 1234:5678.\r\n", 106},
    {"ABCDEF09/216", "Turbo runtime error 216 (General Protection fault) at ABCD:EF09.\r\n", 216},
    {"FFFFFFFF/300", "Turbo runtime error 44 (Unknown) at FFFF:FFFF.\r\n", 44},
};

class ReportAddressDigits : public testing::TestWithParam<AddressCase> {};

// An exit procedure in front of the handler sets the error: segment and offset each as four
// upper-case hexadecimal digits, leading zeros kept.
TEST_P(ReportAddressDigits, FourDigitsEachWithLeadingZeros) {
  const AddressCase &c = GetParam();
  const ChildResult result = RunScenario("address", c.argument);
  EXPECT_EQ(result.output, c.report) << Describe(result);
  EXPECT_EQ(result.exit_code, c.return_code);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ReportAddressDigits, testing::ValuesIn(kAddressCases));

// Called by the program itself, the handler reports, clears ErrorAddress, takes itself out
// of the exit chain and returns.
TEST(ReportHandler, CalledDirectlyReportsAndLeavesTheChain) {
  const ChildResult result = RunScenario("direct-call", "");
  EXPECT_EQ(result.output, "Turbo runtime error 200 (Division by zero) at 0000:001D.\r\n"
                           "ErrorAddress 0\r\n"
                           "handler in the slot 0\r\n"
                           "slot empty 1\r\n")
      << Describe(result);
  EXPECT_EQ(result.exit_code, 0);
}

// --- The report and the runtime's buffer ---------------------------------------------------

class ReportAndBuffer : public testing::TestWithParam<std::tuple<int, Output>> {};

// Program text of `length` bytes, then RunError(7). The runtime's buffer holds 128 bytes and
// is written when a statement finds it full; through a pipe or a file, whatever is still in
// it when the error happens comes after the report. On a terminal every statement is
// written at once.
TEST_P(ReportAndBuffer, BufferedTextFollowsTheReport) {
  const auto &[length, output] = GetParam();
  const ChildResult result = RunScenario("error", "7/" + std::to_string(length), output);
  std::string text;
  for (int i = 0; i < length; ++i)
    text += static_cast<char>('a' + i % 26);
  const std::string report = Report(7, "Memory control blocks destroyed", kPlaceholder);
  const std::size_t written = length == 0 ? 0 : static_cast<std::size_t>((length - 1) / 128 * 128);
  const std::string expected = output == Output::Terminal
                                   ? text + report
                                   : text.substr(0, written) + report + text.substr(written);
  EXPECT_EQ(MaskAddresses(result.output).text, expected) << Describe(result);
  EXPECT_EQ(result.exit_code, 7);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReportAndBuffer,
                         testing::Combine(testing::Values(0, 1, 127, 128, 129, 150, 256, 300),
                                          kAllOutputs),
                         [](const auto &p) {
                           return "Bytes" + std::to_string(std::get<0>(p.param)) +
                                  OutputName(std::get<1>(p.param));
                         });

// --- Without the handler -------------------------------------------------------------------

// With the handler out of the exit chain the runtime writes its own line, after the
// program's text, and the fault's address names the division.
TEST(NoHandler, FaultGivesTheRuntimesOwnLine) {
  const MaskedOutput masked = ExpectMaskedEnding(
      RunScenario("bare-fault", ""), kProgramText + "Runtime error 200 at SSSS:OOOO.\r\n", 200);
  ExpectFaultsAt(kProgram, kScenarioSource, masked.addresses, {"bare-divide"});
}

TEST(NoHandler, RunErrorGivesTheRuntimesOwnLine) {
  const ChildResult result = RunScenario("bare-error", "300");
  EXPECT_EQ(MaskAddresses(result.output).text, kProgramText + "Runtime error 044 at SSSS:OOOO.\r\n")
      << Describe(result);
  EXPECT_EQ(result.exit_code, 44);
}

// --- Trap procedures -----------------------------------------------------------------------

struct ProcedureCase {
  const char *name;
  const char *argument; // PROCEDURE/END[/OPTION], as the trap-procedure scenario takes it
  std::string output;   // with each address as the placeholder
  int return_code;
};

void PrintTo(const ProcedureCase &c, std::ostream *os) {
  *os << c.argument;
}

const ProcedureCase kProcedureCases[] = {
    // Called once, after the report, and sees the code.
    {"CalledOnceAfterTheReport", "watcher/error:5",
     "Turbo runtime error 5 (File access denied) at SSSS:OOOO.\r\n"
     "watcher: ExitCode 5, ErrorAddress 0, call 1\r\n",
     5},
    // A halt is dispatched too, without a report.
    {"DispatchedAtAHalt", "watcher/halt:3", "watcher: ExitCode 3, ErrorAddress 0, call 1\r\n", 3},
    // So is the end by exit(), which is a halt with the status.
    {"DispatchedAtExit", "watcher/exit:6", "watcher: ExitCode 6, ErrorAddress 0, call 1\r\n", 6},
    {"SeesACodeAboveAByte", "watcher/error:300",
     "Turbo runtime error 44 (Unknown) at SSSS:OOOO.\r\n"
     "watcher: ExitCode 300, ErrorAddress 0, call 1\r\n",
     44},
    // A procedure that sets TrapAddress to another one hands over in the same dispatch.
    {"HandsOverToTheNext", "handover/error:7",
     "Turbo runtime error 7 (Memory control blocks destroyed) at SSSS:OOOO.\r\n"
     "first watcher: ExitCode 7, ErrorAddress 0, call 1\r\n"
     "second watcher: ExitCode 7, ErrorAddress 0, call 2\r\n",
     7},
    {"HandsOverAtAHalt", "handover/halt:4",
     "first watcher: ExitCode 4, ErrorAddress 0, call 1\r\n"
     "second watcher: ExitCode 4, ErrorAddress 0, call 2\r\n",
     4},
    // The exit procedure the handler displaced runs after the report and the trap
    // procedures...
    {"ExitProcedureBehindRunsLast", "watcher/error:200/exit-procedure",
     "Turbo runtime error 200 (Division by zero) at SSSS:OOOO.\r\n"
     "watcher: ExitCode 200, ErrorAddress 0, call 1\r\n"
     "exit procedure: ExitCode 200, ErrorAddress 0, TrapAddress nil 1\r\n",
     200},
    // ...but a halt does not pass the exit chain on.
    {"HaltEndsTheChainAtTheHandler", "watcher/halt:3/exit-procedure",
     "watcher: ExitCode 3, ErrorAddress 0, call 1\r\n", 3},
    // A fault in a trap procedure starts a termination without the handler, which took
    // itself out of the chain: the runtime's line, and the end.
    {"FaultInProcedureAfterReport", "faulting/error:5",
     "Turbo runtime error 5 (File access denied) at SSSS:OOOO.\r\n"
     "faulting watcher\r\n"
     "Runtime error 200 at SSSS:OOOO.\r\n",
     200},
    {"FaultInProcedureAtAHalt", "faulting/halt:3",
     "faulting watcher\r\n"
     "Runtime error 200 at SSSS:OOOO.\r\n",
     200},
    // Without the handler in the exit chain nothing dispatches to TrapAddress.
    {"NotCalledWithoutTheHandler", "watcher/error:200/bare", "Runtime error 200 at SSSS:OOOO.\r\n",
     200},
    {"NotCalledAtAHaltWithoutTheHandler", "watcher/halt:3/bare", "", 3},
};

class TrapProcedure : public testing::TestWithParam<std::tuple<ProcedureCase, Output>> {};

TEST_P(TrapProcedure, RunsInTheTermination) {
  const auto &[c, output] = GetParam();
  const ChildResult result = RunScenario("trap-procedure", c.argument, output);
  EXPECT_EQ(MaskAddresses(result.output).text, c.output) << Describe(result);
  EXPECT_EQ(result.exit_code, c.return_code);
  EXPECT_FALSE(result.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Procedures, TrapProcedure,
                         testing::Combine(testing::ValuesIn(kProcedureCases), kAllOutputs),
                         [](const auto &p) {
                           return std::string(std::get<0>(p.param).name) +
                                  OutputName(std::get<1>(p.param));
                         });

// The runtime's line after a fault in a trap procedure names the division there.
TEST(TrapProcedureFault, AddressNamesTheProceduresDivision) {
  const ChildResult result = RunScenario("trap-procedure", "faulting/error:5");
  const MaskedOutput masked = MaskAddresses(result.output);
  ASSERT_EQ(masked.addresses.size(), 2u) << Describe(result);
  EXPECT_NE(masked.addresses[0], masked.addresses[1]);
  ExpectFaultAt(kProgram, kScenarioSource, masked.addresses[1], "watcher-divide");
}

} // namespace
