#include "source_lines.h"

#include "child_process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrune_test {

int MarkerLine(const std::string &source, const std::string &name) {
  std::ifstream file(source);
  const std::string marker = "// at:" + name;
  int found = 0, count = 0;
  std::string text;
  for (int number = 1; std::getline(file, text); ++number)
    if (text.size() >= marker.size() &&
        text.compare(text.size() - marker.size(), marker.size(), marker) == 0) {
      found = number;
      ++count;
    }
  return count == 1 ? found : 0;
}

std::vector<int> LinesAt(const std::string &program, uint32_t address, const std::string &file) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", address);
  ChildOptions options;
  options.args = {"-i", "-e", program, hex};
  options.input = Input::DevNull;
  const ChildResult result = RunChild("addr2line", options);
  // Each frame is "PATH:LINE", maybe followed by " (discriminator N)".
  std::vector<int> lines;
  std::istringstream frames(result.output);
  const std::string key = "/" + file + ":";
  for (std::string frame; std::getline(frames, frame);) {
    std::size_t at = frame.find(key);
    if (at != std::string::npos) lines.push_back(std::atoi(frame.c_str() + at + key.size()));
  }
  return lines;
}

} // namespace kestrune_test
