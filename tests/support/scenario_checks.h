/* SPDX-License-Identifier: MIT */
// Checks that the tests of scenario programs share: how a child ended, with its error addresses
// masked, and where those addresses lie in the source the program was built from.
#ifndef KESTRUNE_TEST_SCENARIO_CHECKS_H
#define KESTRUNE_TEST_SCENARIO_CHECKS_H

#include "child_process.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune_test {

// Expects `result` to have written `output` once its error addresses are masked, and to have
// ended with `exit_code`. Gives the masked output, for the checks of the addresses.
inline MaskedOutput ExpectMaskedEnding(const ChildResult &result, const std::string &output,
                                       int exit_code) {
  MaskedOutput masked = MaskAddresses(result.output);
  EXPECT_EQ(masked.text, output) << Describe(result);
  EXPECT_EQ(result.exit_code, exit_code) << Describe(result);
  return masked;
}

// Expects the error address to lie on the line of the scenario source `source` that ends in
// "// at:MARKER": the innermost line of that file that addr2line names for it in `program`.
inline void ExpectFaultAt(const std::string &program, const std::string &source, uint32_t address,
                          const std::string &marker) {
  const std::string file = source.substr(source.find_last_of('/') + 1);
  const std::vector<int> lines = LinesAt(program, address, file);
  if (lines.empty()) {
    ADD_FAILURE() << "addr2line names no line of " << file << " for " << AddressText(address);
    return;
  }
  EXPECT_EQ(lines.front(), MarkerLine(source, marker)) << "address " << AddressText(address);
}

// Expects as many error addresses as markers, the first on the first marker's line, and so on
// (see ExpectFaultAt); errors on lines of their own must have addresses of their own.
inline void ExpectFaultsAt(const std::string &program, const std::string &source,
                           const std::vector<uint32_t> &addresses,
                           const std::vector<std::string> &markers) {
  ASSERT_EQ(addresses.size(), markers.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    ExpectFaultAt(program, source, addresses[i], markers[i]);
    for (std::size_t before = 0; before < i; ++before) {
      if (markers[before] == markers[i]) continue;
      EXPECT_NE(addresses[before], addresses[i]) << markers[before] << ", " << markers[i];
    }
  }
}

} // namespace kestrune_test

#endif
