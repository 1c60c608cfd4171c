// SPDX-License-Identifier: MIT
#include "runtime_test_support.h"

#include "source_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace runtime_test {

// Turns a child's output and the scenario source into line numbers that tests can compare. The
// last "Runtime error " starts the tail, which must match to its end, so trailing text leaves the
// result at its defaults. Segment and offset digits are joined before parsing: 0001:0A2F gives
// 0x00010A2F.
RuntimeLine SplitRuntimeLine(const std::string &output) {
  static const std::regex line("Runtime error ([0-9]{3}) at ([0-9A-F]{4}):([0-9A-F]{4})\\.\r\n$");
  RuntimeLine result;
  std::size_t at = output.rfind("Runtime error ");
  if (at == std::string::npos) return result;
  std::smatch match;
  const std::string tail = output.substr(at);
  if (!std::regex_match(tail, match, line)) return result;
  result.found = true;
  result.before = output.substr(0, at);
  result.code = std::stoi(match[1].str());
  result.address = static_cast<uint32_t>(std::stoul(match[2].str() + match[3].str(), nullptr, 16));
  return result;
}

namespace {

// Shared by the marker search and the address lookup, so both refer to one file.
const char kScenarioFile[] = "runtime_scenarios.cpp";

std::string ScenarioSource() {
  return kestrune_test::SourcePath(std::string("tests/runtime/") + kScenarioFile);
}

} // namespace

int MarkerLine(const std::string &name) {
  return kestrune_test::MarkerLine(ScenarioSource(), name);
}

std::vector<int> ScenarioLinesAt(const std::string &program, uint32_t address) {
  return kestrune_test::LinesAt(program, address, kScenarioFile);
}

// Address 0 would wrap to FFFFFFFF, so check that a line was found first.
std::vector<int> ScenarioLinesBeforeCallReturn(const std::string &program, uint32_t address) {
  return ScenarioLinesAt(program, address - 1);
}

// The process id keeps test processes running at once apart; the file is not created.
std::string TemporaryPath(const std::string &name) {
  return testing::TempDir() + "runtime-" + std::to_string(getpid()) + "-" + name;
}

// An unopenable file gives an empty string, just as an empty one does.
std::string ReadFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

} // namespace runtime_test
