// SPDX-License-Identifier: MIT
// End-to-end tests of the demonstration programs trapdiv and trapproc: every byte they write on
// a terminal, through a pipe and into a file, their return codes, and the places their reports
// point at.
//
// The goldens hold the transcripts with each error address written as SSSS:OOOO, since the
// addresses move with the compiler and the optimisation level. The addresses are checked
// against the program itself instead: addr2line must name the statement the error belongs to,
// and the disassembly must show the instruction the address stands for.
#include "case_names.h"
#include "child_process.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kestrune_test;

const std::string kSourceDir = KESTRUNE_SOURCE_DIR;
const std::string kTrapdiv = TRAPDIV_PATH;
const std::string kTrapproc = TRAPPROC_PATH;
const std::string kPlaceholder = kestrune_test::kAddressPlaceholder;

// What trapproc writes before it reads, and the start of its watcher's line.
const std::string kTrapprocBanner = "Test program for Kestrune unit (trap technique).\r\n";
const std::string kTrapprocPrompt = "Enter error code (range 0-255): ";
const std::string kWatcherLead = "Trap handler in progress watching exit code = ";

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Golden(const std::string &name) {
  return ReadFile(kSourceDir + "/tests/demos/golden/" + name);
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Runs a tool of the toolchain and returns its standard output.
std::string RunTool(const std::string &tool, std::vector<std::string> args) {
  ChildOptions options;
  options.args = std::move(args);
  options.input = Input::DevNull;
  ChildResult result = RunChild(tool, options);
  if (result.exit_code != 0) throw std::runtime_error(tool + " failed: " + Describe(result));
  return result.output;
}

// The 1-based number of the first line of `lines` from index `from` on that contains `text`,
// or 0. Given a line number found before as `from`, it searches the lines after that one.
int LineContaining(const std::vector<std::string> &lines, const std::string &text,
                   size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i + 1);
  return 0;
}

// Whether addr2line, following inlined calls, puts `address` of `program` on line `line` of
// the source file `file` (a path below the source directory).
::testing::AssertionResult OnSourceLine(const std::string &program, uint32_t address,
                                        const std::string &file, int line) {
  std::string located = RunTool("addr2line", {"-i", "-e", program, Hex(address)});
  const std::string wanted = "/" + file + ":" + std::to_string(line);
  for (std::string place : Lines(located)) {
    place = place.substr(0, place.find(" (discriminator"));
    if (place.size() >= wanted.size() &&
        place.compare(place.size() - wanted.size(), wanted.size(), wanted) == 0)
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "addr2line puts " << Hex(address) << " at\n"
                                       << located << "not at " << file << ":" << line;
}

// The instruction that starts at `address` in the main function of `program`, as objdump
// writes it; empty when no instruction starts there.
std::string InstructionAt(const std::string &program, uint32_t address) {
  static const std::regex kInstruction(R"(^\s*([0-9a-f]+):\s*(.*)$)");
  std::string listing =
      RunTool("objdump", {"-d", "--no-show-raw-insn", "--disassemble=main", "--demangle", program});
  for (const std::string &line : Lines(listing)) {
    std::smatch match;
    if (std::regex_match(line, match, kInstruction) &&
        std::stoul(match[1].str(), nullptr, 16) == address)
      return match[2].str();
  }
  return "";
}

// --- trapdiv ---------------------------------------------------------------------------------

// The lines of the divisions that fault: the first division after each ArmTrap().
std::vector<int> TrappedDivisionLines() {
  std::vector<std::string> source = Lines(ReadFile(kSourceDir + "/demos/trapdiv/trapdiv.cpp"));
  std::vector<int> lines;
  for (int arm = LineContaining(source, "ArmTrap()"); arm != 0;
       arm = LineContaining(source, "ArmTrap()", static_cast<size_t>(arm))) {
    int division = LineContaining(source, "Divide16(", static_cast<size_t>(arm));
    if (division != 0) lines.push_back(division);
  }
  return lines;
}

// Both reports point at their own faulting division: the idiv instruction of that statement.
void ExpectTrapdivAddresses(const std::vector<uint32_t> &addresses) {
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_NE(addresses[0], addresses[1]);
  std::vector<int> lines = TrappedDivisionLines();
  ASSERT_EQ(lines.size(), 2u) << "trapdiv.cpp no longer has two trapped divisions";
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("report " + std::to_string(i + 1));
    EXPECT_TRUE(OnSourceLine(kTrapdiv, addresses[i], "demos/trapdiv/trapdiv.cpp", lines[i]));
    EXPECT_EQ(InstructionAt(kTrapdiv, addresses[i]).rfind("idiv", 0), 0u)
        << "no idiv at " << Hex(addresses[i]);
  }
}

