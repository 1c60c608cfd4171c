// SPDX-License-Identifier: MIT
// kestrune.hpp's protected calls of each kind of callable, under C++14 and C++20: each kind
// runs as itself and returns, then fails quietly with runtime error 200, nothing reported.
#include "child_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrune_test::ChildResult;
using kestrune_test::Describe;
using kestrune_test::RunProgram;

// Two lines a kind, in the order of the program's calls, so a kind added there needs its pair
// here. The mutable lambda gives 5 because its count of 4 is incremented before the division by 1;
// the function object gives 1 only if the caller's own counter was changed, since a copy would
// leave it 0. Quiet lines end in 0 because the division faults before its result is stored.
const char kExpected[] = "function-name returned 0 100\n"
                         "function-name quiet 200 0\n"
                         "function-pointer returned 0 100\n"
                         "function-pointer quiet 200 0\n"
                         "function-pointer-value returned 0 100\n"
                         "function-pointer-value quiet 200 0\n"
                         "function-reference returned 0 100\n"
                         "function-reference quiet 200 0\n"
                         "lambda returned 0 42\n"
                         "lambda quiet 200 0\n"
                         "temporary-lambda returned 0 43\n"
                         "temporary-lambda quiet 200 0\n"
                         "mutable-lambda returned 0 5\n"
                         "mutable-lambda quiet 200 0\n"
                         "function-object returned 0 1\n"
                         "function-object quiet 200 0\n"
                         "const-function-object returned 0 7\n"
                         "const-function-object quiet 200 0\n"
                         "std-function returned 0 100\n"
                         "std-function quiet 200 0\n";

TEST(CallableKinds, EachKindIsCalledAsItself) {
  for (const char *program : {CALLABLE_KINDS_CXX14_PATH, CALLABLE_KINDS_CXX20_PATH}) {
    const ChildResult result = RunProgram(program, {});
    // The whole output is compared, so an extra line fails too; a mismatch still lets the exit
    // code and the other build be checked.
    EXPECT_EQ(result.output, kExpected) << program << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, 0) << program << ": " << Describe(result);
  }
}

} // namespace
