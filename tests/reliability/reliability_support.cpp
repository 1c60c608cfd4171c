// SPDX-License-Identifier: MIT
#include "reliability_support.h"

#include "source_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace reliability {

// Checks what a scenario program leaves behind when it fails. Lines splits its output, and
// IsReport or IsRuntimeLine match one line, both finishing through AddressThenEnd and
// ParseErrorAddress. The number they return can go to AddressIsAtMarker, which compares its source
// lines with the marked one. TemporaryPath supplies a file name, and ExpectExitedWith checks how
// the process ended.
bool AddressIsAtMarker(const std::string &program, uint32_t address, const std::string &marker,
                       bool after_call) {
  const std::string path = kestrune_test::SourcePath("tests/reliability/reliability_scenarios.cpp");
  const int line = kestrune_test::MarkerLine(path, marker);
  // The address after a call may already belong to the next source line; one byte less falls
  // inside the call instruction.
  for (int at : kestrune_test::LinesAt(program, after_call ? address - 1 : address,
                                       "reliability_scenarios.cpp"))
    if (at == line) return true;
  return false;
}

bool ParseErrorAddress(const std::string &text, uint32_t *address) {
  if (text.size() < 9 || text[4] != ':') return false;
  uint32_t value = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (i == 4) continue;
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Each digit moves the earlier ones up four bits, so "0000:001D" gives 0x1D; eight digits
    // exactly fill the 32 bits.
    value = value << 4 | digit;
  }
  *address = value;
  return true;
}

std::vector<std::string> Lines(const std::string &output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(output.substr(start, end - start));
  // An unfinished last line is kept, but a final CR LF adds no empty one.
  if (start < output.size()) lines.push_back(output.substr(start));
  return lines;
}

namespace {

bool AddressThenEnd(const std::string &line, size_t at, uint32_t *address) {
  // Nine address characters and the full stop make ten. Testing the size first keeps the index in
  // range.
  return line.size() == at + 10 && line[at + 9] == '.' &&
         ParseErrorAddress(line.substr(at, 9), address);
}

} // namespace

bool IsReport(const std::string &line, int code, const std::string &text, uint32_t *address) {
  const std::string lead = "Turbo runtime error " + std::to_string(code) + " (" + text + ") at ";
  return line.compare(0, lead.size(), lead) == 0 && AddressThenEnd(line, lead.size(), address);
}

bool IsRuntimeLine(const std::string &line, int code, uint32_t *address) {
  char lead[32];
  // Padded to three digits, unlike in IsReport: code 44 gives "044" here.
  std::snprintf(lead, sizeof lead, "Runtime error %03d at ", code);
  const std::string prefix = lead;
  return line.compare(0, prefix.size(), prefix) == 0 &&
         AddressThenEnd(line, prefix.size(), address);
}

TemporaryPath::TemporaryPath(const std::string &stem) {
  const char *dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kestrune-" + stem + "-XXXXXX";
  // mkstemp writes the chosen name over the X's, so pattern holds the real path afterwards.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp " + pattern);
  close(fd);
  unlink(pattern.c_str()); // the scenario creates it; none means nothing was written
  path_ = pattern;
}

TemporaryPath::~TemporaryPath() {
  unlink(path_.c_str());
}

std::string TemporaryPath::Read() const {
  std::ifstream file(path_, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The checks are non-fatal, so one failure does not hide the others.
void ExpectExitedWith(const kestrune_test::ChildResult &result, int return_code) {
  EXPECT_EQ(result.signal, 0) << kestrune_test::Describe(result);
  EXPECT_FALSE(result.timed_out) << kestrune_test::Describe(result);
  EXPECT_EQ(result.exit_code, return_code) << kestrune_test::Describe(result);
}

} // namespace reliability
