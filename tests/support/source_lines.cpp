// SPDX-License-Identifier: MIT
#include "source_lines.h"

#include "child_process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kestrune_test {

std::string SourcePath(const std::string &relative) {
  return std::string(KESTRUNE_SOURCE_DIR) + "/" + relative;
}

// Compares only the end of each line, so trailing blanks after a marker hide it. A file that
// cannot be opened yields no lines and throws as one without the marker.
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
  if (count != 1)
    throw std::runtime_error(
        source + (count == 0 ? " has no line ending in " : " has several lines ending in ") +
        marker);
  return found;
}

std::vector<int> LinesAt(const std::string &program, uint32_t address, const std::string &file) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", address);
  ChildOptions options;
  options.args = {"-i", "-e", program, hex};
  options.input = Input::DevNull;
  // Only the output is used, not how addr2line ended; no matching frame leaves the result empty.
  const ChildResult result = RunChild("addr2line", options);
  // Each frame is "PATH:LINE", maybe followed by " (discriminator N)".
  std::vector<int> lines;
  std::istringstream frames(result.output);
  const std::string key = "/" + file + ":";
  for (std::string frame; std::getline(frames, frame);) {
    // The leading slash makes the whole base name match: "/a.cpp:" is not found in
    // "/src/extra_a.cpp:12". atoi stops at the first non-digit, which drops a discriminator.
    std::size_t at = frame.find(key);
    if (at != std::string::npos) lines.push_back(std::atoi(frame.c_str() + at + key.size()));
  }
  return lines;
}

// External linkage, despite const, comes from the header's extern declaration.
const char kAddressPlaceholder[] = "SSSS:OOOO";

// Copies the text between matches and joins both halves of each address: "at 0001:02AF." becomes
// "at SSSS:OOOO." and 0x000102AF. Lowercase hex digits do not match.
MaskedOutput MaskAddresses(const std::string &output) {
  static const std::regex address("([0-9A-F]{4}):([0-9A-F]{4})");
  MaskedOutput masked;
  auto copied = output.cbegin();
  for (std::sregex_iterator it(output.cbegin(), output.cend(), address), end; it != end; ++it) {
    masked.text.append(copied, (*it)[0].first);
    masked.text += kAddressPlaceholder;
    copied = (*it)[0].second;
    masked.addresses.push_back(
        static_cast<uint32_t>(std::stoul((*it)[1].str() + (*it)[2].str(), nullptr, 16)));
  }
  // The tail after the last address, or the whole output when there was none.
  masked.text.append(copied, output.cend());
  return masked;
}

std::string AddressText(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", address >> 16, address & 0xFFFF);
  return text;
}

} // namespace kestrune_test
