/* SPDX-License-Identifier: MIT */
// Scenario programs: small programs whose named scenarios, chosen by argv[1], the tests run
// as child processes; and the text helpers the scenarios share.
#ifndef KESTRUNE_TEST_SCENARIOS_H
#define KESTRUNE_TEST_SCENARIOS_H

#include "kestrune_runtime.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrune_test {

struct Scenario {
  const char *name;
  int (*run)(const char *argument);
};

// Runs the scenario argv[1] names, with argv[2] (or "") as its argument. An unknown or
// missing name writes `usage` to standard error and halts with 2.
template <std::size_t N>
int RunNamedScenario(int argc, char **argv, const Scenario (&scenarios)[N], const char *usage) {
  if (argc >= 2)
    for (const Scenario &scenario : scenarios)
      if (std::strcmp(argv[1], scenario.name) == 0) return scenario.run(argc > 2 ? argv[2] : "");
  (void)!write(2, usage, std::strlen(usage));
  Halt(2);
}

// A line through the runtime's text output, checked.
inline void Line(const char *text) {
  WriteLine(text);
  IoCheck();
}

// "label value" as one line of three checked write statements.
inline void Value(const char *label, long value) {
  WriteString(label);
  IoCheck();
  WriteInteger(static_cast<int32_t>(value));
  IoCheck();
  WriteLineEnd();
  IoCheck();
}

// printf-style text written straight to descriptor 1, past the runtime's buffer: the report
// line goes there too, so the two come out in program order through a pipe as well. Text that
// does not fit, or a short write, aborts.
inline __attribute__((format(printf, 1, 2))) void Say(const char *format, ...) {
  static char text[512];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0 || length >= static_cast<int>(sizeof text)) std::abort();
  if (write(1, text, static_cast<size_t>(length)) != length) std::abort();
}

// Writes "ExitCode=N ErrorAddress=XXXXXXXX" to the file named by the environment variable
// `variable`, when it is set: what a termination saw, for scenarios whose standard output
// cannot carry it. A short write aborts.
inline void WriteEndingRecord(const char *variable) {
  const char *path = std::getenv(variable);
  if (path == nullptr) return;
  char text[64];
  int length = std::snprintf(text, sizeof text, "ExitCode=%d ErrorAddress=%08X\n", ExitCode,
                             static_cast<unsigned>(ErrorAddress));
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, text, static_cast<size_t>(length)) != length) std::abort();
  close(fd);
}

} // namespace kestrune_test

#endif
