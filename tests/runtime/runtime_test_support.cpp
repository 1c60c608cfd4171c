#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace runtime_test {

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

const char kScenarioFile[] = "runtime_scenarios.cpp";

std::string ScenarioSource() {
  return std::string(KESTRUNE_SOURCE_DIR) + "/tests/runtime/" + kScenarioFile;
}

} // namespace

int MarkerLine(const std::string &name) {
  std::ifstream source(ScenarioSource());
  EXPECT_TRUE(source) << "cannot read " << ScenarioSource();
  const std::string marker = "// at:" + name;
  std::string text;
  int found = 0;
  int count = 0;
  for (int number = 1; std::getline(source, text); ++number) {
    if (text.size() >= marker.size() &&
        text.compare(text.size() - marker.size(), marker.size(), marker) == 0) {
      found = number;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "marker " << marker << " in " << ScenarioSource();
  return count == 1 ? found : 0;
}

std::vector<int> ScenarioLinesAt(const std::string &program, uint32_t address) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", address);
  kestrune_test::ChildOptions options;
  options.args = {"-i", "-e", program, hex};
  options.input = kestrune_test::Input::DevNull;
  const kestrune_test::ChildResult result = kestrune_test::RunChild("addr2line", options);
  EXPECT_EQ(result.exit_code, 0) << kestrune_test::Describe(result);
  // Each frame is "FILE:LINE", maybe followed by " (discriminator N)".
  std::vector<int> lines;
  std::istringstream frames(result.output);
  const std::string key = std::string("/") + kScenarioFile + ":";
  std::string frame;
  while (std::getline(frames, frame)) {
    std::size_t at = frame.find(key);
    if (at == std::string::npos) continue;
    lines.push_back(std::atoi(frame.c_str() + at + key.size()));
  }
  return lines;
}

std::vector<int> ScenarioLinesBeforeCallReturn(const std::string &program, uint32_t address) {
  return ScenarioLinesAt(program, address - 1);
}

std::string TemporaryPath(const std::string &name) {
  return testing::TempDir() + "runtime-" + std::to_string(getpid()) + "-" + name;
}

std::string ReadFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string OutputName(kestrune_test::Output output) {
  switch (output) {
  case kestrune_test::Output::Pipe:
    return "Pipe";
  case kestrune_test::Output::File:
    return "File";
  case kestrune_test::Output::Terminal:
    return "Terminal";
  }
  return "Unknown";
}

} // namespace runtime_test
