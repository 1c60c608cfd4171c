// SPDX-License-Identifier: MIT
// The harness checked against ordinary system programs (sh, cat, sleep), so that a failure in a
// termination test can be trusted to be about the library and not about the harness.
#include "child_process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace kestrune_test;

// The options come in by value, so setting args here replaces any args the caller gave without
// touching the caller's own object.
ChildResult Sh(const std::string &script, ChildOptions options = {}) {
  options.args = {"-c", script};
  return RunChild("/bin/sh", options);
}

ChildOptions WithOutput(Output output) {
  ChildOptions options;
  options.output = output;
  return options;
}

TEST(ChildProcess, PipeCapturesExactBytes) {
  const ChildResult result = Sh(R"(printf 'a\r\nb\n\001\377'; exit 3)");
  EXPECT_EQ(result.output, std::string("a\r\nb\n\x01\xff")) << Describe(result);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timed_out);
}

TEST(ChildProcess, FileCapturesExactBytes) {
  const ChildResult result = Sh(R"(printf 'x\r\ny')", WithOutput(Output::File));
  EXPECT_EQ(result.output, "x\r\ny") << Describe(result);
  EXPECT_EQ(result.exit_code, 0);
}

// A terminal by default turns each \n it is sent into \r\n, which would make this output
// "a\r\r\nb\r\n". The exact match holds only while that translation is off.
TEST(ChildProcess, TerminalPassesOutputBytesUnchanged) {
  const ChildResult result = Sh(R"(printf 'a\r\nb\n')", WithOutput(Output::Terminal));
  EXPECT_EQ(result.output, "a\r\nb\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0);
}

TEST(ChildProcess, OnlyTheTerminalIsATerminal) {
  const std::string script = "[ -t 1 ] && echo tty || echo notty";
  EXPECT_EQ(Sh(script, WithOutput(Output::Terminal)).output, "tty\n");
  EXPECT_EQ(Sh(script, WithOutput(Output::Pipe)).output, "notty\n");
  EXPECT_EQ(Sh(script, WithOutput(Output::File)).output, "notty\n");
  EXPECT_EQ(Sh("[ -t 0 ] && echo tty || echo notty", OnTerminal()).output, "tty\n");
}

TEST(ChildProcess, DialogueOnTerminalShowsTheEcho) {
  ChildOptions options = OnTerminal();
  options.script = {{"Name: ", "bob\n"}};
  const ChildResult result = Sh(R"(printf "Name: "; read x; echo "hi $x")", options);
  // The script never prints "bob\n" after the prompt: those bytes are the terminal's echo of the
  // typed answer.
  EXPECT_EQ(result.output, "Name: bob\nhi bob\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stalled_step, -1);
}

TEST(ChildProcess, DialogueThroughPipe) {
  ChildOptions options;
  // An empty text waits for nothing, as it must here: the shell prints nothing before its first
  // read. The second answer is held back until "got one\n" has come.
  options.script = {{"", "one\n"}, {"got one\n", "two\n"}};
  const ChildResult result = Sh(R"(read a; echo "got $a"; read b; echo "got $b"; cat)", options);
  // The stdin pipe is closed after the last step, so the final cat ends.
  EXPECT_EQ(result.output, "got one\ngot two\n") << Describe(result);
  EXPECT_EQ(result.exit_code, 0);
}

TEST(ChildProcess, CtrlCOnTerminalRaisesSigint) {
  ChildOptions options = OnTerminal();
  options.args = {"100"};
  // Byte 3 is the terminal's interrupt character. It becomes SIGINT only for the terminal's
  // foreground process group, so the child has to be in that group.
  options.script = {{"", "\x03"}};
  const ChildResult result = RunChild("/bin/sleep", options);
  EXPECT_EQ(result.signal, SIGINT) << Describe(result);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_FALSE(result.timed_out);
  // The terminal echoes Ctrl-C as "^C", but that echo races with the child's death.
  EXPECT_TRUE(result.output == "^C" || result.output.empty()) << Printable(result.output);
}

TEST(ChildProcess, StepWhoseTextNeverComesTimesOut) {
  ChildOptions options;
  // The child only ever prints "hello", so step 0 stays unmet, and without a limit on the wait the
  // run would last for the whole sleep of 100 seconds.
  options.script = {{"bye", "x\n", 300}};
  const auto start = std::chrono::steady_clock::now();
  const ChildResult result = Sh("echo hello; sleep 100", options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.stalled_step, 0);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.output, "hello\n");
}

TEST(ChildProcess, TimeoutKillsTheChild) {
  ChildOptions options;
  options.args = {"100"};
  options.timeout_ms = 300;
  const auto start = std::chrono::steady_clock::now();
  // The name has no slash, so this run also depends on the program being looked up in PATH.
  const ChildResult result = RunChild("sleep", options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(ChildProcess, UnwritableStdoutMakesEchoFail) {
  ChildOptions full;
  full.stdout_dev_full = true;
  // The redirection hides only the shell's complaint about the failed write; the failure itself is
  // seen in the exit code.
  EXPECT_NE(Sh("echo x 2>/dev/null", full).exit_code, 0);
  ChildOptions closed;
  closed.stdout_closed = true;
  EXPECT_NE(Sh("echo x 2>/dev/null", closed).exit_code, 0);
}

// The test process ignores SIGPIPE and blocks SIGTERM; the child must start with neither.
TEST(ChildProcess, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, and a blocked one stays blocked, so the child
  // would inherit both settings unless they are reset before the program starts.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous_mask), 0);

  ChildOptions no_reader;
  no_reader.close_pipe_reader_early = true;
  // With SIGPIPE still ignored, echo would merely get a write error and the shell would exit with
  // a code, leaving signal at 0.
  const ChildResult broken_pipe = Sh("echo x", no_reader);
  // With SIGTERM still blocked, the signal would stay pending, the sleep would run out and the
  // shell would end normally.
  const ChildResult terminated = Sh("kill -TERM $$; sleep 5");

  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(broken_pipe.signal, SIGPIPE) << Describe(broken_pipe);
  EXPECT_EQ(terminated.signal, SIGTERM) << Describe(terminated);
}

TEST(ChildProcess, ParentSurvivesChildThatStopsReading) {
  ChildOptions options;
  // One MiB is more than a pipe holds by default, so data is still unwritten when the child exits.
  // The broken pipe must neither kill the test process nor count as a failure of the run.
  options.input_data = std::string(1 << 20, 'z');
  const ChildResult result = Sh("exit 0", options);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

TEST(ChildProcess, TenMegabytesThroughCat) {
  ChildOptions options;
  // cat writes while it is still being fed. A parent that wrote all the input before reading would
  // deadlock once both pipes were full.
  options.input_data.resize(10 << 20);
  // Bytes 0, 1 and 2 are 0, 221 and 187 (7919 >> 3 is 989, and 989 - 3 * 256 is 221). The pattern
  // repeats every 2048 bytes, so data shifted by less than that does not match.
  for (std::size_t i = 0; i < options.input_data.size(); ++i)
    options.input_data[i] = static_cast<char>((i * 7919) >> 3);
  const ChildResult result = RunChild("/bin/cat", options);
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.output.size(), options.input_data.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both ten-megabyte strings.
  EXPECT_TRUE(result.output == options.input_data);
}

TEST(ChildProcess, OtherInputs) {
  ChildOptions file;
  file.input = Input::File;
  file.input_data = "from a file\n";
  EXPECT_EQ(Sh("cat; [ -f /dev/stdin ] && echo regular", file).output, "from a file\nregular\n");
  ChildOptions null;
  null.input = Input::DevNull;
  EXPECT_EQ(Sh("cat; echo rc=$?", null).output, "rc=0\n");
  ChildOptions closed;
  closed.input = Input::Closed;
  // A closed descriptor makes cat's read fail, giving 1, whereas /dev/null is a plain end of
  // input, giving 0.
  EXPECT_EQ(Sh("cat 2>/dev/null; echo rc=$?", closed).output, "rc=1\n");
}

TEST(ChildProcess, ChildHoldsOnlyItsStandardDescriptors) {
  const int stray = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 0);
  const ChildResult result = Sh("ls /proc/$$/fd");
  close(stray);
  EXPECT_EQ(result.output, "0\n1\n2\n") << Describe(result);
}

// The iterator's own descriptor on the directory is counted too, but equally in each call, so two
// counts can still be compared.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST(ChildProcess, LeavesNoDescriptorsBehind) {
  const int before = OpenDescriptors();
  Sh("echo x");
  Sh("echo x", WithOutput(Output::File));
  Sh("echo x", OnTerminal());
  ChildOptions file_input;
  file_input.input = Input::File;
  RunChild("/bin/cat", file_input);
  // A start that fails must release its descriptors as well, so this path is run before the second
  // count.
  EXPECT_THROW(RunChild("/nonexistent/program"), std::runtime_error);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ChildProcess, EnvironmentAndStackLimit) {
  ChildOptions options;
  // An entry without "=" removes the variable: ${HOME-unset} gives "unset" only when HOME does not
  // exist, not when it is empty.
  options.env = {"KESTRUNE_SELFTEST=yes", "HOME"};
  // 4 << 20 is 4194304 bytes; ulimit -s counts in units of 1024 bytes and so prints 4096.
  options.stack_limit_bytes = 4L << 20;
  const ChildResult result = Sh(R"(echo "$KESTRUNE_SELFTEST ${HOME-unset}"; ulimit -s)", options);
  EXPECT_EQ(result.output, "yes unset\n4096\n") << Describe(result);
}

TEST(ChildProcess, HarnessFailuresThrow) {
  EXPECT_THROW(RunChild("/nonexistent/program"), std::runtime_error);
  EXPECT_THROW(RunChild("kestrune-no-such-program"), std::runtime_error);
  ChildOptions contradictory;
  // Only the input is put on the terminal, and the output keeps its default. That is refused as
  // invalid_argument, which is not a runtime_error, so a misuse can be told from a program that
  // would not start.
  contradictory.input = Input::Terminal;
  EXPECT_THROW(RunChild("/bin/true", contradictory), std::invalid_argument);
}

TEST(ChildProcess, PrintableEscapes) {
  // The backslash is doubled too, so a real one cannot be mistaken for the start of an escape.
  EXPECT_EQ(Printable("a\r\n\t\\\x01\xff~"), "a\\r\\n\\t\\\\\\x01\\xff~");
}

} // namespace
