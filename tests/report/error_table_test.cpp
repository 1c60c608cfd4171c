// SPDX-License-Identifier: MIT
// The library's table of error texts against the golden copy kept apart from it, in the test
// process itself.
#include "kestrune.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The golden texts by code; every code 0 to 255 must be there, in order.
std::vector<std::string> GoldenTexts() {
  std::ifstream file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/golden/error_messages.txt",
                     std::ios::binary);
  std::vector<std::string> texts;
  for (std::string line; std::getline(file, line);) {
    std::size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    if (tab == std::string::npos) continue;
    EXPECT_EQ(std::stoi(line.substr(0, tab)), static_cast<int>(texts.size())) << line;
    texts.push_back(line.substr(tab + 1));
  }
  return texts;
}

TEST(ErrorMessageTable, EveryTextIsTheGoldenOne) {
  const std::vector<std::string> golden = GoldenTexts();
  ASSERT_EQ(golden.size(), 256u);
  for (int code = 0; code < 256; ++code) {
    ASSERT_NE(ErrorMessageTable[code], nullptr) << "code " << code;
    EXPECT_EQ(std::string(ErrorMessageTable[code]), golden[static_cast<std::size_t>(code)])
        << "code " << code;
  }
}

// Codes without a text of their own share one string rather than holding copies of it.
TEST(ErrorMessageTable, UnknownCodesShareOneText) {
  const std::vector<std::string> golden = GoldenTexts();
  ASSERT_EQ(golden.size(), 256u);
  const char *unknown = ErrorMessageTable[0];
  ASSERT_STREQ(unknown, "Unknown");
  int shared = 0;
  for (int code = 0; code < 256; ++code) {
    if (golden[static_cast<std::size_t>(code)] != "Unknown") {
      EXPECT_NE(ErrorMessageTable[code], unknown) << "code " << code;
      continue;
    }
    EXPECT_EQ(ErrorMessageTable[code], unknown) << "code " << code;
    ++shared;
  }
  EXPECT_GT(shared, 1);
}

} // namespace
