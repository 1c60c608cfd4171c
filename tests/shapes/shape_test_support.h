/* SPDX-License-Identifier: MIT */
// Helpers shared by the tests of the shape programs, the shared objects and the restrictions.
#ifndef KESTRUNE_TEST_SHAPE_TEST_SUPPORT_H
#define KESTRUNE_TEST_SHAPE_TEST_SUPPORT_H

#include "child_process.h"
#include "source_lines.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune_test {

// Inline, so that they are set up before the tables of cases that follow them.
inline const std::string kDivisionReport = MaskedReport(200, "Division by zero");
inline const std::string kNumericReport = MaskedReport(106, "Invalid numeric format");
inline const std::string kRangeReport = MaskedReport(201, "Range check error");
inline const std::string kPointerReport = MaskedReport(204, "Invalid pointer operation");
inline const std::string kMemoryReport = MaskedReport(216, "General Protection fault");

// Runs a program and returns what it wrote to standard error (its standard output is
// discarded), with how it ended.
ChildResult RunForStandardError(const std::string &program, const std::vector<std::string> &args,
                                const std::vector<std::string> &env);

// One line of the listing of unbound armings:
//   kestrune: arming at SSSS:OOOO in PATH binds nothing: REASON
struct UnboundArming {
  uint32_t address = 0;
  std::string path, reason;
};
// The lines of `text` parsed; a line of any other form is returned in `others`.
std::vector<UnboundArming> ParseUnbound(const std::string &text, std::vector<std::string> *others);

// The lines of /proc/PID/maps whose permissions are both writable and executable.
std::vector<std::string> WritableExecutableMappings(int pid);

// The canonical path of a file, or the path itself when it cannot be resolved.
std::string RealPath(const std::string &path);

} // namespace kestrune_test

#endif
