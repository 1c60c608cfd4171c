/* SPDX-License-Identifier: MIT */
// What the runtime's tests share: the runtime's own line taken apart, the marker lines of the
// scenario source, and addr2line's view of an error address.
#pragma once

#include "child_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace runtime_test {

// A child's output split at the runtime's line "Runtime error NNN at SSSS:OOOO." CR LF,
// which must be the last thing written.
struct RuntimeLine {
  bool found = false;
  std::string before; // everything written before the line
  int code = -1;
  uint32_t address = 0; // segment in the high half, offset in the low half
};
RuntimeLine SplitRuntimeLine(const std::string &output);

// The line number of the line ending in "// at:NAME" in runtime_scenarios.cpp; fails the
// test (and gives 0) when there is none or more than one.
int MarkerLine(const std::string &name);

// The lines of runtime_scenarios.cpp that `addr2line -i` names for `address` in `program`,
// innermost first; inlined frames from other files are left out.
std::vector<int> ScenarioLinesAt(const std::string &program, uint32_t address);

// The same for the address of a runtime error raised by a call (RunError, IoCheck): that is
// the address just after the call instruction, which belongs to whatever code follows (the
// next statement, or another function after a call that does not return), so the line is
// that of the byte before it, the call's last.
std::vector<int> ScenarioLinesBeforeCallReturn(const std::string &program, uint32_t address);

// A path for a file of the test's own under the test's temporary directory.
std::string TemporaryPath(const std::string &name);

std::string ReadFile(const std::string &path);

} // namespace runtime_test
