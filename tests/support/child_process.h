/* SPDX-License-Identifier: MIT */
// Runs a program as a child process for termination tests: feeds its standard input, captures
// every byte it writes to standard output, and reports how it ended.
//
// The child starts in a clean state whatever the test process has done to itself:
//  - it is the leader of a session of its own (setsid), so it never touches the terminal the
//    tests were started from, and a timeout can kill it together with its process group;
//  - all signal dispositions are the defaults and no signal is blocked;
//  - RLIMIT_STACK is ChildOptions::stack_limit_bytes;
//  - it holds exactly fd 0 and fd 1 as chosen by the options, plus fd 2, which is the test
//    process's own standard error (so diagnostics written there show up in the test log), or
//    /dev/null when the test process has no fd 2.
//    Every other descriptor is closed on exec.
//  - it is killed with SIGKILL if the test process dies while it runs, and whatever it leaves
//    running in its process group is killed when it exits.
//
// How a terminal child's output reads. The slave has OPOST off, so the child's bytes arrive
// exactly as written (no "\n" -> "\r\n"), while input is cooked like an interactive terminal's
// (ICANON, ECHO, ECHOE, ECHOCTL, ISIG, ICRNL as Linux sets them up):
//  - whatever is typed is echoed into the output at the moment it is typed, in between the
//    child's own bytes: typing "bob\n" (or "bob\r") after a prompt adds "bob\n" to the output;
//  - control characters echo as caret pairs: Ctrl-C shows as "^C", but that echo races with
//    the death of the child it kills, so it may be missing from the output;
//  - "\x7f" erases the previous character and echoes "\b \b"; "\x15" kills the line;
//    "\x1c" raises SIGQUIT; "\x1a" (SIGTSTP) is discarded by the kernel for this child;
//  - a line longer than 4095 bytes is cut by the line discipline;
//  - reading stops 20 ms after the child has gone, to collect late echoes.
//
// RunChild may be called from several threads at once.
//
// RunChild throws std::runtime_error when the harness itself fails (fork, pipe, pty, exec of a
// missing program, ...) and std::invalid_argument for options that contradict each other. It
// never throws because of what the child did: that is all in ChildResult.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kestrune_test {

// How the child's fd 1 is connected.
enum class Output {
  Pipe,     // a pipe read by the harness
  File,     // an unlinked temporary file, read back after the child has exited
  Terminal, // the slave side of a pseudo-terminal, which is also the controlling terminal
};

// How the child's fd 0 is connected.
enum class Input {
  Pipe,     // a pipe written by the harness, closed after the last byte of input
  Terminal, // the same pseudo-terminal as the output (needs Output::Terminal)
  Closed,   // fd 0 is closed
  DevNull,  // /dev/null
  File,     // an unlinked temporary file holding input_data
};

// One step of an interactive dialogue: wait until the captured output contains wait_for (looked
// for after the place where the previous step's wait_for was found; empty: do not wait), then
// write send to the child's input. On a terminal the bytes are typed, so the line discipline
// handles them: "\x03" raises SIGINT, "\x04" at the start of a line is end of file, "\r" becomes
// "\n", and everything typed is echoed into the output.
struct Step {
  std::string wait_for;
  std::string send;
  int timeout_ms = 10000; // the child is killed if wait_for has not appeared by then
  // Called with the child's process id once wait_for has appeared, before send is written:
  // the child is then waiting for that input, and the test may look at it from outside.
  std::function<void(int pid)> on_reached = nullptr;
};

struct ChildOptions {
  std::vector<std::string> args; // argv[1..]; argv[0] is the program as given
  Output output = Output::Pipe;
  Input input = Input::Pipe;
  // Sent before any step of the script: written to the pipe, typed on the terminal, or stored
  // in the file for Input::File.
  std::string input_data;
  // Interactive steps (Input::Pipe or Input::Terminal). A stdin pipe is closed after the last
  // step; a terminal stays open until the child exits.
  std::vector<Step> script;
  bool stdout_closed = false;           // the child starts with fd 1 closed (Output::Pipe only)
  bool stdout_dev_full = false;         // the child's fd 1 is /dev/full (Output::Pipe only)
  bool close_pipe_reader_early = false; // fd 1 is a pipe whose reader is gone before the program
                                        // starts: every write gets EPIPE (and SIGPIPE)
  long stack_limit_bytes = 8L << 20;    // RLIMIT_STACK of the child; <= 0 keeps the inherited one
  int timeout_ms = 20000;               // the child is killed with SIGKILL after this
  // Extra environment entries on top of the test process's environment. "NAME=VALUE" sets or
  // replaces NAME; a bare "NAME" removes it.
  std::vector<std::string> env;
};

struct ChildResult {
  std::string output; // every byte the child wrote to fd 1 (with Output::Terminal, also the echo
                      // of what was typed)
  int exit_code = -1; // WEXITSTATUS, or -1 if the child was killed by a signal
  int signal = 0;     // WTERMSIG if the child was killed by a signal
  bool timed_out = false; // killed by the harness: overall timeout or a step that never came
  int stalled_step = -1;  // index of the first script step not carried out, -1 if all were
};

// Options for a child whose standard input and output are one pseudo-terminal, as when a user
// runs the program interactively: argv[1..] `args`, and `script` typed as the steps say.
inline ChildOptions OnTerminal(std::vector<std::string> args = {}, std::vector<Step> script = {}) {
  ChildOptions options;
  options.args = std::move(args);
  options.output = Output::Terminal;
  options.input = Input::Terminal;
  options.script = std::move(script);
  return options;
}

// Runs program (a path, or a name looked up in PATH) and waits for it to end.
ChildResult RunChild(const std::string &program, const ChildOptions &options = {});

// Runs a program non-interactively, as the tests of scenario programs do: argv[1..] `args`,
// standard input /dev/null, standard output a pipe, `env` as ChildOptions::env.
ChildResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {}, int timeout_ms = 20000,
                       long stack_limit_bytes = 8L << 20);

// For assertion messages: printable ASCII as is, backslash as "\\", \r \n \t as such, every
// other byte as \xNN.
std::string Printable(const std::string &bytes);

// One line for assertion messages: how the child ended and what it wrote (through Printable).
std::string Describe(const ChildResult &result);

// Names for test parameters, so that gtest shows "Pipe" rather than the enum's bytes.
inline const char *OutputName(Output output) {
  return output == Output::Pipe ? "Pipe" : output == Output::File ? "File" : "Terminal";
}
inline void PrintTo(Output output, std::ostream *os) {
  *os << OutputName(output);
}

} // namespace kestrune_test
