// SPDX-License-Identifier: MIT
#include "shape_test_support.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace kestrune_test {

// Runs a program through the shell and gathers what tests compare: its standard error, the unbound
// armings in such text, a process's mappings and canonical paths. The functions share no state.
// Text cut short or an unreadable maps file adds an entry to a list, so a test expecting an empty
// list notices.
ChildResult RunForStandardError(const std::string &program, const std::vector<std::string> &args,
                                const std::vector<std::string> &env) {
  // The shell puts the program's standard error where its own standard output goes, the
  // harness's pipe, and discards the program's standard output.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", program};
  shell.insert(shell.end(), args.begin(), args.end());
  // exec replaces the shell, so the ending reported is the program's own, a signal included.
  return RunProgram("/bin/sh", shell, env);
}

// `others` must not be null; it is appended to, never cleared.
std::vector<UnboundArming> ParseUnbound(const std::string &text, std::vector<std::string> *others) {
  static const std::regex line("kestrune: arming at ([0-9A-F]{4}):([0-9A-F]{4}) in (.+) binds "
                               "nothing: (.+)");
  std::vector<UnboundArming> armings;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      UnboundArming arming;
      // Joined before parsing: 0001:0A2C gives 0x00010A2C. The pattern admits exactly eight
      // digits, so the value fits 32 bits.
      arming.address = static_cast<uint32_t>(std::stoul(m[1].str() + m[2].str(), nullptr, 16));
      arming.path = m[3];
      arming.reason = m[4];
      armings.push_back(arming);
    } else {
      others->push_back(l);
    }
  }
  // getline returns an unterminated last line like any other, so only this test reveals it.
  if (!text.empty() && text.back() != '\n') others->push_back("(no line end at the end)");
  return armings;
}

std::vector<std::string> WritableExecutableMappings(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (std::string l; std::getline(maps, l);) {
    std::istringstream words(l);
    std::string range, permissions;
    words >> range >> permissions;
    // In "rwxp", index 1 is write and 2 is execute.
    if (permissions.size() >= 3 && permissions[1] == 'w' && permissions[2] == 'x')
      found.push_back(l);
  }
  // A failed open sets failbit but not eofbit, so it isn't mistaken for a process without such
  // mappings.
  if (!maps.eof()) found.push_back("(cannot read /proc/" + std::to_string(pid) + "/maps)");
  return found;
}

std::string RealPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

} // namespace kestrune_test
