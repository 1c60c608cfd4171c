/* SPDX-License-Identifier: MIT */
// The one function of the threaded scenarios that is compiled with Kestrune::checks: its
// signed addition is checked, so an overflow there is runtime error 215.
#ifndef KESTRUNE_TEST_THREAD_CHECKED_H
#define KESTRUNE_TEST_THREAD_CHECKED_H

#include <cstdint>

namespace kestrune_test {

// Whether this build has the checked function (not under the compilers' own sanitizers,
// whose handlers would take the place of Kestrune's).
extern const bool kChecksBuilt;

// a + b, checked.
int32_t CheckedSum(int32_t a, int32_t b);

} // namespace kestrune_test

#endif
