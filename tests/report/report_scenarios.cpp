// SPDX-License-Identifier: MIT
// Scenarios for the tests of the report line, the termination handler and trap procedures,
// one chosen by argv[1], with its argument in argv[2]. The program is linked with the
// library like a user's program, so the handler is in the exit chain when main starts.
//
// Lines that a test finds by an error address carry a "// at:NAME" marker at their end; the
// test looks the marker up in this file, so no line number is written down.
#include "kestrune.h"
#include "opaque_operands.h"
#include "scenarios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using kestrune_test::Line;
using kestrune_test::Value;

long Number(const char *text, char **end = nullptr) {
  return std::strtol(text, end, 10);
}

// "CODE" or "CODE/LENGTH": the runtime error to raise and how many bytes of program text to
// write before it. Without a length the text is one short line.
struct ErrorArgument {
  int16_t code;
  long length;
};

ErrorArgument ParseError(const char *argument) {
  char *rest = nullptr;
  ErrorArgument parsed = {static_cast<int16_t>(Number(argument, &rest)), -1};
  if (*rest == '/') parsed.length = Number(rest + 1);
  return parsed;
}

// Program text, then the error, from one call site whatever the scenario did before: the
// reports of all scenarios that raise through here carry the same address.
[[noreturn]] __attribute__((noinline)) void TextThenError(ErrorArgument error) {
  if (error.length < 0) {
    Line("program text");
  } else {
    static char text[1024];
    if (error.length >= static_cast<long>(sizeof text)) std::abort();
    for (long i = 0; i < error.length; ++i)
      text[i] = static_cast<char>('a' + i % 26);
    text[error.length] = '\0';
    WriteString(text);
    IoCheck();
  }
  RunError(error.code); // at:run-error
}

int Error(const char *argument) {
  TextThenError(ParseError(argument));
}

// The same error with the library's handler taken out of the exit chain.
int BareError(const char *argument) {
  RemoveHandler();
  TextThenError(ParseError(argument));
}

int BareFault(const char *) {
  RemoveHandler();
  Line("program text");
  sink = Divide32(one32, zero32); // at:bare-divide
  Halt(0);
}

// --- An error address of the test's choosing -------------------------------------------

FarProcedure library_handler;
uint32_t chosen_address;
int16_t chosen_code;

// Runs in front of the library's handler and hands the slot back to it.
void ChooseError() {
  ExitCode = chosen_code;
  ErrorAddress = chosen_address;
  ExitProcedure = library_handler;
}

// "ADDRESS/CODE": the program halts, and an exit procedure in front of the handler turns the
// halt into that runtime error.
int Address(const char *argument) {
  char *rest = nullptr;
  chosen_address = static_cast<uint32_t>(std::strtoul(argument, &rest, 16));
  chosen_code = static_cast<int16_t>(*rest == '/' ? Number(rest + 1) : 200);
  library_handler = ExitProcedure;
  ExitProcedure = ChooseError;
  Halt(0);
}

// The handler called by the program itself: it reports, takes itself out of the slot and
// returns, leaving ErrorAddress nil.
int DirectCall(const char *) {
  ExitCode = 200;
  ErrorAddress = 0x0000001D;
  TerminationHandler();
  Value("ErrorAddress ", static_cast<long>(ErrorAddress));
  Value("handler in the slot ", ExitProcedure == TerminationHandler);
  Value("slot empty ", ExitProcedure == nullptr);
  Halt(0);
}

// --- Trap procedures -----------------------------------------------------------------------

int watcher_calls = 0;

void TellExitCode(const char *who) {
  WriteString(who);
  WriteString(": ExitCode ");
  WriteInteger(ExitCode);
  WriteString(", ErrorAddress ");
  WriteInteger(static_cast<int32_t>(ErrorAddress));
  WriteString(", call ");
  WriteInteger(++watcher_calls);
  WriteLineEnd();
  IoCheck();
}

void Watcher() {
  TellExitCode("watcher");
  TrapAddress = nullptr;
}

void SecondWatcher() {
  TellExitCode("second watcher");
  TrapAddress = nullptr;
}

void HandingOverWatcher() {
  TellExitCode("first watcher");
  TrapAddress = SecondWatcher;
}

void FaultingWatcher() {
  Line("faulting watcher");
  sink = Divide32(one32, zero32); // at:watcher-divide
  TrapAddress = nullptr;
}

void OwnExitProcedure() {
  WriteString("exit procedure: ExitCode ");
  WriteInteger(ExitCode);
  WriteString(", ErrorAddress ");
  WriteInteger(static_cast<int32_t>(ErrorAddress));
  WriteString(", TrapAddress nil ");
  WriteInteger(TrapAddress == nullptr);
  WriteLineEnd();
  IoCheck();
}

struct Procedure {
  const char *name;
  FarProcedure procedure;
};

constexpr Procedure kProcedures[] = {
    {"watcher", Watcher},
    {"handover", HandingOverWatcher},
    {"faulting", FaultingWatcher},
};

// "PROCEDURE/END[/OPTION]": sets TrapAddress to the named procedure, then ends the program
// with END ("error:N", "halt:N" or "exit:N"). OPTION "exit-procedure" puts an exit procedure of the
// program's own into the chain behind the library's handler; "bare" takes the handler out.
int TrapProcedure(const char *argument) {
  char copy[128];
  std::snprintf(copy, sizeof copy, "%s", argument);
  char *end = std::strchr(copy, '/');
  if (end == nullptr) std::abort();
  *end++ = '\0';
  char *option = std::strchr(end, '/');
  if (option != nullptr) *option++ = '\0';

  FarProcedure chosen = nullptr;
  for (const Procedure &p : kProcedures)
    if (std::strcmp(copy, p.name) == 0) chosen = p.procedure;
  if (chosen == nullptr) std::abort();

  if (option != nullptr && std::strcmp(option, "exit-procedure") == 0) {
    RemoveHandler();
    ExitProcedure = OwnExitProcedure;
    InstallHandler(); // the handler now hands the slot back to OwnExitProcedure
  } else if (option != nullptr && std::strcmp(option, "bare") == 0) {
    RemoveHandler();
  } else if (option != nullptr) {
    std::abort();
  }

  TrapAddress = chosen;
  const char *colon = std::strchr(end, ':');
  if (colon == nullptr) std::abort();
  int16_t code = static_cast<int16_t>(Number(colon + 1));
  if (std::strncmp(end, "error:", 6) == 0) RunError(code);
  if (std::strncmp(end, "halt:", 5) == 0) Halt(code);
  if (std::strncmp(end, "exit:", 5) == 0) std::exit(code);
  std::abort();
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"error", Error},     {"bare-error", BareError},   {"bare-fault", BareFault},
    {"address", Address}, {"direct-call", DirectCall}, {"trap-procedure", TrapProcedure},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios, "usage: SCENARIO [ARGUMENT]\n");
}
