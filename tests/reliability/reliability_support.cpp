#include "reliability_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace reliability {

int MarkerLine(const std::string &name) {
  const std::string path = KESTRUNE_SOURCE_DIR "/tests/reliability/reliability_scenarios.cpp";
  std::ifstream source(path);
  if (!source) throw std::runtime_error("cannot read " + path);
  const std::string wanted = "// at:" + name;
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    const size_t at = line.rfind(wanted);
    if (at != std::string::npos && at + wanted.size() == line.size()) return number;
  }
  throw std::runtime_error("no marker " + wanted + " in " + path);
}

std::vector<std::string> SourceLinesAt(const std::string &program, uint32_t address) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", address);
  kestrune_test::ChildOptions options;
  options.args = {"-i", "-e", program, hex};
  options.input = kestrune_test::Input::DevNull;
  const kestrune_test::ChildResult result = kestrune_test::RunChild("addr2line", options);
  std::vector<std::string> lines;
  std::istringstream text(result.output);
  std::string line;
  while (std::getline(text, line)) {
    const size_t discriminator = line.find(" (discriminator");
    if (discriminator != std::string::npos) line.erase(discriminator);
    const size_t slash = line.rfind('/');
    lines.push_back(slash == std::string::npos ? line : line.substr(slash + 1));
  }
  return lines;
}

bool AddressIsAtMarker(const std::string &program, uint32_t address, const std::string &marker,
                       bool after_call) {
  const std::string wanted = "reliability_scenarios.cpp:" + std::to_string(MarkerLine(marker));
  for (const std::string &line : SourceLinesAt(program, after_call ? address - 1 : address))
    if (line == wanted) return true;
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
  if (start < output.size()) lines.push_back(output.substr(start));
  return lines;
}

namespace {

bool AddressThenEnd(const std::string &line, size_t at, uint32_t *address) {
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
  std::snprintf(lead, sizeof lead, "Runtime error %03d at ", code);
  const std::string prefix = lead;
  return line.compare(0, prefix.size(), prefix) == 0 &&
         AddressThenEnd(line, prefix.size(), address);
}

TemporaryPath::TemporaryPath(const std::string &stem) {
  const char *dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kestrune-" + stem + "-XXXXXX";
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

} // namespace reliability