struct Medium {
  const char *name;
  Output output;
  Input input;
  const char *golden;
};

void PrintTo(const Medium &medium, std::ostream *out) {
  *out << medium.name;
}

class TrapdivTranscript : public ::testing::TestWithParam<Medium> {};

// On a terminal every write statement reaches the screen at once, so the lines come in program
// order. Through a pipe or into a file the program's text waits in the 128-byte buffer while
// each report is written straight to the descriptor: the first report comes before everything,
// and the second one lands right after the first full buffer, in the middle of a line.
TEST_P(TrapdivTranscript, ReportsBothDivisionsAndCarriesOnToTheEnd) {
  ChildOptions options;
  options.output = GetParam().output;
  options.input = GetParam().input;
  ChildResult result = RunChild(kTrapdiv, options);

  ASSERT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  EXPECT_EQ(result.output.find("Runtime error"), std::string::npos) << Describe(result);
  MaskedOutput transcript = MaskAddresses(result.output);
  EXPECT_EQ(transcript.text, Golden(GetParam().golden));
  ExpectTrapdivAddresses(transcript.addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Demos, TrapdivTranscript,
    ::testing::Values(Medium{"Terminal", Output::Terminal, Input::Terminal, "trapdiv.terminal.txt"},
                      Medium{"Pipe", Output::Pipe, Input::DevNull, "trapdiv.pipe.txt"},
                      Medium{"File", Output::File, Input::DevNull, "trapdiv.pipe.txt"}),
    kestrune_test::NameOfCase());

// --- trapproc --------------------------------------------------------------------------------

enum class RaisedBy { RunError, IoCheck };

// The line of the statement that raises trapproc's error: RunError at the end, or, for a
// failed read, the I/O check that follows the read.
int RaisingLine(RaisedBy raised_by) {
  std::vector<std::string> source = Lines(ReadFile(kSourceDir + "/demos/trapproc/trapproc.cpp"));
  if (raised_by == RaisedBy::RunError) return LineContaining(source, "RunError(EnteredCode)");
  int read = LineContaining(source, "ReadInteger()");
  return read == 0 ? 0 : LineContaining(source, "IoCheck();", static_cast<size_t>(read));
}

// The address is a return address, just after the call of RunError or IoCheck: the call is the
// 5-byte instruction ending there, and its last byte lies on the raising statement's line.
void ExpectTrapprocAddress(const std::vector<uint32_t> &addresses, RaisedBy raised_by) {
  ASSERT_EQ(addresses.size(), 1u);
  const uint32_t address = addresses[0];
  const int line = RaisingLine(raised_by);
  ASSERT_NE(line, 0) << "the raising statement is no longer in trapproc.cpp";
  EXPECT_TRUE(OnSourceLine(kTrapproc, address - 1, "demos/trapproc/trapproc.cpp", line));
  const std::regex call(raised_by == RaisedBy::RunError ? R"(call\s+[0-9a-f]+ <KestruneRunError>)"
                                                        : R"(call\s+[0-9a-f]+ <KestruneIoCheck>)");
  std::string instruction = InstructionAt(kTrapproc, address - 5);
  EXPECT_TRUE(std::regex_search(instruction, call))
      << "before " << Hex(address) << ": \"" << instruction << "\"";
}

constexpr RaisedBy kRun = RaisedBy::RunError;
constexpr RaisedBy kRead = RaisedBy::IoCheck;

// How trapproc ends after reading one input.
struct Outcome {
  int report_code; // the low byte of the code
  const char *report_text;
  int watcher; // ExitCode as the watcher writes it: all 16 bits, signed
  int return_code;
  RaisedBy raised_by;
};

std::string ReportLine(const Outcome &outcome) {
  return "Turbo runtime error " + std::to_string(outcome.report_code) + " (" + outcome.report_text +
         ") at " + kPlaceholder + ".\r\n";
}

std::string WatcherLine(const Outcome &outcome) {
  return kWatcherLead + std::to_string(outcome.watcher) + "\r\n";
}

void ExpectOutcome(const ChildResult &result, const std::string &expected, const Outcome &outcome) {
  ASSERT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_EQ(result.exit_code, outcome.return_code) << Describe(result);
  EXPECT_EQ(result.output.find("Runtime error"), std::string::npos) << Describe(result);
  MaskedOutput transcript = MaskAddresses(result.output);
  EXPECT_EQ(transcript.text, expected);
  ExpectTrapprocAddress(transcript.addresses, outcome.raised_by);
}

class TrapprocDialogue : public ::testing::TestWithParam<Medium> {};

// Input 5: runtime error 5, reported, then the watcher sees exit code 5. On a terminal the
// prompt must be on the screen before anything is typed, and the typed line is echoed as is
// (no output processing, so its line end stays a bare LF).
TEST_P(TrapprocDialogue, EndsWithTheEnteredErrorAndTheWatcherSeesIt) {
  ChildOptions options;
  options.output = GetParam().output;
  options.input = GetParam().input;
  if (options.input == Input::Terminal)
    options.script = {Step{kTrapprocPrompt, "5\n"}};
  else
    options.input_data = "5\n";
  ChildResult result = RunChild(kTrapproc, options);
  EXPECT_EQ(result.stalled_step, -1) << "the prompt never appeared: " << Describe(result);
  ExpectOutcome(result, Golden(GetParam().golden), {5, "File access denied", 5, 5, kRun});
}

INSTANTIATE_TEST_SUITE_P(
    Demos, TrapprocDialogue,
    ::testing::Values(Medium{"Terminal", Output::Terminal, Input::Terminal,
                             "trapproc-5.terminal.txt"},
                      Medium{"Pipe", Output::Pipe, Input::Pipe, "trapproc-5.pipe.txt"},
                      Medium{"File", Output::File, Input::Pipe, "trapproc-5.pipe.txt"}),
    kestrune_test::NameOfCase());

struct InputCase {
  const char *name;
  std::string input;
  Outcome outcome;
  Input source = Input::Pipe; // how the input reaches descriptor 0
};

// The input as test listings show it, long ones cut short.
void PrintTo(const InputCase &c, std::ostream *out) {
  std::string shown = kestrune_test::Printable(c.input);
  if (shown.size() > 24)
    shown = shown.substr(0, 16) + "... (" + std::to_string(c.input.size()) + " bytes)";
  *out << '"' << shown << '"';
}

class TrapprocInput : public ::testing::TestWithParam<InputCase> {};

// Output through a pipe: the report first, then the buffered banner, prompt and watcher line.
TEST_P(TrapprocInput, OutputThroughAPipe) {
  const Outcome &outcome = GetParam().outcome;
  ChildOptions options;
  options.input = GetParam().source;
  options.input_data = GetParam().input;
  ChildResult result = RunChild(kTrapproc, options);
  ExpectOutcome(result,
                ReportLine(outcome) + kTrapprocBanner + kTrapprocPrompt + WatcherLine(outcome),
                outcome);
}

constexpr Outcome kBadNumber = {106, "Invalid numeric format", 106, 106, kRead};
constexpr Outcome kNothingRead = {0, "Unknown", 0, 0, kRun};

INSTANTIATE_TEST_SUITE_P(
    Demos, TrapprocInput,
    ::testing::Values(
        InputCase{"Number", "5\n", {5, "File access denied", 5, 5, kRun}},
        InputCase{"Zero", "0\n", {0, "Unknown", 0, 0, kRun}},
        // The code alone decides the text: nothing divides here.
        InputCase{"DivisionCode", "200\n", {200, "Division by zero", 200, 200, kRun}},
        InputCase{"HighestCode", "255\n", {255, "Unknown", 255, 255, kRun}},
        InputCase{"AboveTheRange", "300\n", {44, "Unknown", 300, 44, kRun}},
        InputCase{"MinusOne", "-1\n", {255, "Unknown", -1, 255, kRun}},
        InputCase{"PlusSign", "+6\n", {6, "Invalid file handle", 6, 6, kRun}},
        // 32 bits are read and the low 16 kept: 70000 = 0x11170 -> 0x1170.
        InputCase{"Low16Bits", "70000\n", {112, "No enough space on the disk", 4464, 112, kRun}},
        InputCase{"Low16BitsNegative", "65535\n", {255, "Unknown", -1, 255, kRun}},
        InputCase{"Low16BitsSignBit", "32768\n", {0, "Unknown", -32768, 0, kRun}},
        InputCase{"SmallestInteger", "-2147483648\n", {0, "Unknown", 0, 0, kRun}},
        InputCase{"Hexadecimal", "$FF\n", {255, "Unknown", 255, 255, kRun}},
        InputCase{"HexadecimalLowerCase", "$ff\n", {255, "Unknown", 255, 255, kRun}},
        InputCase{"HexadecimalAboveTheRange", "$1C8\n", {200, "Division by zero", 456, 200, kRun}},
        // -456 = 0xFE38 in 16 bits.
        InputCase{"HexadecimalNegated",
                  "-$1C8\n",
                  {56, "NETBIOS command limit exceeded", -456, 56, kRun}},
        InputCase{"HexadecimalAll32Bits", "$FFFFFFFF\n", {255, "Unknown", -1, 255, kRun}},
        InputCase{"BlanksBeforeTextAfter", "   42 rest\n", {42, "Unknown", 42, 42, kRun}},
        InputCase{"TabsBefore", "\t\t9\n", {9, "Invalid memory block address", 9, 9, kRun}},
        InputCase{
            "EmptyLinesBefore", "\n\n7\n", {7, "Memory control blocks destroyed", 7, 7, kRun}},
        InputCase{"CrLfLineEnds", "\r\n8\r\n", {8, "Insufficient memory", 8, 8, kRun}},
        InputCase{"NoLineEndAfterTheNumber", "5", {5, "File access denied", 5, 5, kRun}},
        // More line ends than one buffer holds, then a token cut by a buffer boundary.
        InputCase{"LineEndsOverSeveralBuffers",
                  std::string(300, '\n') + "7\n",
                  {7, "Memory control blocks destroyed", 7, 7, kRun}},
        InputCase{"TokenAcrossABufferBoundary",
                  std::string(126, ' ') + "123\n",
                  {123, "Invalid name", 123, 123, kRun}},
        InputCase{
            "LongestToken", std::string(31, '0') + "5\n", {5, "File access denied", 5, 5, kRun}},
        // Blanks and line ends before the number count for nothing, however many there are.
        InputCase{"ManySpacesBefore",
                  std::string(200000, ' ') + "5\n",
                  {5, "File access denied", 5, 5, kRun}},
        InputCase{"ManyCrLfLinesBefore",
                  [] {
                    std::string lines;
                    for (int i = 0; i < 100000; ++i)
                      lines += "\r\n";
                    return lines;
                  }() + "-1\r\n",
                  {255, "Unknown", -1, 255, kRun}},
        // End of input before any number: 0, and no error from the read.
        InputCase{"EmptyInput", "", kNothingRead},
        InputCase{"OnlyBlanksAndLineEnds", "  \n\t\n", kNothingRead},
        InputCase{"FromDevNull", "", kNothingRead, Input::DevNull},
        InputCase{"FromAFile", "5\n", {5, "File access denied", 5, 5, kRun}, Input::File},
        // No descriptor 0 at all: the read fails, and its check reports that.
        InputCase{
            "InputClosed", "", {104, "File not open for input", 104, 104, kRead}, Input::Closed},
        // A failed read is raised by the I/O check after it, as code 106.
        InputCase{"NotANumber", "abc\n", kBadNumber},
        InputCase{"DigitsThenLetters", "12abc\n", kBadNumber},
        InputCase{"DollarAlone", "$\n", kBadNumber},
        InputCase{"AboveTheIntegerRange", "2147483648\n", kBadNumber},
        InputCase{"HexadecimalWiderThan32Bits", "$100000000\n", kBadNumber},
        InputCase{"ThirtyThreeDigits", std::string(33, '1') + "\n", kBadNumber},
        // Too long even though its value is small.
        InputCase{"TokenOverTheLimit", std::string(32, '0') + "5\n", kBadNumber}),
    kestrune_test::NameOfCase());

// Keys typed on the terminal, and how the terminal echoes them.
struct TypedCase {
  const char *name;
  const char *typed;
  const char *echo;
  Outcome outcome;
};

void PrintTo(const TypedCase &c, std::ostream *out) {
  *out << '"' << kestrune_test::Printable(c.typed) << '"';
}

class TrapprocTyped : public ::testing::TestWithParam<TypedCase> {};

// On a terminal: the prompt shows before the typing, the echo follows it, and the report and
// the watcher line come in the order they are written.
TEST_P(TrapprocTyped, OnATerminal) {
  const Outcome &outcome = GetParam().outcome;
  ChildResult result =
      RunChild(kTrapproc, OnTerminal({}, {Step{kTrapprocPrompt, GetParam().typed}}));
  EXPECT_EQ(result.stalled_step, -1) << "the prompt never appeared: " << Describe(result);
  ExpectOutcome(result,
                kTrapprocBanner + kTrapprocPrompt + GetParam().echo + ReportLine(outcome) +
                    WatcherLine(outcome),
                outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Demos, TrapprocTyped,
    ::testing::Values(TypedCase{"NotANumber", "abc\n", "abc\n", kBadNumber},
                      TypedCase{"AboveTheRange", "300\n", "300\n", {44, "Unknown", 300, 44, kRun}},
                      // The Enter key sends CR, which the terminal turns into a line end.
                      TypedCase{"EnterKey",
                                "\r  $1C8 tail\r",
                                "\n  $1C8 tail\n",
                                {200, "Division by zero", 456, 200, kRun}},
                      // Ctrl-D at the start of a line is the end of input; it is not echoed.
                      TypedCase{"EndOfInput", "\x04", "", kNothingRead}),
    kestrune_test::NameOfCase());

// Ctrl-C while the program waits for input halts it with 255: no runtime error, so no report,
// but the watcher still runs and sees 255. The terminal echoes the key as "^C".
TEST(TrapprocBreak, CtrlCWhileWaitingForInput) {
  ChildResult result = RunChild(kTrapproc, OnTerminal({}, {Step{kTrapprocPrompt, "\x03"}}));

  ASSERT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.stalled_step, -1) << Describe(result);
  EXPECT_EQ(result.signal, 0) << Describe(result);
  EXPECT_EQ(result.exit_code, 255) << Describe(result);
  EXPECT_EQ(result.output, Golden("trapproc-break.terminal.txt"));
}

// --- both --------------------------------------------------------------------------------------

// A pipe and a file are both not terminals: the same buffering, so the very same bytes.
TEST(BufferedOutput, PipeAndFileGiveIdenticalBytes) {
  for (const std::string &program : {kTrapdiv, kTrapproc}) {
    SCOPED_TRACE(program);
    ChildOptions options;
    options.input_data = "5\n";
    ChildResult piped = RunChild(program, options);
    options.output = Output::File;
    ChildResult filed = RunChild(program, options);
    ASSERT_FALSE(piped.timed_out || filed.timed_out);
    EXPECT_EQ(piped.output, filed.output);
    EXPECT_EQ(piped.exit_code, filed.exit_code);
  }
}

// A copy of the source tree in a directory of its own, removed with the object: the files git
// knows of (tracked, and new ones it does not ignore), as they are in the working tree; outside
// a git checkout, everything but the build trees.
class ScratchCopy {
public:
  explicit ScratchCopy(const std::string &source) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrune-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const std::string &file : SourceFiles(source)) {
      const std::filesystem::path to = root_ / file;
      std::filesystem::create_directories(to.parent_path());
      std::filesystem::copy(std::filesystem::path(source) / file, to,
                            std::filesystem::copy_options::copy_symlinks);
    }
  }
  ~ScratchCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchCopy(const ScratchCopy &) = delete;
  ScratchCopy &operator=(const ScratchCopy &) = delete;
  const std::filesystem::path &root() const { return root_; }

