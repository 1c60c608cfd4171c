/* SPDX-License-Identifier: MIT */
// Names for the cases of value-parameterised tests.
#ifndef KESTRUNE_TEST_CASE_NAMES_H
#define KESTRUNE_TEST_CASE_NAMES_H

#include <gtest/gtest.h>

#include <string>

namespace kestrune_test {

// The name generator of INSTANTIATE_TEST_SUITE_P for a table whose cases carry a name of their
// own, in a member `name`: gtest then shows "Kinds/StretchEnd.TrappedAndResumedTwice/Division"
// rather than the case's index.
struct NameOfCase {
  template <typename Case> std::string operator()(const testing::TestParamInfo<Case> &info) const {
    return info.param.name;
  }
};

} // namespace kestrune_test

#endif
