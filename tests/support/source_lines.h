/* SPDX-License-Identifier: MIT */
// Where an error address lies in the source: the scenario programs mark the lines whose
// address a test checks with a trailing "// at:NAME" comment, and the tests look the marker
// up at run time (so the scenario files can be edited freely) and ask addr2line.
#ifndef KESTRUNE_TEST_SOURCE_LINES_H
#define KESTRUNE_TEST_SOURCE_LINES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune_test {

// The path of a file of the source tree, from its path relative to the top of the tree:
// "tests/traps/trap_scenarios.cpp".
std::string SourcePath(const std::string &relative);

// The number of the only line of the file `source` that ends in "// at:NAME". Throws
// std::runtime_error when the file has no such line or more than one, which fails the test
// that asked with the reason.
int MarkerLine(const std::string &source, const std::string &name);

// The lines of the source file whose base name is `file` that `addr2line -i -e program` names
// for `address`, innermost frame first.
std::vector<int> LinesAt(const std::string &program, uint32_t address, const std::string &file);

// A program's output with every error address (SSSS:OOOO) replaced by kAddressPlaceholder,
// so that it compares with a golden text whatever the build laid out, and the addresses in
// order of appearance as 0xSSSSOOOO.
extern const char kAddressPlaceholder[]; // "SSSS:OOOO"
struct MaskedOutput {
  std::string text;
  std::vector<uint32_t> addresses;
};
MaskedOutput MaskAddresses(const std::string &output);

// A report line with the address masked as MaskAddresses masks it.
inline std::string MaskedReport(int code, const std::string &text) {
  return "Turbo runtime error " + std::to_string(code) + " (" + text + ") at " +
         kAddressPlaceholder + ".\r\n";
}

// 0xSSSSOOOO as "SSSS:OOOO".
std::string AddressText(uint32_t address);

} // namespace kestrune_test

#endif