private:
  static std::vector<std::string> SourceFiles(const std::string &source) {
    std::vector<std::string> files;
    ChildOptions options;
    options.args = {"-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"};
    options.input = Input::DevNull;
    ChildResult listed;
    try {
      listed = RunChild("git", options);
    } catch (const std::runtime_error &) {
      listed.exit_code = -1; // no git
    }
    if (listed.exit_code == 0) {
      std::istringstream names(listed.output);
      for (std::string name; std::getline(names, name, '\0');) {
        const auto status = std::filesystem::symlink_status(source + "/" + name);
        // A file deleted in the working tree is left out.
        if (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))
          files.push_back(name);
      }
      return files;
    }
    for (auto at = std::filesystem::recursive_directory_iterator(source);
         at != std::filesystem::recursive_directory_iterator(); ++at) {
      const std::string name = std::filesystem::relative(at->path(), source).string();
      if (at.depth() == 0 && (name.rfind("build", 0) == 0 || name == ".git")) {
        at.disable_recursion_pending();
        continue;
      }
      if (at->is_regular_file()) files.push_back(name);
    }
    return files;
  }

  std::filesystem::path root_;
};

// scripts/run-demo.sh, run as the README says in a fresh copy of the source tree: it builds
// the libraries and trapdiv there and runs that trapdiv on the user's terminal, which must show
// the terminal transcript and end with 0. What the build writes on its way goes to standard
// error, not to the terminal.
TEST(RunDemoScript, BuildsAndRunsTrapdivInAFreshTree) {
  const ScratchCopy copy(kSourceDir);
  const std::filesystem::path script = copy.root() / "scripts/run-demo.sh";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  ChildOptions options = OnTerminal();
  options.timeout_ms = 280000;
  // A test among others on a shared machine: a few compilers at a time.
  options.env = {"CMAKE_BUILD_PARALLEL_LEVEL=4"};
  ChildResult result = RunChild(script.string(), options);
  ASSERT_FALSE(result.timed_out) << Describe(result);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  EXPECT_EQ(MaskAddresses(result.output).text, Golden("trapdiv.terminal.txt")) << Describe(result);
  EXPECT_TRUE(std::filesystem::is_regular_file(copy.root() / "build/demos/trapdiv/trapdiv"))
      << "the script ran no trapdiv of the copy's build";
  // `cmake --install build` right after the script installs the libraries, which must be built.
  for (const char *library :
       {"trap_library/libkestrune.a", "host_runtime/libkestrune_host_runtime.a",
        "host_runtime/checks/libkestrune_checks.a"})
    EXPECT_TRUE(std::filesystem::is_regular_file(copy.root() / "build" / library))
        << "the script did not build " << library;
}

} // namespace
